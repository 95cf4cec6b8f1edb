#include "core/patch/apply.h"

#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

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

// Pass 1: the list against the input document alone.
DomainResult<Plan> plan_operations(const Document& document, const PatchOperations& operations) {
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
      if (document.block(block.id) != nullptr) return refuse(DomainErrc::BlockAlreadyExists, block.id);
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

// The anchor's index + 1, or 0 without an anchor.
DomainResult<std::size_t> insertion_index(const Blocks& blocks, const std::optional<std::string>& after_id,
                                          const std::optional<std::string>& after_hash) {
  if (!after_id) return std::size_t{0};
  const std::size_t anchor = TRY(block_position_with_hash(blocks, *after_id, *after_hash));
  return anchor + 1;
}

struct Predecessor {
  std::optional<std::string> id;
  std::optional<std::string> hash;
};

Predecessor predecessor_of(const Blocks& blocks, std::size_t index) {
  if (index == 0) return {};
  return {blocks[index - 1].id, blocks[index - 1].content_hash};
}

// Pass 2: one operation on the working copy; returns its inverse.
DomainResult<PatchOperation> apply_one(Document& doc, const PatchOperation& op) {
  Blocks& blocks = doc.blocks;
  if (const auto* replace = std::get_if<ReplaceBlock>(&op)) {
    TRY(replace->replacement.validate());
    Block* block = doc.block(replace->block_id);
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
    const std::size_t index =
        TRY(insertion_index(blocks, insert->after_block_id, insert->expected_after_hash));
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(index), insert->block);
    return DeleteBlock{insert->block.id, insert->block.content_hash};
  }
  if (const auto* remove = std::get_if<DeleteBlock>(&op)) {
    const std::size_t index = TRY(block_position_with_hash(blocks, remove->block_id, remove->expected_hash));
    Predecessor before = predecessor_of(blocks, index);
    Block removed = std::move(blocks[index]);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
    return InsertBlock{std::move(before.id), std::move(before.hash), std::move(removed)};
  }
  if (const auto* move = std::get_if<MoveBlock>(&op)) {
    const std::size_t index = TRY(block_position_with_hash(blocks, move->block_id, move->expected_hash));
    if (move->after_block_id) {
      TRY(block_position_with_hash(blocks, *move->after_block_id, *move->expected_after_hash));
    }
    Predecessor before = predecessor_of(blocks, index);
    if (before.id == move->after_block_id) return refuse(DomainErrc::NoOpBlockMove, move->block_id);
    Block moved = std::move(blocks[index]);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
    auto version = next_version(moved);
    if (!version) return std::unexpected(version.error());
    moved.version = *version;
    const std::size_t target = TRY(insertion_index(blocks, move->after_block_id, move->expected_after_hash));
    MoveBlock inverse{moved.id, moved.content_hash, std::move(before.id), std::move(before.hash)};
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
    return inverse;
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

bool unique_ids(const std::vector<BlockKey>& keys) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(keys.size());
  for (const BlockKey& key : keys)
    if (!seen.insert(key.id).second) return false;
  return true;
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
  const Plan plan = TRY(plan_operations(document, operations));
  const std::vector<BlockKey> input = keys_of(document.blocks);
  if (!unique_ids(input)) {
    return refuse(DomainErrc::NonTargetChanged, "the source document contains duplicate Block IDs");
  }
  std::vector<std::string_view> non_target_order;
  non_target_order.reserve(input.size());
  for (const BlockKey& key : input) {
    if (!plan.targets.contains(key.id)) non_target_order.push_back(key.id);
  }

  AppliedChange applied{std::move(document), {}, {}};
  applied.inverse_operations.reserve(operations.size());
  for (const PatchOperation& op : operations) {
    PatchOperation inverse = TRY(apply_one(applied.document, op));
    applied.inverse_operations.push_back(std::move(inverse));
  }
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
