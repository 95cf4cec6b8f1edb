// The guest claim bundle: its export from a profile's store, the canonical
// form of its attachments and its manifest hash.
//
// The manifest hash finds an earlier claim again after a restart, so its text
// must come out byte for byte the same for the same workspace in every run
// and every version: sorted copies of every list, the ordinary record writer
// (docs/canonical-json.md), local paths left out. tests/storage/golden holds
// a fixed manifest and its hash.

#include <fmt/format.h>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/model/block_kind.h"
#include "storage/guest_claim/guest_claim_repository.h"
#include "storage/sources/source_repository.h"
#include "storage/sqlite/statement.h"

namespace orvo::storage {
namespace {

// Expects a COUNT(*) query without grouping and with the workspace id as its one parameter. Such a
// query yields exactly one row even when nothing matches, so the answer of step() needs no check
// and an empty table gives 0.
StorageResult<std::int64_t> count_rows(Database& db, std::string_view sql, std::string_view workspace_id) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(workspace_id));
  TRY(query.step());
  return query.column_int64(0);
}

// The bound is inclusive: with a bound of 3, three rows pass and four are refused. Counting in SQL
// first means an oversized workspace is refused before its rows are loaded into memory.
StorageResult<void> ensure_count_within(Database& db, std::string_view sql, std::string_view workspace_id,
                                        std::size_t bound, std::string_view message) {
  const std::int64_t count = TRY(count_rows(db, sql, workspace_id));
  if (count > static_cast<std::int64_t>(bound)) {
    return std::unexpected(StorageError::invalid_data(std::string(message)));
  }
  return {};
}

// Collects all ids before returning, so this statement is finished by the time the caller starts
// loading each source.
StorageResult<std::vector<std::string>> workspace_source_ids(Database& db, std::string_view workspace_id) {
  Statement query = TRY(
      db.prepare("SELECT source_file_id FROM source_files WHERE workspace_id=?1 ORDER BY source_file_id"));
  TRY(query.bind_all(workspace_id));
  std::vector<std::string> ids;
  while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
  return ids;
}

// The JSON object of a record without "localPath", keys in ascending byte
// order once written.
StorageResult<nlohmann::json> object_without_local_path(const std::string& text,
                                                        std::string_view not_object) {
  // The last argument turns off exceptions: text that does not parse gives a discarded value,
  // which the next line turns into an error.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(StorageError::serialization("record JSON does not read"));
  if (!value.is_object()) return std::unexpected(StorageError::invalid_data(std::string(not_object)));
  // Erasing a key that is not there does nothing, so records without a local path pass through
  // unchanged.
  value.erase("localPath");
  return value;
}

// Compares bytes as unsigned values with no locale involved, so the order is the same on every
// machine: "B" comes before "a", and any non-ASCII UTF-8 character comes after "z".
bool byte_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace

// Searches every image block of the snapshot for one that names this attachment. No reference
// gives nothing, one consistent reference gives a copy tied to that block, and two references or a
// mismatch give an error.
StorageResult<std::optional<DocumentAttachment>> canonical_claim_attachment(
    const WorkspaceSyncSnapshot& snapshot, const DocumentAttachment& attachment) {
  const core::model::Document* found_document = nullptr;
  const core::model::Block* found_block = nullptr;
  for (const core::model::Document& document : snapshot.documents) {
    for (const core::model::Block& block : document.blocks) {
      if (block.kind != core::model::BlockKind::Image) continue;
      const nlohmann::json& properties = block.properties.value();
      // An image block without an attachment id, or with one that is not a string, is passed over
      // and does not count as an error.
      const auto reference = properties.find("attachmentId");
      if (reference == properties.end() || !reference->is_string() ||
          reference->get_ref<const std::string&>() != attachment.id) {
        continue;
      }
      // The search goes on after the first match for the sake of this check. Two blocks in the
      // same document conflict just as two in different documents do, since the copy can name only
      // one block.
      if (found_block != nullptr) {
        return std::unexpected(StorageError::invalid_data(fmt::format(
            "guest claim attachment {} is referenced by multiple active image blocks", attachment.id)));
      }
      found_document = &document;
      found_block = &block;
    }
  }
  // An attachment row that no image uses is not an error; the export simply leaves it out.
  if (found_block == nullptr) return std::optional<DocumentAttachment>();
  const nlohmann::json& properties = found_block->properties.value();
  const auto media_type = properties.find("mediaType");
  // The block's media type and the document that holds it must both agree with the attachment row,
  // or the claim would describe the same image in two ways.
  if (media_type == properties.end() || !media_type->is_string() ||
      media_type->get_ref<const std::string&>() != attachment.media_type ||
      found_document->id != attachment.document_id) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("guest claim attachment {} has an inconsistent active image reference", attachment.id)));
  }
  DocumentAttachment canonical = attachment;
  // The block id comes from the snapshot, whatever the row held, so the attachment always points
  // at a block that the bundle contains.
  canonical.block_id = found_block->id;
  return std::optional<DocumentAttachment>(std::move(canonical));
}

StorageResult<std::optional<DocumentAttachment>> load_attachment(Database& db,
                                                                 std::string_view attachment_id) {
  return read_attachment(db, attachment_id);
}

// Loads the snapshot first, because it supplies both the workspace id for the later queries and
// the image blocks that decide which attachments belong. Each kind of record is counted against
// its bound before it is loaded.
StorageResult<GuestClaimBundle> export_guest_claim_bundle(Database& db, const BootstrapState& store) {
  GuestClaimBundle bundle;
  bundle.snapshot = TRY(export_workspace_sync_snapshot(db, store));
  const std::string& workspace_id = bundle.snapshot.source_workspace_id;
  TRY(ensure_count_within(db, "SELECT COUNT(*) FROM source_files WHERE workspace_id=?1", workspace_id,
                          kMaxClaimSources, "guest claim source count exceeds its local bound"));
  // This bound covers the chunks of all sources together, not those of each file.
  TRY(ensure_count_within(db,
                          "SELECT COUNT(*) FROM source_chunks WHERE source_file_id IN "
                          "(SELECT source_file_id FROM source_files WHERE workspace_id=?1)",
                          workspace_id, kMaxClaimChunks,
                          "guest claim source chunk count exceeds its local bound"));
  for (const std::string& id : TRY(workspace_source_ids(db, workspace_id))) {
    std::optional<core::source::SourceFile> file = TRY(load_source_file(db, id));
    // The ids were listed by an earlier statement, so a source that cannot be loaded now is
    // reported and not silently skipped.
    if (!file) return std::unexpected(StorageError::not_found("source file", id));
    std::vector<core::source::SourceChunk> chunks = TRY(load_source_chunks(db, id));
    bundle.sources.push_back(GuestClaimSource{*std::move(file), std::move(chunks)});
  }
  // Counts every attachment row of the workspace, including those dropped below because no image
  // refers to them.
  TRY(ensure_count_within(db, "SELECT COUNT(*) FROM attachments WHERE workspace_id=?1", workspace_id,
                          kMaxClaimAttachments, "guest claim attachment count exceeds its local bound"));
  for (const DocumentAttachment& row : TRY(list_attachments_of_workspace(db, workspace_id))) {
    std::optional<DocumentAttachment> canonical = TRY(canonical_claim_attachment(bundle.snapshot, row));
    if (canonical) bundle.attachments.push_back(*std::move(canonical));
  }
  TRY(validate_guest_claim_bundle(bundle));
  return bundle;
}

StorageResult<std::string> GuestClaimBundle::manifest_text() const {
  // Checked again here because the text can be asked of any bundle, not just one fresh from the
  // export.
  TRY(validate_guest_claim_bundle(*this));

  // The method is const and sorting needs a list it can change, so the snapshot is copied whole.
  // Notebooks and documents are reordered by id, while the blocks inside a document keep their
  // order.
  WorkspaceSyncSnapshot sorted_snapshot = snapshot;
  std::ranges::stable_sort(sorted_snapshot.notebooks, byte_less, &core::model::Notebook::id);
  std::ranges::stable_sort(sorted_snapshot.documents, byte_less, &core::model::Document::id);

  // Sources and attachments are sorted through pointers, which avoids copying their content. The
  // pointers stay valid because nothing in this method changes the bundle's lists.
  std::vector<const GuestClaimSource*> sorted_sources;
  for (const GuestClaimSource& source : sources) sorted_sources.push_back(&source);
  std::ranges::stable_sort(sorted_sources, byte_less, [](const GuestClaimSource* source) -> std::string_view {
    return source->source.id;
  });
  std::vector<const DocumentAttachment*> sorted_attachments;
  for (const DocumentAttachment& attachment : attachments) sorted_attachments.push_back(&attachment);
  std::ranges::stable_sort(
      sorted_attachments, byte_less,
      [](const DocumentAttachment* attachment) -> std::string_view { return attachment->id; });

  // The order of the key calls below is the order in the text and therefore part of the hash.
  // Moving, renaming or adding a key gives a different hash for an unchanged workspace.
  core::json::JsonWriter out;
  out.begin_object();
  out.key("schemaVersion").unsigned_integer(schema_version);
  out.key("snapshot").raw(workspace_sync_snapshot_json(sorted_snapshot));
  out.key("sources").begin_array();
  for (const GuestClaimSource* source : sorted_sources) {
    const nlohmann::json file = TRY(object_without_local_path(
        core::source::source_file_json(source->source), "guest claim source manifest is not an object"));
    std::vector<const core::source::SourceChunk*> chunks;
    for (const core::source::SourceChunk& chunk : source->chunks) chunks.push_back(&chunk);
    // Chunks go by ordinal, and the id settles ties: (2, "a"), (1, "c"), (1, "b") come out as (1,
    // "b"), (1, "c"), (2, "a").
    std::ranges::stable_sort(chunks,
                             [](const core::source::SourceChunk* a, const core::source::SourceChunk* b) {
                               if (a->ordinal != b->ordinal) return a->ordinal < b->ordinal;
                               return std::string_view(a->id) < std::string_view(b->id);
                             });
    out.begin_object();
    out.key("source").value(file);
    out.key("chunks").begin_array();
    for (const core::source::SourceChunk* chunk : chunks) core::source::write_source_chunk(out, *chunk);
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.key("attachments").begin_array();
  for (const DocumentAttachment* attachment : sorted_attachments) {
    // Attachments lose their local path just as sources do, so the same file stored in another
    // folder leaves the text unchanged.
    out.value(TRY(object_without_local_path(document_attachment_json(*attachment),
                                            "guest claim attachment manifest is not an object")));
  }
  out.end_array();
  out.end_object();
  return out.take();
}

// The hash covers the exact bytes of the manifest text. When the text cannot be built, that error
// is returned and nothing is hashed.
StorageResult<std::string> GuestClaimBundle::manifest_hash() const {
  const std::string text = TRY(manifest_text());
  return core::hash::sha256_hex(text);
}

}  // namespace orvo::storage
