#include "core/patch/apply.h"

#include <limits>
#include <set>
#include <unordered_map>

#include "core/model/block_hash.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::patch {
namespace {

using model::Block;
using model::Blocks;
using model::Document;

constexpr std::string_view kAnchorForm =
    "anchor ID and expected Hash must either both be present or both be absent";

std::unexpected<DomainError> refuse(DomainErrc code) { return std::unexpected(DomainError::make(code)); }
std::unexpected<DomainError> refuse(DomainErrc code, std::string_view text) {
  return std::unexpected(DomainError::make(code, std::string(text)));
}

bool blank(std::string_view text) { return text::is_blank(text); }

// Anchor ids and hashes come as a pair, each non-blank, or not at all.
DomainResult<void> check_anchor_form(const std::optional<std::string>& after_id,
                                     const std::optional<std::string>& after_hash) {
  if (!after_id) {
    if (after_hash) return refuse(DomainErrc::InvalidBlockAnchor, kAnchorForm);
    return {};
  }
  if (!after_hash || blank(*after_id) || blank(*after_hash))
    return refuse(DomainErrc::InvalidBlockAnchor, kAnchorForm);
  return {};
}

DomainResult<void> add_target(std::set<std::string>& targets, const std::string& id) {
  if (!targets.insert(id).second) return refuse(DomainErrc::DuplicateTarget, id);
  return {};
}

DomainResult<std::int64_t> next_version(const Block& block) {
  if (block.version == std::numeric_limits<std::int64_t>::max()) {
    return refuse(DomainErrc::BlockVersionOverflow, block.id);
  }
  return block.version + 1;
}

struct Plan {
  std::set<std::string> targets;
  std::set<std::string> replaced;
  std::set<std::string> inserted;
  std::set<std::string> deleted;
  bool structural = false;
};

// The input's block ids, each to the index of its first block; the views
// point into the input's keys (below), which outlive the application.
using IdIndex = std::unordered_map<std::string_view, std::size_t>;

// Pass 1: the list against the input document alone (`input_ids` holds its
// block ids).
DomainResult<Plan> plan_operations(const IdIndex& input_ids, const PatchOperations& operations) {
  Plan plan;
  bool document_level = false;
  for (const PatchOperation& op : operations) {
    if (const auto* replace = std::get_if<ReplaceBlock>(&op)) {
      TRY(add_target(plan.targets, replace->block_id));
      plan.replaced.insert(replace->block_id);
    } else if (const auto* insert = std::get_if<InsertBlock>(&op)) {
      TRY(check_anchor_form(insert->after_block_id, insert->expected_after_hash));
      const Block& block = insert->block;
      if (blank(block.id)) return refuse(DomainErrc::InvalidBlock, "inserted Block ID must not be empty");
      if (block.version < 1)
        return refuse(DomainErrc::InvalidBlock, "inserted Block version must be positive");
      TRY(block.as_content().validate());
      if (model::canonical_structured_block_hash(block.kind, block.content, block.properties, block.body) !=
          block.content_hash) {
        return refuse(DomainErrc::InvalidBlock, "inserted Block Hash does not match its content");
      }
      if (input_ids.contains(block.id)) return refuse(DomainErrc::BlockAlreadyExists, block.id);
      TRY(add_target(plan.targets, block.id));
      plan.inserted.insert(block.id);
      plan.structural = true;
    } else if (const auto* remove = std::get_if<DeleteBlock>(&op)) {
      TRY(add_target(plan.targets, remove->block_id));
      plan.deleted.insert(remove->block_id);
      plan.structural = true;
    } else if (const auto* move = std::get_if<MoveBlock>(&op)) {
      TRY(check_anchor_form(move->after_block_id, move->expected_after_hash));
      if (move->after_block_id == move->block_id) {
        return refuse(DomainErrc::InvalidBlockAnchor, "a Block cannot be positioned after itself");
      }
      TRY(add_target(plan.targets, move->block_id));
      plan.structural = true;
    } else {
      if (document_level) return refuse(DomainErrc::DuplicateDocumentMetadata);
      document_level = true;
    }
  }
  return plan;
}

struct Predecessor {
  std::optional<std::string> id;
  std::optional<std::string> hash;
};

// The blocks while the operations apply, with each block found by its id:
// the input's blocks stay in their slots, an inserted block takes a new slot
// at the end, and the order is a list linked through the slots, so an
// operation costs what it touches, not the length of the document. The
// order becomes the document's list once, after the last operation. Ids stay
// unique throughout: the input's are checked before the first operation,
// and an inserted id is neither in the input nor inserted twice (pass 1).
class WorkingBlocks {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // `slots` maps each id of `blocks` to its index; `inserts` is how many
  // blocks the operations insert at most.
  WorkingBlocks(Blocks& blocks, IdIndex slots, std::size_t inserts)
      : m_blocks(blocks), m_slots(std::move(slots)), m_previous(blocks.size()), m_next(blocks.size()) {
    m_blocks.reserve(m_blocks.size() + inserts);
    m_previous.reserve(m_blocks.size() + inserts);
    m_next.reserve(m_blocks.size() + inserts);
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
      m_previous[i] = i == 0 ? kNone : i - 1;
      m_next[i] = i + 1 == m_blocks.size() ? kNone : i + 1;
    }
    if (!m_blocks.empty()) m_first = 0;
  }

  // The block with this id, or nullptr.
  Block* find(std::string_view block_id) {
    const std::size_t slot = slot_of(block_id);
    return slot == kNone ? nullptr : &m_blocks[slot];
  }

  // The slot of the block with `block_id` if its hash is `expected_hash`;
  // BlockNotFound or StaleBlockHash otherwise (block_position_with_hash's
  // refusals).
  DomainResult<std::size_t> slot_with_hash(std::string_view block_id, std::string_view expected_hash) {
    const std::size_t slot = slot_of(block_id);
    if (slot == kNone) return refuse(DomainErrc::BlockNotFound, block_id);
    if (m_blocks[slot].content_hash == expected_hash) return slot;
    return std::unexpected(DomainError::stale_block_hash(std::string(block_id), std::string(expected_hash),
                                                         m_blocks[slot].content_hash));
  }

  // The anchor's slot, or kNone (the front) without an anchor.
  DomainResult<std::size_t> anchor_slot(const std::optional<std::string>& after_id,
                                        const std::optional<std::string>& after_hash) {
    if (!after_id) return kNone;
    return slot_with_hash(*after_id, *after_hash);
  }

  Block& at(std::size_t slot) { return m_blocks[slot]; }

  Predecessor predecessor_of(std::size_t slot) const {
    const std::size_t previous = m_previous[slot];
    if (previous == kNone) return {};
    return {m_blocks[previous].id, m_blocks[previous].content_hash};
  }

  // Puts `block` after the block in `anchor` (at the front for kNone);
  // `block_id` is its id, held by the caller for the whole application.
  void insert(std::string_view block_id, const Block& block, std::size_t anchor) {
    const std::size_t slot = m_blocks.size();
    m_blocks.push_back(block);
    m_previous.push_back(kNone);
    m_next.push_back(kNone);
    m_slots.emplace(block_id, slot);
    link_after(slot, anchor);
  }

  // Takes the block out of the order and out of the index.
  Block remove(std::string_view block_id, std::size_t slot) {
    unlink(slot);
    m_slots.erase(block_id);
    return std::move(m_blocks[slot]);
  }

  void move_after(std::size_t slot, std::size_t anchor) {
    unlink(slot);
    link_after(slot, anchor);
  }

  // The blocks in their order, into the document's list.
  void finish() {
    Blocks ordered;
    ordered.reserve(m_slots.size());
    for (std::size_t slot = m_first; slot != kNone; slot = m_next[slot])
      ordered.push_back(std::move(m_blocks[slot]));
    m_blocks = std::move(ordered);
  }

 private:
  std::size_t slot_of(std::string_view block_id) const {
    const auto found = m_slots.find(block_id);
    return found == m_slots.end() ? kNone : found->second;
  }

  void unlink(std::size_t slot) {
    const std::size_t previous = m_previous[slot];
    const std::size_t next = m_next[slot];
    (previous == kNone ? m_first : m_next[previous]) = next;
    if (next != kNone) m_previous[next] = previous;
    m_previous[slot] = m_next[slot] = kNone;
  }

  void link_after(std::size_t slot, std::size_t anchor) {
    std::size_t& next = anchor == kNone ? m_first : m_next[anchor];
    m_previous[slot] = anchor;
    m_next[slot] = next;
    if (next != kNone) m_previous[next] = slot;
    next = slot;
  }

  Blocks& m_blocks;
  IdIndex m_slots;
  std::vector<std::size_t> m_previous;
  std::vector<std::size_t> m_next;
  std::size_t m_first = kNone;  // the first block's slot
};

// Pass 2: one operation on the working copy; returns its inverse.
DomainResult<PatchOperation> apply_one(Document& doc, WorkingBlocks& blocks, const PatchOperation& op) {
  if (const auto* replace = std::get_if<ReplaceBlock>(&op)) {
    TRY(replace->replacement.validate());
    Block* block = blocks.find(replace->block_id);
    if (block == nullptr) return refuse(DomainErrc::BlockNotFound, replace->block_id);
    if (block->content_hash != replace->expected_hash) {
      return std::unexpected(
          DomainError::stale_block_hash(replace->block_id, replace->expected_hash, block->content_hash));
    }
    model::BlockContent previous = block->as_content();
    const model::BlockContent& r = replace->replacement;
    block->kind = r.kind;
    block->content = r.content;
    block->properties = r.properties;
    block->original_markdown = r.original_markdown;
    block->markdown_source = r.markdown_source;
    block->body = r.body;
    block->version = TRY(next_version(*block));
    block->recompute_hash();
    return ReplaceBlock{block->id, block->content_hash, std::move(previous)};
  }
  if (const auto* insert = std::get_if<InsertBlock>(&op)) {
    const std::size_t anchor = TRY(blocks.anchor_slot(insert->after_block_id, insert->expected_after_hash));
    blocks.insert(insert->block.id, insert->block, anchor);
    return DeleteBlock{insert->block.id, insert->block.content_hash};
  }
  if (const auto* remove = std::get_if<DeleteBlock>(&op)) {
    const std::size_t slot = TRY(blocks.slot_with_hash(remove->block_id, remove->expected_hash));
    Predecessor before = blocks.predecessor_of(slot);
    Block removed = blocks.remove(remove->block_id, slot);
    return InsertBlock{std::move(before.id), std::move(before.hash), std::move(removed)};
  }
  if (const auto* move = std::get_if<MoveBlock>(&op)) {
    const std::size_t slot = TRY(blocks.slot_with_hash(move->block_id, move->expected_hash));
    const std::size_t anchor = TRY(blocks.anchor_slot(move->after_block_id, move->expected_after_hash));
    Predecessor before = blocks.predecessor_of(slot);
    if (before.id == move->after_block_id) return refuse(DomainErrc::NoOpBlockMove, move->block_id);
    Block& moved = blocks.at(slot);
    moved.version = TRY(next_version(moved));
    blocks.move_after(slot, anchor);
    return MoveBlock{moved.id, moved.content_hash, std::move(before.id), std::move(before.hash)};
  }
  if (const auto* rename = std::get_if<RenameDocument>(&op)) {
    if (doc.title != rename->expected_title) return refuse(DomainErrc::StaleDocumentTitle);
    const std::string_view trimmed = text::trim_unicode_whitespace(rename->title);
    if (trimmed.empty()) return refuse(DomainErrc::InvalidDocumentTitle);
    std::string previous = std::exchange(doc.title, std::string(trimmed));
    return RenameDocument{doc.title, std::move(previous)};
  }
  if (const auto* favorite = std::get_if<SetDocumentFavorite>(&op)) {
    if (doc.is_favorite != favorite->expected_favorite) return refuse(DomainErrc::StaleDocumentFavorite);
    if (doc.is_favorite == favorite->favorite) return refuse(DomainErrc::NoOpDocumentFavorite);
    const bool previous = std::exchange(doc.is_favorite, favorite->favorite);
    return SetDocumentFavorite{doc.is_favorite, previous};
  }
  if (const auto* status = std::get_if<SetDocumentStatus>(&op)) {
    if (doc.status != status->expected_status) return refuse(DomainErrc::StaleDocumentStatus);
    if (doc.status == status->status) return refuse(DomainErrc::NoOpDocumentStatus);
    const model::DocumentStatus previous = std::exchange(doc.status, status->status);
    return SetDocumentStatus{doc.status, previous};
  }
  const auto& parent = std::get<MoveDocument>(op);
  if (doc.parent_document_id != parent.expected_parent_document_id)
    return refuse(DomainErrc::StaleDocumentParent);
  if (doc.parent_document_id == parent.parent_document_id) return refuse(DomainErrc::NoOpDocumentMove);
  std::optional<std::string> previous = std::exchange(doc.parent_document_id, parent.parent_document_id);
  return MoveDocument{doc.parent_document_id, std::move(previous)};
}

// The input's block ids and hashes, in order: all the final checks need of
// it, so the operations can work on the input itself instead of a copy.
struct BlockKey {
  std::string id;
  std::string content_hash;
};

std::vector<BlockKey> keys_of(const Blocks& blocks) {
  std::vector<BlockKey> keys;
  keys.reserve(blocks.size());
  for (const Block& block : blocks) keys.push_back({block.id, block.content_hash});
  return keys;
}

// Map from id to block; nullopt when two blocks share an id.
std::optional<std::unordered_map<std::string_view, const Block*>> index_blocks(const Blocks& blocks) {
  std::unordered_map<std::string_view, const Block*> by_id;
  by_id.reserve(blocks.size());
  for (const Block& block : blocks) by_id.emplace(block.id, &block);
  if (by_id.size() != blocks.size()) return std::nullopt;
  return by_id;
}

IdIndex index_ids(const std::vector<BlockKey>& keys) {
  IdIndex ids;
  ids.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ids.emplace(keys[i].id, i);
  return ids;
}

// Each refusal names the smallest offending id in byte order, whatever the
// order in which the blocks are visited.
DomainResult<void> final_checks(const std::vector<BlockKey>& input, const Document& result, const Plan& plan,
                                const std::vector<std::string_view>& non_target_order) {
  if (plan.structural && result.blocks.empty()) return refuse(DomainErrc::EmptyDocument);
  const auto after = index_blocks(result.blocks);
  if (!after)
    return refuse(DomainErrc::NonTargetChanged, "the resulting document contains duplicate Block IDs");
  const std::string* first_changed = nullptr;
  for (const BlockKey& key : input) {
    const auto found = after->find(key.id);
    bool changed = false;
    if (plan.deleted.contains(key.id)) {
      changed = found != after->end();
    } else {
      changed = found == after->end() ||
                (!plan.replaced.contains(key.id) && found->second->content_hash != key.content_hash);
    }
    if (changed && (first_changed == nullptr || key.id < *first_changed)) first_changed = &key.id;
  }
  if (first_changed != nullptr) return refuse(DomainErrc::NonTargetChanged, *first_changed);
  for (const std::string& id : plan.inserted) {
    if (!after->contains(id)) return refuse(DomainErrc::NonTargetChanged, id);
  }
  if (after->size() != input.size() + plan.inserted.size() - plan.deleted.size()) {
    return refuse(DomainErrc::NonTargetChanged, "unexpected Block membership");
  }
  std::size_t next = 0;
  for (const Block& block : result.blocks) {
    if (plan.targets.contains(block.id)) continue;
    if (next == non_target_order.size() || non_target_order[next] != block.id)
      return refuse(DomainErrc::NonTargetChanged, "non-target Block order");
    ++next;
  }
  if (next != non_target_order.size()) return refuse(DomainErrc::NonTargetChanged, "non-target Block order");
  return {};
}

}  // namespace

DomainResult<std::size_t> block_position_with_hash(const Blocks& blocks, std::string_view block_id,
                                                   std::string_view expected_hash) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].id != block_id) continue;
    if (blocks[i].content_hash == expected_hash) return i;
    return std::unexpected(DomainError::stale_block_hash(std::string(block_id), std::string(expected_hash),
                                                         blocks[i].content_hash));
  }
  return refuse(DomainErrc::BlockNotFound, block_id);
}

DomainResult<void> require_write_block(const std::vector<std::string>& write_block_ids,
                                       std::string_view block_id) {
  for (const std::string& id : write_block_ids) {
    if (id == block_id) return {};
  }
  return refuse(DomainErrc::BlockOutOfScope, block_id);
}

DomainResult<AppliedChange> apply_operations(Document&& document, const PatchOperations& operations) {
  if (operations.empty()) return refuse(DomainErrc::EmptyPatch);
  const std::vector<BlockKey> input = keys_of(document.blocks);
  IdIndex input_ids = index_ids(input);
  const Plan plan = TRY(plan_operations(input_ids, operations));
  if (input_ids.size() != input.size()) {
    return refuse(DomainErrc::NonTargetChanged, "the source document contains duplicate Block IDs");
  }
  std::vector<std::string_view> non_target_order;
  non_target_order.reserve(input.size());
  for (const BlockKey& key : input) {
    if (!plan.targets.contains(key.id)) non_target_order.push_back(key.id);
  }

  AppliedChange applied{std::move(document), {}, {}};
  applied.inverse_operations.reserve(operations.size());
  WorkingBlocks blocks(applied.document.blocks, std::move(input_ids), plan.inserted.size());
  for (const PatchOperation& op : operations) {
    PatchOperation inverse = TRY(apply_one(applied.document, blocks, op));
    applied.inverse_operations.push_back(std::move(inverse));
  }
  if (plan.structural) blocks.finish();
  TRY(final_checks(input, applied.document, plan, non_target_order));
  if (applied.document.revision == std::numeric_limits<std::int64_t>::max()) {
    return refuse(DomainErrc::RevisionOverflow);
  }
  applied.document.revision += 1;
  applied.document.updated_at = Timestamp::now();
  std::reverse(applied.inverse_operations.begin(), applied.inverse_operations.end());
  applied.targeted_block_ids.assign(plan.targets.begin(), plan.targets.end());
  return applied;
}

DomainResult<AppliedChange> apply_operations(const Document& document, const PatchOperations& operations) {
  return apply_operations(Document(document), operations);
}

DomainResult<AppliedChange> apply_change_set(Document&& document, const ChangeSet& change_set) {
  if (change_set.document_id != document.id || change_set.workspace_id != document.workspace_id) {
    return refuse(DomainErrc::ChangeSetDocumentMismatch);
  }
  if (change_set.base_revision != document.revision) {
    return std::unexpected(DomainError::revision_conflict(change_set.base_revision, document.revision));
  }
  AppliedChange applied = TRY(apply_operations(std::move(document), change_set.operations));
  applied.document.updated_at = change_set.created_at;
  return applied;
}

DomainResult<AppliedChange> apply_change_set(const Document& document, const ChangeSet& change_set) {
  return apply_change_set(Document(document), change_set);
}

}  // namespace orvo::core::patch
