#include "storage/repository/changed_document_writer.h"

#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

using core::model::Block;
using core::model::Document;

StorageResult<void> update_document_row(Database& db, const Document& document) {
  Statement update = TRY(
      db.prepare("UPDATE documents SET parent_document_id = ?1, notebook_id = ?2, title = ?3, revision = ?4, "
                 "status_json = ?5, is_favorite = ?6, updated_at = ?7 WHERE id = ?8"));
  TRY(update.bind_all(document.parent_document_id, document.notebook_id, document.title, document.revision,
                      core::model::document_status_json(document.status), document.is_favorite,
                      format_timestamp(document.updated_at), document.id));
  TRY(update.run());
  if (db.last_changes() == 0) return std::unexpected(StorageError::not_found("document", document.id));
  return {};
}

struct PositionRange {
  std::int64_t min = 0;
  std::int64_t max = -1;
};

// Both ends come from the (document_id, position) index.
StorageResult<PositionRange> stored_position_range(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare(
      "SELECT COALESCE(MIN(position), 0), COALESCE(MAX(position), -1) FROM blocks WHERE document_id = ?1"));
  TRY(query.bind_all(document_id));
  TRY(query.step());
  PositionRange range;
  range.min = TRY(query.column_int64(0));
  range.max = TRY(query.column_int64(1));
  return range;
}

}  // namespace

StorageResult<void> persist_changed_document(Database& db, const std::vector<std::string>& before_ids,
                                             const Document& after,
                                             const std::vector<std::string>& changed_ids,
                                             core::Timestamp now) {
  TRY(update_document_row(db, after));

  // `before_ids` were loaded in this transaction, so they name every block
  // row of the document. n distinct positions between 0 and n-1 are exactly
  // 0..n-1, and then a block's list index is its stored position.
  const PositionRange range = TRY(stored_position_range(db, after.id));
  const auto before_count = static_cast<std::int64_t>(before_ids.size());
  if (range.min != 0 || range.max != before_count - 1) return persist_blocks(db, after, now);

  const std::unordered_set<std::string_view> changed(changed_ids.begin(), changed_ids.end());
  std::unordered_map<std::string_view, std::size_t> before_index;
  before_index.reserve(before_ids.size());
  for (std::size_t i = 0; i < before_ids.size(); ++i) before_index.emplace(before_ids[i], i);

  std::vector<std::size_t> to_insert;    // indexes into after.blocks: new rows
  std::vector<std::size_t> to_write;     // indexes into after.blocks: changed rows
  std::vector<std::size_t> to_position;  // indexes into after.blocks: unchanged rows that moved
  std::vector<std::string_view> to_move;
  for (std::size_t i = 0; i < after.blocks.size(); ++i) {
    const Block& block = after.blocks[i];
    const auto found = before_index.find(block.id);
    if (found == before_index.end()) {
      to_insert.push_back(i);
      continue;
    }
    const std::size_t old_position = found->second;
    before_index.erase(found);
    const bool is_changed = changed.contains(block.id);
    if (old_position != i) to_move.push_back(block.id);
    if (is_changed) {
      to_write.push_back(i);
    } else if (old_position != i) {
      to_position.push_back(i);
    }
  }

  // What is left of before_index is gone from the document.
  if (!before_index.empty()) {
    Statement remove = TRY(db.prepare("DELETE FROM blocks WHERE document_id = ?1 AND id = ?2"));
    for (const auto& [id, index] : before_index) {
      remove.reset();
      TRY(remove.bind_all(after.id, id));
      TRY(remove.run());
    }
  }

  // Rows changing position first step above every final position, so no
  // write below meets the (document_id, position) uniqueness rule.
  if (!to_move.empty()) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto count = static_cast<std::int64_t>(after.blocks.size());
    if (range.max > kMax - count - 1)
      return std::unexpected(StorageError::invalid_data("Block position overflow"));
    const std::int64_t shift = range.max + count + 1;
    Statement move_up =
        TRY(db.prepare("UPDATE blocks SET position = position + ?1 WHERE document_id = ?2 AND id = ?3"));
    for (const std::string_view id : to_move) {
      move_up.reset();
      TRY(move_up.bind_all(shift, after.id, id));
      TRY(move_up.run());
    }
  }

  // A block that only moved gets its new position (and, as every written
  // row, the time of the write) and nothing else: the upsert names
  // `content`, which fires the search index's block trigger even for the
  // same text, so every block below an insertion near the top of a long
  // document would be indexed again.
  const std::string now_text = format_timestamp(now);
  if (!to_position.empty()) {
    Statement place = TRY(
        db.prepare("UPDATE blocks SET position = ?1, updated_at = ?2 WHERE document_id = ?3 AND id = ?4"));
    for (const std::size_t i : to_position) {
      place.reset();
      TRY(place.bind_all(static_cast<std::int64_t>(i), now_text, after.id, after.blocks[i].id));
      TRY(place.run());
    }
  }

  if (!to_write.empty()) {
    Statement upsert = TRY(prepare_block_upsert(db));
    for (const std::size_t i : to_write)
      TRY(upsert_block(db, upsert, after, after.blocks[i], static_cast<std::int64_t>(i), now_text));
  }
  // New rows go in batches, as an import's do: a statement per row would
  // flush the search index into a segment of its own for each, and a long
  // paste would cost mostly the merging of those segments. Their positions
  // are free: rows that moved stepped above every final position, and the
  // rest hold final positions of their own.
  if (!to_insert.empty()) {
    NewBlockRows rows(db, after.id, now_text);
    for (const std::size_t i : to_insert) TRY(rows.append_at(after.blocks[i], static_cast<std::int64_t>(i)));
    TRY(rows.finish());
  }
  return {};
}

}  // namespace orvo::storage
