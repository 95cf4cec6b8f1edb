#include "core/patch/patch_preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/markdown/markdown_import.h"
#include "core/model/document_title.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "core/scope/scope_rules.h"

namespace orvo::core::patch {
namespace {

using model::Block;
using model::BlockContent;
using model::BlockKind;
using model::Document;
using model::DocumentStatus;
using scope::TaskScope;

std::unexpected<DomainError> refuse(DomainErrc code) { return std::unexpected(DomainError::make(code)); }
std::unexpected<DomainError> refuse(DomainErrc code, std::string text) {
  return std::unexpected(DomainError::make(code, std::move(text)));
}
std::unexpected<DomainError> invalid_scope(std::string message) {
  return refuse(DomainErrc::InvalidTaskScope, std::move(message));
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// Every Block replaced once, in document order, kind and properties kept,
// under a Blocks scope without selection that writes exactly this document
// and its Blocks in order.
bool is_whole_document_rewrite(const Document& document, const TaskScope& scope,
                               const PatchOperations& operations) {
  const scope::WriteScope& write = scope.write_scope;
  const std::size_t n = document.blocks.size();
  if (scope.level != scope::ScopeLevel::Blocks || scope.selection_snapshot || write.note_ids.size() != 1 ||
      write.note_ids.front() != document.id || write.block_ids.size() != n || operations.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Block& block = document.blocks[i];
    const auto* replace = std::get_if<ReplaceBlock>(&operations[i]);
    if (write.block_ids[i] != block.id || replace == nullptr || replace->block_id != block.id ||
        replace->expected_hash != block.content_hash || replace->replacement.kind != block.kind ||
        !(replace->replacement.properties == block.properties)) {
      return false;
    }
  }
  return true;
}

// The replacement's Markdown source agrees with its structured content.
DomainResult<bool> markdown_agrees(const BlockContent& replacement, const std::string& markdown) {
  switch (replacement.kind) {
    case BlockKind::Table:
    case BlockKind::ThematicBreak: {
      const model::Blocks parsed = TRY(markdown::parse_markdown(markdown));
      return parsed.size() == 1 && parsed.front().kind == replacement.kind &&
             parsed.front().content == replacement.content && parsed.front().body == replacement.body;
    }
    case BlockKind::CodeBlock: {
      const auto* code = replacement.body ? std::get_if<rich_text::CodeContent>(&*replacement.body) : nullptr;
      const nlohmann::json& properties = replacement.properties.value();
      const auto language = properties.find("language");
      const std::string expected_language = language != properties.end() && language->is_string()
                                                ? language->get<std::string>()
                                                : std::string();
      return code != nullptr && code->text == markdown && replacement.content == markdown &&
             code->language == expected_language;
    }
    default: {
      const BlockContent parsed = TRY(BlockContent::from_inline_markdown(replacement.kind, markdown));
      return parsed.content == replacement.content && parsed.body == replacement.body;
    }
  }
}

// Under a frozen selection: the operations replace exactly the selected ranges.
DomainResult<void> check_selection(const Document& document, const TaskScope& scope,
                                   const PatchOperations& operations, const UtcClock& clock) {
  TRY(scope.require_frozen_selection(document, clock));
  const auto& selected = scope.selection_snapshot->blocks;
  if (operations.size() != selected.size()) {
    return invalid_scope("a text-selection proposal must replace every selected Block exactly once");
  }
  const auto first = std::ranges::find(document.blocks, selected.front().block_id, &Block::id);
  const auto after_first = static_cast<std::size_t>(document.blocks.end() - first);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const scope::FrozenSelectionBlock& frozen = selected[i];
    const auto* replace = std::get_if<ReplaceBlock>(&operations[i]);
    if (replace == nullptr)
      return invalid_scope("a text-selection proposal may contain only ReplaceBlock operations");
    // The Block the selection check paired with this entry: the selection
    // runs on from the first Block carrying the first selected id.
    const Block* current = i < after_first ? &*(first + static_cast<std::ptrdiff_t>(i)) : nullptr;
    if (current == nullptr || current->id != frozen.block_id) {
      return refuse(DomainErrc::BlockNotFound, frozen.block_id);
    }
    const BlockContent& replacement = replace->replacement;
    if (replace->block_id != frozen.block_id || replace->expected_hash != frozen.content_hash ||
        replacement.kind != current->kind || !(replacement.properties == current->properties) ||
        replacement.original_markdown) {
      return invalid_scope(
          fmt::format("selection replacement for Block {} changes data outside its authorized source range",
                      frozen.block_id));
    }
    if (!replacement.markdown_source) {
      return invalid_scope(fmt::format("selection replacement for Block {} has no canonical Markdown source",
                                       frozen.block_id));
    }
    // require_frozen_selection made sure start <= end <= |S| on boundaries
    // for this Block; the guard keeps the comparison inside S regardless.
    const std::string_view source = scope::block_markdown_source(*current);
    if (frozen.start > frozen.end || frozen.end > source.size()) {
      return invalid_scope(fmt::format("the frozen text selection for Block {} is stale", frozen.block_id));
    }
    const std::string_view result = *replacement.markdown_source;
    const std::size_t start = frozen.start;
    const std::size_t suffix = source.size() - frozen.end;
    if (result.size() < start + suffix || result.substr(0, start) != source.substr(0, start) ||
        result.substr(result.size() - suffix) != source.substr(frozen.end)) {
      return invalid_scope(
          fmt::format("selection replacement for Block {} modifies Markdown outside the authorized range",
                      frozen.block_id));
    }
    if (!TRY(markdown_agrees(replacement, *replacement.markdown_source))) {
      return invalid_scope("a text-selection replacement's Markdown source and structured content disagree");
    }
  }
  return {};
}

// Under a fixed insert anchor: one chain of 1 to 16 inserts after the anchor,
// after an optional rename.
DomainResult<void> check_anchor(const Document& document, const TaskScope& scope,
                                const PatchOperations& operations) {
  const std::optional<std::string>& anchor = scope.write_scope.insert_after_block_id;
  if (!anchor) {
    if (scope.level == scope::ScopeLevel::Document) {
      return invalid_scope("a document task requires a fixed insert anchor");
    }
    return {};
  }
  if (scope.level == scope::ScopeLevel::Document && document.block(*anchor) == nullptr) {
    return invalid_scope("a document task insert anchor must still exist in the frozen document");
  }
  if (operations.empty()) return refuse(DomainErrc::InsertBlockOutOfScope);
  std::size_t first = 0;
  if (std::holds_alternative<RenameDocument>(operations.front())) {
    if (!scope.action_scope.allow_rename) return refuse(DomainErrc::RenameOutOfScope);
    first = 1;
  }
  const std::size_t inserts = operations.size() - first;
  if (inserts < 1 || inserts > kMaxAnchoredInserts) return refuse(DomainErrc::InsertBlockOutOfScope);
  const auto& frozen_blocks = scope.read_scope.frozen_blocks;
  const auto frozen = std::ranges::find(frozen_blocks, *anchor, &scope::FrozenBlock::block_id);
  if (frozen == frozen_blocks.end()) return invalid_scope("fixed insert anchor has no frozen Block snapshot");
  std::string_view after_id = *anchor;
  std::string_view after_hash = frozen->content_hash;
  for (std::size_t i = first; i < operations.size(); ++i) {
    const auto* insert = std::get_if<InsertBlock>(&operations[i]);
    if (insert == nullptr || !insert->after_block_id || !insert->expected_after_hash ||
        *insert->after_block_id != after_id || *insert->expected_after_hash != after_hash) {
      return refuse(DomainErrc::InsertBlockOutOfScope);
    }
    after_id = insert->block.id;
    after_hash = insert->block.content_hash;
  }
  return {};
}

// What each operation may do under the scope's write and action rights.
DomainResult<void> check_rights(const Document& document, const TaskScope& scope,
                                const PatchOperations& operations) {
  const std::vector<std::string>& writable = scope.write_scope.block_ids;
  const scope::ActionScope& actions = scope.action_scope;
  std::unordered_set<std::string_view> inserted;
  const auto require_anchor = [&](const std::optional<std::string>& after) -> DomainResult<void> {
    if (after && !inserted.contains(*after)) return require_write_block(writable, *after);
    return {};
  };
  for (const PatchOperation& operation : operations) {
    DomainResult<void> result = std::visit(
        [&](const auto& op) -> DomainResult<void> {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, ReplaceBlock>) {
            return require_write_block(writable, op.block_id);
          } else if constexpr (std::is_same_v<Op, InsertBlock>) {
            if (!scope.write_scope.allow_insert_adjacent) return refuse(DomainErrc::InsertBlockOutOfScope);
            if (op.after_block_id) {
              TRY(require_anchor(op.after_block_id));
            } else if (!document.blocks.empty() && !writable.empty()) {
              TRY(require_write_block(writable, document.blocks.front().id));
            }
            inserted.insert(op.block.id);
            return {};
          } else if constexpr (std::is_same_v<Op, DeleteBlock>) {
            TRY(require_write_block(writable, op.block_id));
            if (!actions.allow_delete) return refuse(DomainErrc::DeleteBlockOutOfScope);
            return {};
          } else if constexpr (std::is_same_v<Op, MoveBlock>) {
            TRY(require_write_block(writable, op.block_id));
            TRY(require_anchor(op.after_block_id));
            if (!actions.allow_move) return refuse(DomainErrc::MoveBlockOutOfScope);
            return {};
          } else if constexpr (std::is_same_v<Op, RenameDocument>) {
            if (!actions.allow_rename) return refuse(DomainErrc::RenameOutOfScope);
            return model::check_new_document_title(op.title);
          } else if constexpr (std::is_same_v<Op, SetDocumentFavorite>) {
            return refuse(DomainErrc::FavoriteOutOfScope);
          } else if constexpr (std::is_same_v<Op, SetDocumentStatus>) {
            const auto either = [&](DocumentStatus s) { return op.expected_status == s || op.status == s; };
            if (either(DocumentStatus::Deleted)) {
              if (!actions.allow_delete) return refuse(DomainErrc::DeleteDocumentOutOfScope);
            } else if (either(DocumentStatus::Archived) && !actions.allow_archive) {
              return refuse(DomainErrc::ArchiveDocumentOutOfScope);
            }
            return {};
          } else {
            static_assert(std::is_same_v<Op, MoveDocument>);
            if (!actions.allow_move) return refuse(DomainErrc::MoveDocumentOutOfScope);
            return {};
          }
        },
        operation);
    if (!result) return result;
  }
  return {};
}

DomainResult<std::vector<BlockDiff>> diff_of(const Document& before, const AppliedChange& applied) {
  std::map<std::string_view, const Block*> before_state;
  for (const Block& block : before.blocks) before_state.try_emplace(block.id, &block);
  std::vector<BlockDiff> diff;
  diff.reserve(applied.targeted_block_ids.size());
  for (const std::string& id : applied.targeted_block_ids) {
    const auto old_entry = before_state.find(id);
    const Block* old_block = old_entry == before_state.end() ? nullptr : old_entry->second;
    const Block* new_block = applied.document.block(id);
    if (old_block != nullptr && new_block != nullptr) {
      diff.push_back({id, old_block->content, new_block->content, old_block->kind, new_block->kind});
    } else if (new_block != nullptr) {
      diff.push_back({id, "", new_block->content, new_block->kind, new_block->kind});
    } else if (old_block != nullptr) {
      diff.push_back({id, old_block->content, "", old_block->kind, old_block->kind});
    } else {
      return refuse(DomainErrc::BlockNotFound, id);
    }
  }
  return diff;
}

}  // namespace

DomainResult<PatchPreview> preview_patch(const Document& document, const TaskScope& scope,
                                         const PatchOperations& operations, const UtcClock& clock) {
  const std::size_t limit =
      is_whole_document_rewrite(document, scope, operations) ? kMaxRewriteOperations : kMaxPatchOperations;
  if (operations.size() > limit) return std::unexpected(DomainError::too_many_patch_operations(limit));
  const Timestamp now = clock();
  if (scope.read_scope.frozen_at > now) return refuse(DomainErrc::ScopeNotFrozen);
  if (!contains(scope.write_scope.note_ids, document.id))
    return refuse(DomainErrc::DocumentOutOfScope, document.id);
  if (scope.selection_snapshot) TRY(check_selection(document, scope, operations, clock));
  TRY(check_anchor(document, scope, operations));
  TRY(check_rights(document, scope, operations));
  const std::size_t deletes = static_cast<std::size_t>(std::ranges::count_if(
      operations, [](const PatchOperation& op) { return std::holds_alternative<DeleteBlock>(op); }));
  if (5 * deletes > document.blocks.size() && !scope.action_scope.allow_large_delete) {
    return refuse(DomainErrc::LargeDeleteRequiresConfirmation);
  }
  AppliedChange applied = TRY(apply_operations(document, operations));
  applied.document.updated_at = now;
  std::vector<BlockDiff> diff = TRY(diff_of(document, applied));
  return PatchPreview{std::move(applied), std::move(diff)};
}

// --- JSON ---

void write_block_diff(json::JsonWriter& out, const BlockDiff& diff) {
  out.begin_object()
      .key("blockId")
      .string(diff.block_id)
      .key("before")
      .string(diff.before)
      .key("after")
      .string(diff.after)
      .key("beforeKind")
      .string(model::block_kind_name(diff.before_kind))
      .key("afterKind")
      .string(model::block_kind_name(diff.after_kind))
      .end_object();
}

std::string block_diff_json(const BlockDiff& diff) {
  json::JsonWriter w;
  write_block_diff(w, diff);
  return w.take();
}

namespace {
void write_block_diffs(json::JsonWriter& out, const std::vector<BlockDiff>& diffs) {
  out.begin_array();
  for (const BlockDiff& diff : diffs) write_block_diff(out, diff);
  out.end_array();
}
}  // namespace

std::string block_diffs_json(const std::vector<BlockDiff>& diffs) {
  json::JsonWriter w;
  write_block_diffs(w, diffs);
  return w.take();
}

json::JsonResult<BlockDiff> read_block_diff(const json::Node& node) {
  BlockDiff d;
  const json::FieldSpec fields[] = {
      {"blockId", true, json::store_into(d.block_id, json::read_string)},
      {"before", true, json::store_into(d.before, json::read_string)},
      {"after", true, json::store_into(d.after, json::read_string)},
      {"beforeKind", true, json::store_into(d.before_kind, model::read_block_kind)},
      {"afterKind", true, json::store_into(d.after_kind, model::read_block_kind)},
  };
  TRY(json::read_record(node, "struct BlockDiff", fields, std::size(fields)));
  return d;
}

json::JsonResult<std::vector<BlockDiff>> read_block_diffs(const json::Node& node) {
  return json::read_list(node, read_block_diff);
}

json::JsonResult<std::string> patch_proposal_json(const PatchProposal& proposal) {
  std::string scope_text;
  TRY(scope::write_compact(scope_text, proposal.task_scope));
  json::JsonWriter w;
  w.begin_object().key("id").string(proposal.id).key("documentId").string(proposal.document_id);
  w.key("taskScope").raw(scope_text);
  w.key("baseRevision").integer(proposal.base_revision);
  w.key("operations");
  write_patch_operations(w, proposal.operations);
  w.key("diff");
  write_block_diffs(w, proposal.diff);
  if (!proposal.cited_document_ids.empty()) {
    w.key("citedDocumentIds").begin_array();
    for (const std::string& id : proposal.cited_document_ids) w.string(id);
    w.end_array();
  }
  w.key("createdAt").string(proposal.created_at.to_rfc3339());
  w.end_object();
  return w.take();
}

json::JsonResult<PatchProposal> read_patch_proposal(const json::Node& node) {
  PatchProposal p;
  const auto read_ids = [](const json::Node& value) { return json::read_list(value, json::read_string); };
  const json::FieldSpec fields[] = {
      {"id", true, json::store_into(p.id, json::read_string)},
      {"documentId", true, json::store_into(p.document_id, json::read_string)},
      {"taskScope", true, json::store_into(p.task_scope, scope::read_task_scope)},
      {"baseRevision", true, json::store_into(p.base_revision, json::read_i64)},
      {"operations", true, json::store_into(p.operations, read_patch_operations)},
      {"diff", true, json::store_into(p.diff, read_block_diffs)},
      {"citedDocumentIds", false, json::store_into(p.cited_document_ids, read_ids)},
      {"createdAt", true, json::store_into(p.created_at, json::read_timestamp)},
  };
  TRY(json::read_record(node, "struct PatchProposal", fields, std::size(fields)));
  return p;
}

json::JsonResult<PatchProposal> parse_patch_proposal(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_patch_proposal(node);
}

}  // namespace orvo::core::patch
