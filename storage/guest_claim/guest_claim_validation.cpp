// The one gate every guest claim bundle passes (export, manifest hash, merge)
// and the check whether an account document descends from a bundle's copy.
// The rules run in a fixed order and the first failing one is reported.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/patch/apply.h"
#include "core/source/source_hash.h"
#include "core/text/utf8.h"
#include "storage/guest_claim/guest_claim_repository.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/persisted_json.h"
#include "storage/sqlite/statement.h"

namespace orvo::storage {
namespace {

constexpr std::size_t kMaxNotebookNameCharacters = 200;
constexpr std::size_t kMaxAttachmentPathBytes = 16'384;
// Equals 20 * 1024 * 1024, and the bound is inclusive: an attachment of exactly 20,971,520 bytes
// passes and one byte more fails.
constexpr std::int64_t kMaxAttachmentBytes = 20'971'520;

StorageError invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

// A string_view carries its length, so the search also sees text behind an embedded NUL, which a
// C-string consumer would silently cut off.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Accepts both letter cases, so equal digests may still differ as text; a caller that compares
// hashes has to settle the case itself.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The limit counts code points, not bytes: 200 two-byte letters take 400 bytes and still pass.
bool notebook_name_ok(std::string_view name) {
  return !core::text::is_blank(name) && !has_nul(name) &&
         core::text::count_code_points(name) <= kMaxNotebookNameCharacters;
}

// Collects notebooks first, then documents, and checks the hierarchy last, because documents refer
// to notebooks and to parents that may stand later in the list.
StorageResult<void> validate_claim_snapshot(const WorkspaceSyncSnapshot& snapshot) {
  if (snapshot.schema_version != 1 && snapshot.schema_version != 2) {
    return std::unexpected(invalid("unsupported workspace sync snapshot schema"));
  }
  // Both halves are needed: a v1 snapshot may neither list notebooks nor hold a document that
  // points to one.
  if (snapshot.schema_version == 1 &&
      (!snapshot.notebooks.empty() || std::ranges::any_of(snapshot.documents, [](const auto& document) {
        return document.notebook_id.has_value();
      }))) {
    return std::unexpected(invalid("workspace sync snapshot v1 cannot contain notebooks"));
  }
  TRY(validate_id("source workspace", snapshot.source_workspace_id));
  TRY(validate_id("inbox document", snapshot.inbox_document_id));
  if (snapshot.documents.empty() || snapshot.documents.size() > kMaxClaimDocuments) {
    return std::unexpected(invalid("workspace sync snapshot document count is invalid"));
  }
  // Deleted notebooks stay in the map with the value false. That way a repeated ID is still
  // caught, while a document that refers to a deleted notebook is refused just like one that names
  // an unknown notebook.
  std::map<std::string, bool, std::less<>> notebooks;  // id -> available
  for (const core::model::Notebook& notebook : snapshot.notebooks) {
    TRY(validate_id("notebook", notebook.id));
    if (notebook.workspace_id != snapshot.source_workspace_id || !notebook_name_ok(notebook.name) ||
        notebooks.contains(notebook.id)) {
      return std::unexpected(invalid("workspace sync snapshot notebook metadata is invalid"));
    }
    notebooks.emplace(notebook.id, !notebook.deleted_at.has_value());
  }
  std::map<std::string, std::optional<std::string>, std::less<>> parents;
  // Shared by all documents, so a block ID has to be unique across the whole snapshot and not just
  // within its document.
  std::set<std::string, std::less<>> block_ids;
  std::size_t block_total = 0;
  for (const core::model::Document& document : snapshot.documents) {
    TRY(validate_id("document", document.id));
    if (document.workspace_id != snapshot.source_workspace_id || document.revision < 0) {
      return std::unexpected(invalid("workspace sync snapshot document metadata is invalid"));
    }
    if (document.parent_document_id) {
      TRY(validate_id("parent document", *document.parent_document_id));
      if (*document.parent_document_id == document.id) {
        return std::unexpected(invalid("workspace sync snapshot contains a hierarchy cycle"));
      }
    }
    if (document.notebook_id) {
      const auto notebook = notebooks.find(*document.notebook_id);
      if (notebook == notebooks.end() || !notebook->second) {
        return std::unexpected(invalid("workspace sync snapshot references an unavailable notebook"));
      }
    }
    // Only success matters here; the normalized title is dropped and the bundle keeps the title as
    // it came.
    TRY(normalize_title(document.title));
    TRY(validate_blocks(document.blocks));
    for (const core::model::Block& block : document.blocks) {
      ++block_total;
      // The count is tested before the insert, so the set never grows past kMaxClaimBlocks.
      if (block_total > kMaxClaimBlocks || !block_ids.insert(block.id).second) {
        return std::unexpected(invalid("workspace sync snapshot Block IDs or count are invalid"));
      }
    }
    // Runs after the block loop, so a repeated document that also repeats its blocks is reported
    // as a block ID error instead of this one.
    if (!parents.emplace(document.id, document.parent_document_id).second) {
      return std::unexpected(invalid("workspace sync snapshot repeats a document ID"));
    }
  }
  if (!parents.contains(snapshot.inbox_document_id)) {
    return std::unexpected(invalid("workspace sync snapshot is missing its Inbox"));
  }
  // Follows the parent links upward from each document until one has no parent. With A under B, B
  // under C and C under A, the walk from A collects A, B and C, then meets A again and reports a
  // cycle. Since each step adds a new ID or returns, the walk ends.
  for (const auto& [id, first_parent] : parents) {
    std::set<std::string_view> seen{id};
    std::optional<std::string> parent = first_parent;
    while (parent) {
      if (seen.contains(*parent)) {
        return std::unexpected(invalid("workspace sync snapshot contains a hierarchy cycle"));
      }
      const auto next = parents.find(*parent);
      if (next == parents.end())
        return std::unexpected(invalid("workspace sync snapshot references a missing parent"));
      // Stores a view of the map's own key, which stays put while the map is unchanged. A view of
      // *parent would dangle once the next line assigns to parent.
      seen.insert(next->first);
      parent = next->second;
    }
  }
  return {};
}

// Checks that each source belongs to the snapshot's workspace, owns its chunks and agrees with its
// own chunk count and set hash. Source IDs and chunk IDs must each be unique across the bundle.
StorageResult<void> validate_claim_sources(const GuestClaimBundle& bundle) {
  if (bundle.sources.size() > kMaxClaimSources) {
    return std::unexpected(invalid("guest claim source count exceeds its local bound"));
  }
  std::set<std::string, std::less<>> source_ids;
  std::set<std::string, std::less<>> chunk_ids;
  std::size_t chunk_total = 0;
  for (const GuestClaimSource& source : bundle.sources) {
    const core::source::SourceFile& file = source.source;
    TRY(file.validate());
    TRY(validate_id("source file", file.id));
    const bool chunks_belong = std::ranges::all_of(
        source.chunks,
        [&](const core::source::SourceChunk& chunk) { return chunk.source_file_id == file.id; });
    if (file.workspace_id != bundle.snapshot.source_workspace_id || !source_ids.insert(file.id).second ||
        !chunks_belong) {
      return std::unexpected(invalid("guest claim source metadata is invalid"));
    }
    // The running total covers all sources and is checked before this source's chunks are
    // validated or hashed, so an oversized bundle stops early.
    chunk_total += source.chunks.size();
    if (chunk_total > kMaxClaimChunks) {
      return std::unexpected(invalid("guest claim source chunk count exceeds its local bound"));
    }
    for (const core::source::SourceChunk& chunk : source.chunks) {
      TRY(chunk.validate());
      TRY(validate_id("source chunk", chunk.id));
      if (!chunk_ids.insert(chunk.id).second)
        return std::unexpected(invalid("guest claim repeats a source chunk ID"));
    }
    if (file.chunk_count != static_cast<std::int64_t>(source.chunks.size())) {
      return std::unexpected(invalid("guest claim source chunk count does not match its metadata"));
    }
    // A stored hash is recomputed even for an empty chunk list. Without a hash the source may have
    // no chunks, since nothing would tie them to the metadata.
    if (file.chunk_set_hash) {
      const std::string hash = TRY(core::source::canonical_source_chunks_hash(source.chunks));
      if (hash != *file.chunk_set_hash) {
        return std::unexpected(invalid("guest claim source chunk Hash does not match its metadata"));
      }
    } else if (!source.chunks.empty()) {
      return std::unexpected(invalid("guest claim source chunks require a canonical set Hash"));
    }
  }
  return {};
}

// Needs a snapshot that has already been validated, because each attachment is matched against the
// snapshot's content through canonical_claim_attachment.
StorageResult<void> validate_claim_attachments(const GuestClaimBundle& bundle) {
  if (bundle.attachments.size() > kMaxClaimAttachments) {
    return std::unexpected(invalid("guest claim attachment count exceeds its local bound"));
  }
  std::set<std::string, std::less<>> attachment_ids;
  std::set<std::string, std::less<>> block_ids;
  for (const DocumentAttachment& attachment : bundle.attachments) {
    TRY(validate_id("attachment", attachment.id));
    TRY(validate_id("attachment document", attachment.document_id));
    TRY(validate_id("attachment block", attachment.block_id));
    const std::optional<DocumentAttachment> canonical =
        TRY(canonical_claim_attachment(bundle.snapshot, attachment));
    // The order of the terms matters: canonical is tested before it is dereferenced. The two
    // inserts also act as duplicate checks, allowing one attachment per block; an insert skipped
    // by an earlier false term does no harm, as the function then returns at once.
    const bool valid = attachment.workspace_id == bundle.snapshot.source_workspace_id &&
                       !core::text::is_blank(attachment.local_path) &&
                       attachment.local_path.size() <= kMaxAttachmentPathBytes &&
                       !has_nul(attachment.local_path) && is_hex64(attachment.content_hash) &&
                       attachment.byte_size >= 1 && attachment.byte_size <= kMaxAttachmentBytes &&
                       (attachment.media_type == "image/png" || attachment.media_type == "image/jpeg") &&
                       attachment_ids.insert(attachment.id).second &&
                       block_ids.insert(attachment.block_id).second && canonical &&
                       canonical->block_id == attachment.block_id;
    if (!valid) return std::unexpected(invalid("guest claim attachment metadata is invalid"));
  }
  return {};
}

}  // namespace

StorageResult<void> validate_guest_claim_bundle(const GuestClaimBundle& bundle) {
  // Bundle and snapshot versions are separate: bundle v1 takes only snapshot v1, v2 and v3 take
  // either snapshot version, and attachments need v3.
  if (bundle.schema_version < 1 || bundle.schema_version > 3) {
    return std::unexpected(invalid("unsupported guest claim bundle schema"));
  }
  if (bundle.schema_version == 1 && bundle.snapshot.schema_version != 1) {
    return std::unexpected(invalid("guest claim bundle v1 requires a v1 workspace snapshot"));
  }
  if (bundle.schema_version < 3 && !bundle.attachments.empty()) {
    return std::unexpected(invalid("guest claim attachments require a v3 bundle"));
  }
  // The snapshot goes first because the other two checks compare against its workspace ID, and
  // attachments are also looked up in its documents.
  TRY(validate_claim_snapshot(bundle.snapshot));
  TRY(validate_claim_sources(bundle));
  return validate_claim_attachments(bundle);
}

// Replays the stored changesets on top of the claim's copy and compares the result with the
// existing document. Answers false when the history does not lead there; an error means that the
// database or a stored payload could not be read.
StorageResult<bool> existing_document_descends_from_claim(Database& db, const core::model::Document& claim,
                                                          const core::model::Document& existing) {
  // The existing document must be strictly ahead, so two copies at the same revision give false
  // even when they are identical.
  if (claim.id != existing.id || claim.workspace_id != existing.workspace_id ||
      existing.revision <= claim.revision) {
    return false;
  }
  struct HistoryRow {
    std::string payload_json;
    std::optional<std::string> undoes_change_id;
    std::int64_t base_revision = 0;
    std::int64_t applied_revision = 0;
  };
  // Selects the steps between the two revisions. For a claim at revision 3 and an existing
  // document at 5, the rows wanted are 3 to 4 and 4 to 5, in that order.
  Statement query =
      TRY(db.prepare("SELECT payload_json,undoes_change_id,base_revision,applied_revision FROM changesets "
                     "WHERE document_id=?1 AND base_revision>=?2 AND applied_revision<=?3 ORDER BY "
                     "applied_revision,change_id"));
  TRY(query.bind_all(claim.id, claim.revision, existing.revision));
  std::vector<HistoryRow> rows;
  while (TRY(query.step())) {
    HistoryRow row;
    row.payload_json = TRY(query.column_text(0));
    row.undoes_change_id = TRY(query.column_optional_text(1));
    row.base_revision = TRY(query.column_int64(2));
    row.applied_revision = TRY(query.column_int64(3));
    rows.push_back(std::move(row));
  }
  core::model::Document copy = claim;
  for (const HistoryRow& row : rows) {
    // Demands an unbroken chain. If the copy is at 3 and the next row starts at 4, a step is
    // missing; a second row from 3 to 4 fails too, once the copy has moved on to 4.
    if (row.base_revision != copy.revision || row.applied_revision != copy.revision + 1) return false;
    core::patch::ChangeSet change = TRY(from_json_result(core::patch::parse_change_set(row.payload_json)));
    // The payload's own value wins; the column only fills in a payload that lacks one.
    if (!change.undoes_change_id) change.undoes_change_id = row.undoes_change_id;
    auto applied = core::patch::apply_change_set(copy, change);
    if (!applied) return false;
    copy = std::move(applied->document);
  }
  // Compares the whole document, so content that the changesets do not account for gives false, as
  // does a history that stops short.
  return copy == existing;
}

}  // namespace orvo::storage
