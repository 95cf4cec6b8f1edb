/*
 * Searches and fetches the text chunks of a task's sources by scanning the given files in full,
 * without an index. Both operations pass a visitor to one shared scan and collect what it keeps in
 * local containers, so nothing carries over between calls. Search ranks matches by how early they
 * occur, while reading by id returns the chunks in the order asked for. A file that cannot be
 * scanned fails the whole operation, and no partial result is returned.
 */
#include "desktop/document_agent_runtime/source_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/text/unicode_case.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::document_agent_runtime {

namespace {

// Reads the file's record, then hands each of its chunks to `visit` in
// ordinal order; either failure is SourceReadUnavailable.
template <class Visit>
ToolStateResult<void> scan_source(storage::ProfileStore& store, std::string_view task_id,
                                  std::string_view source_file_id, Visit&& visit) {
  // Read once per file so that the visitor gets the record with each chunk. The visitor owns the
  // chunk and may move from it, but the record is shared between calls and must be copied from. It
  // returns nothing, so it cannot end the scan early.
  auto file = store.sources().get_source_file(source_file_id);
  if (!file) return std::unexpected(DocumentAgentToolStateError::SourceReadUnavailable);
  auto scanned = store.tasks().scan_task_source_chunks(
      task_id, source_file_id, kSourceReaderPageSize,
      [&](core::source::SourceChunk chunk) { visit(*file, std::move(chunk)); });
  if (!scanned) return std::unexpected(DocumentAgentToolStateError::SourceReadUnavailable);
  return {};
}

}  // namespace

// The query must already be lowered the same way. The offset counts bytes in the lowered text, and
// full lower-casing can change a text's length, so use it for ranking and not to cut the original.
// An empty query matches at 0.
std::optional<std::size_t> lowered_match_offset(std::string_view text, std::string_view lowered_query) {
  const std::size_t at = core::text::to_lower_full(text).find(lowered_query);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

nlohmann::json source_search_hit_json(const DocumentAgentSourceSearchHit& hit) {
  nlohmann::json out = nlohmann::json::object();
  out["sourceFileId"] = hit.source_file_id;
  out["chunkId"] = hit.chunk_id;
  out["fileName"] = hit.file_name;
  // Absent values are written as null, so both keys are present in every hit.
  out["heading"] = hit.heading ? nlohmann::json(*hit.heading) : nlohmann::json(nullptr);
  out["pageNumber"] = hit.page_number ? nlohmann::json(*hit.page_number) : nlohmann::json(nullptr);
  out["excerpt"] = hit.excerpt;
  out["chunkHash"] = hit.chunk_hash;
  return out;
}

ToolStateResult<std::vector<DocumentAgentSourceSearchHit>> RepositoryDocumentAgentSourceReader::search(
    std::string_view task_id, std::span<const std::string> source_file_ids, std::string_view query,
    std::size_t limit) {
  struct Ranked {
    std::size_t offset;
    std::int64_t ordinal;
    DocumentAgentSourceSearchHit hit;
  };
  const std::string needle = core::text::to_lower_full(query);
  std::vector<Ranked> ranked;
  for (const std::string& source_file_id : source_file_ids) {
    TRY(scan_source(*m_store, task_id, source_file_id,
                    [&](const core::source::SourceFile& file, core::source::SourceChunk chunk) {
                      // Only the chunk's text is matched; a query found just in its heading or
                      // file name gives no hit.
                      const auto at = lowered_match_offset(chunk.text, needle);
                      if (!at) return;
                      ranked.push_back({.offset = *at,
                                        .ordinal = chunk.ordinal,
                                        .hit = {.source_file_id = source_file_id,
                                                .chunk_id = std::move(chunk.id),
                                                .file_name = file.file_name,
                                                .heading = std::move(chunk.heading),
                                                .page_number = chunk.page_number,
                                                .excerpt = compact_text(chunk.text, kSourceExcerptChars),
                                                .chunk_hash = std::move(chunk.content_hash)}});
                    }));
  }
  // Earliest match first, then lowest ordinal: (offset 12, ordinal 0), (3, 5), (3, 2) becomes (3,
  // 2), (3, 5), (12, 0). Ordinals can tie between files, and the stable sort then keeps the order
  // in which the files were given.
  std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
    return std::pair(a.offset, a.ordinal) < std::pair(b.offset, b.ordinal);
  });
  std::vector<DocumentAgentSourceSearchHit> hits;
  // The limit applies only after every file is scanned and ranked, since a later file may hold a
  // better match. No match gives an empty list, not an error.
  const std::size_t kept = std::min(limit, ranked.size());
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) hits.push_back(std::move(ranked[i].hit));
  return hits;
}

ToolStateResult<std::vector<DocumentAgentSourceChunk>> RepositoryDocumentAgentSourceReader::read_chunks(
    std::string_view task_id, std::span<const std::string> source_file_ids,
    std::span<const std::string> chunk_ids) {
  // Holds views into the caller's ids, which outlive this call, and folds repeated ids into one.
  const std::set<std::string_view> wanted(chunk_ids.begin(), chunk_ids.end());
  std::map<std::string, DocumentAgentSourceChunk, std::less<>> found;
  for (const std::string& source_file_id : source_file_ids) {
    TRY(scan_source(
        *m_store, task_id, source_file_id,
        [&](const core::source::SourceFile& file, core::source::SourceChunk chunk) {
          if (!wanted.contains(chunk.id)) return;
          // The id is copied first because the chunk is moved into the map's value in the same
          // call that needs the key.
          std::string id = chunk.id;
          found.insert_or_assign(std::move(id), DocumentAgentSourceChunk{std::move(chunk), file.file_name});
        }));
  }
  // Only the given files were scanned, so a chunk belonging to another file counts as out of scope
  // just like an unknown id.
  if (found.size() < wanted.size()) return std::unexpected(DocumentAgentToolStateError::ObjectNotInScope);
  std::vector<DocumentAgentSourceChunk> chunks;
  chunks.reserve(chunk_ids.size());
  for (const std::string& id : chunk_ids) {
    const auto at = found.find(id);
    // A second request for the same id finds nothing.
    if (at == found.end()) return std::unexpected(DocumentAgentToolStateError::ObjectNotInScope);
    chunks.push_back(std::move(at->second));
    // Erasing the entry is what refuses repeats. For ids a, b, a the set holds 2 and 2 are found,
    // so the size check passes, but the third lookup fails and the whole read with it.
    found.erase(at);
  }
  return chunks;
}

}  // namespace orvo::desktop::document_agent_runtime
