/*
 * Turns outbox items into sealed pushes and pulled changes back into typed payloads. Going out,
 * the item's kind selects a store decoder, a payload kind and a schema version; the record becomes
 * JSON text, which is sealed under the current key. Coming in, both prepare_pulled overloads share
 * one routine that checks the clear fields, borrows a key for the envelope's version, opens the
 * ciphertext and decodes the text by its kind. The schema version travels in the envelope and in
 * the plaintext, and the two must agree. Failures come back as WorkspaceSyncError values.
 */
#include "desktop/workspace_sync/sync_envelope.h"

#include <algorithm>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/workspace_sync/sync_client.h"

namespace orvo::desktop::workspace_sync {
namespace {

using core::json::JsonWriter;

// One operation that sets the status to Deleted is enough, wherever it stands in the list; an
// empty list gives false. from_outbox copies the answer to the clear is_tombstone flag, so the
// deletion shows without opening the envelope.
bool deletes_document(const core::patch::ChangeSet& change) {
  return std::any_of(change.operations.begin(), change.operations.end(),
                     [](const core::patch::PatchOperation& op) {
                       const auto* status = std::get_if<core::patch::SetDocumentStatus>(&op);
                       return status != nullptr && status->status == core::model::DocumentStatus::Deleted;
                     });
}

// {"schemaVersion":N,"kind":"...","payload":<record>}
template <typename Write>
core::SecretText plaintext(std::uint32_t version, std::string_view kind, Write write_payload) {
  // The object is left open after the payload key, so write_payload must write exactly one JSON
  // value for the text to be well formed.
  JsonWriter w;
  w.begin_object().key("schemaVersion").unsigned_integer(version).key("kind").string(kind).key("payload");
  write_payload(w);
  w.end_object();
  // The finished text goes straight into SecretText, so no plain string of the document is left in
  // a local variable here.
  return core::SecretText(w.take());
}

WorkspaceSyncError storage_error(storage::StorageError error) {
  return WorkspaceSyncError::from_storage(std::move(error));
}

}  // namespace

// Each branch decodes the stored record, writes the plaintext and fills the clear fields; the
// sealing after the branches is common to them. Nothing partial is returned: a failed decode, an
// unknown object kind or a failed seal gives only the error.
SyncResult<PreparedUpload> PreparedUpload::from_outbox(const storage::SyncOutboxItem& item,
                                                       std::string_view user_id,
                                                       std::string_view workspace_id,
                                                       std::string_view device_id, const RecoveryKey& key) {
  // Sequences start at 1. prepare_pulled_with applies the same bound, so an item numbered 0 would
  // be refused again by the device that pulled it.
  if (item.device_sequence < 1) return std::unexpected(WorkspaceSyncError::protocol());
  PreparedUpload out;
  out.outbox_id = item.outbox_id;
  PushChange& change = out.change;
  change.device_sequence = item.device_sequence;
  core::SecretText text;
  std::uint32_t version = 0;
  if (item.object_kind == "changeset") {
    auto decoded = storage::decode_outbox_change(item);
    if (!decoded) return std::unexpected(storage_error(decoded.error()));
    core::patch::ChangeSet record = std::move(*decoded);
    // The device id must be replaced before the plaintext is written, because the sealed text is
    // built from this record and cannot be altered afterwards.
    record.device_id = std::string(device_id);
    version = 1;
    text = plaintext(version, "changeSet", [&](JsonWriter& w) { core::patch::write_change_set(w, record); });
    change.change_id = record.id;
    change.document_id = record.document_id;
    change.base_revision = record.base_revision;
    change.is_tombstone = deletes_document(record);
    out.kind = UploadKind::Change;
  } else if (item.object_kind == "snapshot") {
    auto decoded = storage::decode_outbox_document_snapshot(item);
    if (!decoded) return std::unexpected(storage_error(decoded.error()));
    storage::PulledDocumentSnapshot record = std::move(*decoded);
    record.snapshot.device_id = std::string(device_id);
    // A snapshot is raised to version 2 only when its document has a notebook id; without one it
    // stays at version 1, so a reader that knows only version 1 can still take it.
    version = record.snapshot.document.notebook_id ? 2 : 1;
    text = plaintext(version, "documentSnapshot",
                     [&](JsonWriter& w) { storage::write_pulled_document_snapshot(w, record); });
    change.change_id = record.snapshot.snapshot_id;
    change.document_id = record.snapshot.document_id;
    // The snapshot's own revision serves as the base revision.
    change.base_revision = record.snapshot.revision;
    out.kind = UploadKind::DocumentSnapshot;
  } else if (item.object_kind == "notebook") {
    auto decoded = storage::decode_outbox_notebook_mutation(item);
    if (!decoded) return std::unexpected(storage_error(decoded.error()));
    storage::NotebookMutation record = std::move(*decoded);
    record.device_id = std::string(device_id);
    version = 2;
    text = plaintext(version, "notebookMutation",
                     [&](JsonWriter& w) { storage::write_notebook_mutation(w, record); });
    change.change_id = record.mutation_id;
    // A notebook mutation belongs to no single document, so its mutation id fills the document id
    // as well, and base_revision keeps its default.
    change.document_id = record.mutation_id;
    out.kind = UploadKind::NotebookMutation;
  } else if (item.object_kind == "tombstone") {
    auto decoded = storage::decode_outbox_purge(item);
    if (!decoded) return std::unexpected(storage_error(decoded.error()));
    // The purge record is sealed as the store decoded it: unlike the other branches, no device id
    // is written into it.
    const storage::PurgeDocument& record = *decoded;
    version = 3;
    text =
        plaintext(version, "documentPurge", [&](JsonWriter& w) { storage::write_purge_document(w, record); });
    change.change_id = record.purge_id;
    change.document_id = record.document_id;
    change.is_tombstone = true;
    // A purge sets both flags, while a change set that deletes a document sets only is_tombstone;
    // is_purge is what tells the two apart.
    change.is_purge = true;
    out.kind = UploadKind::Purge;
  } else {
    return std::unexpected(WorkspaceSyncError::protocol());
  }
  // The user, workspace and change ids given here must be given again to open_envelope, which is
  // why change_id has to be set before this call. The version is the one already written into the
  // plaintext, since read_plaintext refuses a pair that differs.
  auto sealed = core::sealed::seal_object(key, user_id, workspace_id, change.change_id, version, text.view());
  if (!sealed) return std::unexpected(WorkspaceSyncError::from_seal(sealed.error()));
  change.envelope = std::move(sealed->envelope);
  change.ciphertext_hash = std::move(sealed->ciphertext_hash);
  return out;
}

namespace {

// The plaintext's three members, read strictly: all present, no other, none twice.
SyncResult<SyncPayload> read_plaintext(std::string_view text, std::uint32_t envelope_version) {
  using core::json::ObjectReader;
  const WorkspaceSyncError protocol = WorkspaceSyncError::protocol();
  auto parsed = core::json::parse(text);
  if (!parsed) return std::unexpected(protocol);
  struct Wiped {
    core::json::Node& node;
    // Runs on every return, success included, and before the tree itself is destroyed because it
    // is declared after it. A record returned from here must therefore own its text and not point
    // into the tree.
    ~Wiped() { wipe_json_tree(node); }
  } wiped{*parsed};
  auto reader = ObjectReader::open(*parsed, "struct InboundPlaintext", core::json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(protocol);
  auto version_node = reader->required("schemaVersion");
  auto kind_node = reader->required("kind");
  auto payload_node = reader->required("payload");
  if (!version_node || !kind_node || !payload_node || !reader->finish()) return std::unexpected(protocol);
  auto version = core::json::read_u64(**version_node);
  auto kind = core::json::read_string(**kind_node);
  // The number is read as 64 bits, so 4294967296 is refused here and is never narrowed to 0.
  if (!version || !kind || *version > UINT32_MAX) return std::unexpected(protocol);
  // An envelope marked 2 around a plaintext marked 1 is refused, so the version checked in the
  // header is also the one the payload is read under.
  if (*version != envelope_version) return std::unexpected(protocol);
  const core::json::Node& payload = **payload_node;
  if (*kind == "changeSet") {
    auto record = core::patch::read_change_set(payload);
    if (!record) return std::unexpected(protocol);
    return SyncPayload(std::move(*record));
  }
  if (*kind == "documentSnapshot") {
    auto record = storage::read_pulled_document_snapshot(payload);
    if (!record) return std::unexpected(protocol);
    return SyncPayload(std::move(*record));
  }
  // Notebook mutations begin with version 2. At version 1 this test fails, the later kinds do not
  // match either, and the text ends in the final protocol error.
  if (*kind == "notebookMutation" && *version >= 2) {
    auto record = storage::read_notebook_mutation(payload);
    if (!record) return std::unexpected(protocol);
    return SyncPayload(std::move(*record));
  }
  // A purge is accepted at version 3 exactly, the version from_outbox writes.
  if (*kind == "documentPurge" && *version == 3) {
    auto record = storage::read_purge_document(payload);
    if (!record) return std::unexpected(protocol);
    return SyncPayload(std::move(*record));
  }
  if (*kind == "lirra_import") {
    auto record = core::lirra::read_lirra_import_payload(payload);
    if (!record) return std::unexpected(protocol);
    return SyncPayload(std::move(*record));
  }
  if (*kind == "lirra_source_unavailable") {
    auto record = core::lirra::read_lirra_unavailable_payload(payload);
    if (!record) return std::unexpected(protocol);
    return SyncPayload(std::move(*record));
  }
  return std::unexpected(protocol);
}

}  // namespace

// The current key goes in first and fetched keys are appended behind it, which is what lets
// current() return the front.
RecoveryKeyRing::RecoveryKeyRing(RecoveryKey current, Fetch fetch) : m_fetch(std::move(fetch)) {
  m_keys.push_back(std::move(current));
}

SyncResult<const RecoveryKey*> RecoveryKeyRing::key_of_version(std::uint32_t version) {
  for (const RecoveryKey& key : m_keys) {
    if (key.version() == version) return &key;
  }
  // Reached only when no held key matches. An empty Fetch must be caught here, since calling an
  // empty std::function throws.
  if (version == 0 || !m_fetch) return std::unexpected(WorkspaceSyncError::protocol());
  RecoveryKey fetched = TRY(m_fetch(version));
  // Checked before the key is stored; otherwise a key of the wrong version would stay in the ring
  // and a later search could lend it.
  if (fetched.version() != version) return std::unexpected(WorkspaceSyncError::protocol());
  m_keys.push_back(std::move(fetched));
  // Appending to a deque does not move its elements, so pointers lent earlier stay valid; a vector
  // could reallocate and leave them dangling.
  return &m_keys.back();
}

namespace {

// Common body of both overloads; they differ only in lend, which maps a key version to a borrowed
// key. The pointer has to stay valid until open_envelope returns.
SyncResult<PreparedPulledChange> prepare_pulled_with(
    std::string_view user_id, std::string_view workspace_id,
    const std::function<SyncResult<const RecoveryKey*>(std::uint32_t)>& lend, PulledChange change) {
  const WorkspaceSyncError protocol = WorkspaceSyncError::protocol();
  // A base revision of 0 is allowed, while both sequences must be at least 1.
  if (change.server_seq < 1 || change.device_sequence < 1 || change.base_revision < 0)
    return std::unexpected(protocol);
  if (!is_sync_identifier(change.change_id) || !is_sync_identifier(change.device_id) ||
      !is_sync_identifier(change.document_id))
    return std::unexpected(protocol);
  // Has to come before lend, which may fetch a key: an envelope with a refused header then costs
  // no fetch.
  if (auto header = core::sealed::check_envelope_header(change.envelope); !header)
    return std::unexpected(WorkspaceSyncError::from_seal(header.error()));
  const RecoveryKey* key = TRY(lend(change.envelope.key_version));
  auto opened = core::sealed::open_envelope(*key, user_id, workspace_id, change.change_id, change.envelope,
                                            change.ciphertext_hash);
  if (!opened) return std::unexpected(WorkspaceSyncError::from_seal(opened.error()));
  SyncPayload payload = TRY(read_plaintext(opened->view(), change.envelope.schema_version));
  // The change is moved only now, because the steps above still read its ids and envelope.
  return PreparedPulledChange{std::move(change), std::move(payload)};
}

}  // namespace

SyncResult<PreparedPulledChange> prepare_pulled(std::string_view user_id, std::string_view workspace_id,
                                                RecoveryKeyRing& keys, PulledChange change) {
  return prepare_pulled_with(
      user_id, workspace_id, [&keys](std::uint32_t version) { return keys.key_of_version(version); },
      std::move(change));
}

SyncResult<PreparedPulledChange> prepare_pulled(std::string_view user_id, std::string_view workspace_id,
                                                const RecoveryKey& key, PulledChange change) {
  return prepare_pulled_with(
      user_id, workspace_id,
      [&key](std::uint32_t version) -> SyncResult<const RecoveryKey*> {
        // There is nothing to fetch from here: with a key of version 3, an envelope of version 2
        // is refused before any opening is tried.
        if (version != key.version()) return std::unexpected(WorkspaceSyncError::protocol());
        return &key;
      },
      std::move(change));
}

// The key text is moved out of the response, so the caller must not use the response's key
// afterwards.
SyncResult<RecoveryKey> decode_recovery_key(RecoveryKeyResponse response) {
  auto key = RecoveryKey::decode(response.algorithm, response.key_version, std::move(response.recovery_key));
  if (!key) return std::unexpected(WorkspaceSyncError::from_seal(key.error()));
  return std::move(*key);
}

}  // namespace orvo::desktop::workspace_sync
