// Conflict copies of pulled changes that cannot be merged.
//
// Invariants kept here:
//   1. the local document named by the remote change is never written;
//   2. one sync_conflicts row per remote change id, born 'resolved_copy'
//      with resolved_at equal to created_at;
//   3. a copy is stored 'synced', so staging never uploads it as new work.

#include "storage/sync/sync_conflicts.h"

#include <string>
#include <utility>
#include <variant>

#include "core/hash/sha256.h"
#include "core/patch/apply.h"
#include "core/text/utf8.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/document_rows.h"
#include "storage/sync/sync_receipts.h"

namespace orvo::storage {
namespace {

using BlockIdMap = std::map<std::string, std::string>;

std::optional<std::string> mapped(const BlockIdMap& block_ids, const std::string& id) {
  const auto found = block_ids.find(id);
  if (found == block_ids.end()) return std::nullopt;
  return found->second;
}

// A present optional id must map; an absent one stays absent.
bool map_optional(const BlockIdMap& block_ids, std::optional<std::string>& id) {
  // An absent id is a valid answer and passes unchanged. A present id without a mapping returns
  // false and leaves the optional empty, so the caller must drop the operation rather than use it.
  if (!id) return true;
  id = mapped(block_ids, *id);
  return id.has_value();
}

// The operations whose effect cannot be shown as recovered text. recovery_copy mentions them in
// one closing notice; a rename is not among them because its title already goes into the copy's
// title.
bool is_structural(const core::patch::PatchOperation& operation) {
  return std::holds_alternative<core::patch::DeleteBlock>(operation) ||
         std::holds_alternative<core::patch::MoveBlock>(operation) ||
         std::holds_alternative<core::patch::SetDocumentFavorite>(operation) ||
         std::holds_alternative<core::patch::SetDocumentStatus>(operation) ||
         std::holds_alternative<core::patch::MoveDocument>(operation);
}

core::model::BlockContent notice(core::model::BlockKind kind, std::string_view text) {
  core::model::BlockContent content;
  content.kind = kind;
  content.content = std::string(text);
  return content;
}

// The fallback when the change cannot be replayed on a clone of the local document. It needs no
// local document: the title then comes from a rename in the change or from the fixed text. With a
// replace, a delete and a move, the copy holds the quote, the replacement content and one notice,
// three blocks if Block::create accepts them all.
core::model::Document recovery_copy(const std::optional<core::model::Document>& local,
                                    const core::patch::ChangeSet& change, std::string copy_id) {
  std::string base_title = local ? local->title : std::string("同步变更");
  // No break here, so the last of several renames gives the title, as it would if they were
  // applied in order.
  for (const core::patch::PatchOperation& operation : change.operations) {
    if (const auto* rename = std::get_if<core::patch::RenameDocument>(&operation)) base_title = rename->title;
  }
  core::model::Document copy;
  copy.id = std::move(copy_id);
  copy.workspace_id = change.workspace_id;
  copy.title = conflict_copy_title(base_title);
  copy.created_at = change.created_at;
  copy.updated_at = change.created_at;
  push_conflict_block(
      copy.blocks, change.id,
      notice(core::model::BlockKind::Quote, "此远端修改无法自动合并。已保留可恢复内容，原文稿未被覆盖。"));
  bool structural = false;
  for (const core::patch::PatchOperation& operation : change.operations) {
    if (const auto* replace = std::get_if<core::patch::ReplaceBlock>(&operation)) {
      push_conflict_block(copy.blocks, change.id, replace->replacement);
    } else if (const auto* insert = std::get_if<core::patch::InsertBlock>(&operation)) {
      push_conflict_block(copy.blocks, change.id, insert->block.as_content());
    }
    structural = structural || is_structural(operation);
  }
  if (structural) {
    push_conflict_block(copy.blocks, change.id,
                        notice(core::model::BlockKind::Paragraph,
                               "远端变更还包含删除、移动或文稿状态操作，请对照原文稿人工确认。"));
  }
  return copy;
}

StorageResult<void> refuse_existing_copy(Database& db, const std::string& copy_id) {
  if (TRY(load_document(db, copy_id))) {
    return std::unexpected(StorageError::already_exists("sync conflict copy", copy_id));
  }
  return {};
}

// The blocks are validated before the first write. The document goes in before its blocks, and the
// sync_conflicts row comes last, so that it names a document already stored. The caller's
// transaction makes the steps one unit.
StorageResult<void> store_copy(Database& db, const core::model::Document& copy,
                               std::string_view remote_change_id, std::int64_t server_seq,
                               std::string_view reason, std::string_view payload_json,
                               core::Timestamp created_at) {
  TRY(validate_blocks(copy.blocks));
  TRY(insert_document(db, copy, DocumentRole::Ordinary));
  TRY(persist_blocks(db, copy, copy.updated_at));
  Statement synced = TRY(db.prepare("UPDATE documents SET sync_status='synced' WHERE id=?1"));
  TRY(synced.bind_all(copy.id));
  TRY(synced.run());
  return persist_resolved_sync_conflict(db, remote_change_id, server_seq, copy.id, reason, payload_json,
                                        created_at);
}

}  // namespace

// Existing suffixes are stripped before one is added, so a conflict on a conflict copy does not
// lengthen the title each time: a title ending in the suffix twice comes out with it once. A blank
// title becomes the suffix alone.
std::string conflict_copy_title(std::string_view title) {
  std::string_view base = core::text::trim_unicode_whitespace(title);
  // Each pass shortens base by the suffix, so the loop ends only as long as the suffix constant is
  // not empty.
  while (base.ends_with(kConflictCopyTitleSuffix)) {
    base = core::text::trim_unicode_whitespace(base.substr(0, base.size() - kConflictCopyTitleSuffix.size()));
  }
  return std::string(base) + std::string(kConflictCopyTitleSuffix);
}

// The same arguments give the same id, which is how a replayed change finds the conflict row and
// copy it made before. Changing the label, the separators or the hash would break that link for
// rows already stored.
std::string deterministic_sync_id(std::string_view label, std::string_view first, std::string_view second) {
  std::string bytes;
  bytes.reserve(label.size() + first.size() + second.size() + 2);
  // The NUL bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would hash
  // the same bytes. They are the 2 extra bytes in the reserve above.
  bytes.append(label).push_back('\0');
  bytes.append(first).push_back('\0');
  bytes.append(second);
  return "sync-" + std::string(label) + "-" + core::hash::sha256_hex(bytes);
}

void push_conflict_block(core::model::Blocks& blocks, std::string_view change_id,
                         core::model::BlockContent content) {
  auto block = core::model::Block::create(std::move(content));
  if (!block) return;
  // The number is the block's position in the list, so ids differ within one copy and come out
  // equal when it is rebuilt. A block that create refuses is skipped above and uses no number: the
  // next accepted one takes it.
  block->id = deterministic_sync_id("conflict-block", change_id, "recovery:" + std::to_string(blocks.size()));
  blocks.push_back(*std::move(block));
}

// Rewrites a copy of the operation, so the change itself stays as received. An empty result means
// that it names a block neither present locally nor inserted by the change, for example one
// deleted here. Operations that carry no block id to map pass through unchanged.
std::optional<core::patch::PatchOperation> remap_conflict_operation(
    const core::patch::PatchOperation& operation, const BlockIdMap& block_ids) {
  core::patch::PatchOperation result = operation;
  const bool ok = std::visit(
      [&](auto& op) -> bool {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, core::patch::ReplaceBlock> ||
                      std::is_same_v<Op, core::patch::DeleteBlock>) {
          auto id = mapped(block_ids, op.block_id);
          if (!id) return false;
          op.block_id = *std::move(id);
          return true;
        } else if constexpr (std::is_same_v<Op, core::patch::InsertBlock>) {
          auto id = mapped(block_ids, op.block.id);
          if (!id) return false;
          op.block.id = *std::move(id);
          return map_optional(block_ids, op.after_block_id);
        } else if constexpr (std::is_same_v<Op, core::patch::MoveBlock>) {
          auto id = mapped(block_ids, op.block_id);
          if (!id) return false;
          op.block_id = *std::move(id);
          return map_optional(block_ids, op.after_block_id);
        } else {
          return true;
        }
      },
      result);
  if (!ok) return std::nullopt;
  return result;
}

// Replays the remote change on a clone of the local document under new block ids. The result holds
// local content with the remote edits on top. One operation that cannot be mapped, or a refusal by
// apply_change_set, gives up the whole projection, and the caller falls back to recovery_copy.
std::optional<core::model::Document> project_change_onto_conflict_copy(const core::model::Document& local,
                                                                       const core::patch::ChangeSet& change,
                                                                       std::string_view copy_id) {
  BlockIdMap block_ids;
  for (const core::model::Block& block : local.blocks) {
    // The prefixes "base:" and "insert:" keep the two sources of ids apart in the hash input.
    block_ids.emplace(block.id, deterministic_sync_id("conflict-block", change.id, "base:" + block.id));
  }
  // Inserted ids are mapped before any operation is rewritten, so a later operation may refer to a
  // block that an earlier one inserts. emplace keeps an existing entry: an insert that reuses a
  // local block's id maps to that block's clone, and the duplicate stays visible to
  // apply_change_set.
  for (const core::patch::PatchOperation& operation : change.operations) {
    if (const auto* insert = std::get_if<core::patch::InsertBlock>(&operation)) {
      block_ids.emplace(insert->block.id,
                        deterministic_sync_id("conflict-block", change.id, "insert:" + insert->block.id));
    }
  }
  core::model::Document clone = local;
  clone.id = std::string(copy_id);
  clone.workspace_id = change.workspace_id;
  // at() cannot throw here, since the first loop entered the id of each local block.
  for (core::model::Block& block : clone.blocks) block.id = block_ids.at(block.id);
  core::patch::ChangeSet projected = change;
  projected.document_id = clone.id;
  // The change is restated against the clone's own revision. With a remote base of 3 and a local
  // revision of 5 the projected change says 5, so the difference in revisions does not count
  // against it.
  projected.base_revision = clone.revision;
  projected.operations.clear();
  for (const core::patch::PatchOperation& operation : change.operations) {
    auto rewritten = remap_conflict_operation(operation, block_ids);
    if (!rewritten) return std::nullopt;
    projected.operations.push_back(*std::move(rewritten));
  }
  auto applied = core::patch::apply_change_set(clone, projected);
  if (!applied) return std::nullopt;
  core::model::Document copy = std::move(applied->document);
  // Done after the apply, so that a rename in the change reaches the copy's title before the
  // suffix is added, and a status or favorite operation in it cannot leave the copy deleted or
  // marked as a favorite.
  copy.parent_document_id.reset();
  copy.title = conflict_copy_title(copy.title);
  copy.is_favorite = false;
  copy.status = core::model::DocumentStatus::Active;
  return copy;
}

// Writing the same conflict twice succeeds, and a different one under the same remote change id is
// a ChangeIdCollision. The insert alone cannot tell the two apart, because DO NOTHING also
// succeeds when a row exists, so the row is read back and compared.
StorageResult<void> persist_resolved_sync_conflict(Database& db, std::string_view remote_change_id,
                                                   std::int64_t server_seq, std::string_view document_id,
                                                   std::string_view reason, std::string_view payload_json,
                                                   core::Timestamp created_at) {
  const std::string conflict_id = deterministic_sync_id("conflict", remote_change_id, "record");
  Statement insert = TRY(db.prepare(
      "INSERT INTO sync_conflicts (conflict_id,document_id,remote_change_id,remote_server_seq,reason,"
      "remote_payload_json,status,created_at,resolved_at) VALUES(?1,?2,?3,?4,?5,?6,'resolved_copy',?7,?7) "
      "ON CONFLICT(remote_change_id) DO NOTHING"));
  TRY(insert.bind_all(conflict_id, document_id, remote_change_id, server_seq, reason, payload_json,
                      sync_time_text(created_at)));
  TRY(insert.run());
  Statement read =
      TRY(db.prepare("SELECT conflict_id,document_id,remote_server_seq,reason,remote_payload_json,status "
                     "FROM sync_conflicts "
                     "WHERE remote_change_id=?1"));
  TRY(read.bind_all(remote_change_id));
  if (TRY(read.step())) {
    // The timestamps are left out of the comparison; the other stored values must match exactly,
    // the payload as text.
    const bool same = TRY(read.column_text(0)) == conflict_id && TRY(read.column_text(1)) == document_id &&
                      TRY(read.column_int64(2)) == server_seq && TRY(read.column_text(3)) == reason &&
                      TRY(read.column_text(4)) == payload_json && TRY(read.column_text(5)) == "resolved_copy";
    if (same) return {};
  }
  return std::unexpected(StorageError::change_id_collision(std::string(remote_change_id)));
}

// An empty optional means that no conflict was recorded for this change, so it is not a replay. A
// row with another sequence or payload is an error, not an absence. The reason is not compared,
// since the caller does not pass one.
StorageResult<std::optional<core::model::Document>> replayed_sync_conflict_document(
    Database& db, std::string_view remote_change_id, std::int64_t server_seq, std::string_view payload_json) {
  Statement read = TRY(db.prepare(
      "SELECT conflict_id,document_id,remote_server_seq,remote_payload_json,status FROM sync_conflicts "
      "WHERE remote_change_id=?1"));
  TRY(read.bind_all(remote_change_id));
  if (!TRY(read.step())) return std::optional<core::model::Document>();
  const bool same =
      TRY(read.column_text(0)) == deterministic_sync_id("conflict", remote_change_id, "record") &&
      TRY(read.column_int64(2)) == server_seq && TRY(read.column_text(3)) == payload_json &&
      TRY(read.column_text(4)) == "resolved_copy";
  if (!same) return std::unexpected(StorageError::change_id_collision(std::string(remote_change_id)));
  const std::string document_id = TRY(read.column_text(1));
  std::optional<core::model::Document> copy = TRY(load_document(db, document_id));
  // The row outlives its usefulness without the document it names: a replay has to answer the
  // copy, so a missing one is reported as InvalidData and not as an empty optional, which would
  // read as no conflict.
  if (!copy) {
    return std::unexpected(StorageError::invalid_data("resolved sync conflict is missing its copy document"));
  }
  return copy;
}

StorageResult<core::model::Document> create_change_conflict_copy(Database& db,
                                                                 const core::patch::ChangeSet& change,
                                                                 std::string_view payload_json,
                                                                 std::int64_t server_seq,
                                                                 std::string_view reason) {
  // The id depends on the change alone, so the existence check that follows stops a second copy of
  // the same change before anything is written.
  const std::string copy_id = deterministic_sync_id("conflict-document", change.id, "document");
  TRY(refuse_existing_copy(db, copy_id));
  const std::optional<core::model::Document> local = TRY(load_document(db, change.document_id));
  std::optional<core::model::Document> copy;
  // The projection is tried first because it keeps the full local text around the remote edits.
  // The recovery copy holds only the content that the change itself carries.
  if (local) copy = project_change_onto_conflict_copy(*local, change, copy_id);
  if (!copy) copy = recovery_copy(local, change, copy_id);
  TRY(store_copy(db, *copy, change.id, server_seq, reason, payload_json, change.created_at));
  return *std::move(copy);
}

StorageResult<core::model::Document> create_snapshot_conflict_copy(Database& db,
                                                                   const PulledDocumentSnapshot& pulled,
                                                                   std::string_view payload_json,
                                                                   std::int64_t server_seq,
                                                                   std::string_view reason) {
  const DocumentSnapshot& snapshot = pulled.snapshot;
  const std::string copy_id = deterministic_sync_id("conflict-document", snapshot.snapshot_id, "document");
  TRY(refuse_existing_copy(db, copy_id));
  // A snapshot carries the whole document, so it is copied directly and needs neither a projection
  // nor the local document.
  core::model::Document copy = snapshot.document;
  copy.id = copy_id;
  copy.parent_document_id.reset();
  copy.title = conflict_copy_title(copy.title);
  copy.is_favorite = false;
  copy.status = core::model::DocumentStatus::Active;
  // A copy filed in a notebook this store lacks would fail on every round.
  if (copy.notebook_id && !ensure_active_notebook(db, copy.workspace_id, *copy.notebook_id)) {
    copy.notebook_id.reset();
  }
  for (std::size_t i = 0; i < copy.blocks.size(); ++i) {
    // The position is part of the hash input, so even two blocks with the same id in the snapshot
    // get different ids: for an id b, "snapshot:0:b" and "snapshot:1:b".
    copy.blocks[i].id = deterministic_sync_id("conflict-block", snapshot.snapshot_id,
                                              "snapshot:" + std::to_string(i) + ":" + copy.blocks[i].id);
  }
  // The snapshot id stands where a change id would, in the conflict row as in the ids above, so a
  // replay of a snapshot is looked up by it.
  TRY(store_copy(db, copy, snapshot.snapshot_id, server_seq, reason, payload_json, snapshot.created_at));
  return copy;
}

}  // namespace orvo::storage
