/*
 * Loads the documents a task reads, refuses the task when they no longer match its frozen scope,
 * and checks that the scope has the shape its kind of task requires. The two execution validators
 * take documents that are already loaded and do not compare them with the snapshots, so they
 * depend on load_and_revalidate_scope_documents having passed. The workspace validator ends in
 * validate_workspace_source_documents, which checks integrity and size. No state is kept between
 * calls, and each refusal returns at once, so the order of the checks decides which error the
 * caller sees.
 */
#include "desktop/task_runtime/scope_documents.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string>

#include "core/scope/scope_rules.h"
#include "core/text/utf8.h"
#include "core/time/utc_clock.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::Document;
using core::scope::ScopeLevel;
using core::scope::TaskScope;

CommandError stale_scope() { return CommandError::make(texts::kStaleTaskScopeCode, texts::kStaleTaskScope); }
CommandError stale_selection() {
  return CommandError::make(texts::kStaleTaskSelectionCode, texts::kStaleTaskSelection);
}
CommandError scope_refusal(std::string_view message) {
  return CommandError::make(texts::kInvalidTaskScopeCode, message);
}

// Picks the load by scope level: a document scope uses the bounded read, a workspace scope is
// loaded by task id instead of by note ids, and the other two levels read note by note. Comparing
// the result with the snapshots is left to the caller.
CommandResult<std::vector<Document>> load_scope_documents(storage::ProfileStore& store,
                                                          const core::task::AgentTask& task) {
  const TaskScope& scope = task.scope;
  switch (scope.level) {
    case ScopeLevel::Document: {
      auto loaded =
          TRY(store.tasks().load_bounded_workspace_documents(task.workspace_id, scope.read_scope.note_ids));
      // An empty value here means the document is over the limit. A store failure has already been
      // returned by TRY.
      if (!loaded) {
        return std::unexpected(CommandError::make(
            texts::kDocumentContextTooLargeCode,
            fmt::format(fmt::runtime(texts::kDocumentOverAgentLimit), kWorkspaceMaxSourceBlocks)));
      }
      return *std::move(loaded);
    }
    case ScopeLevel::Workspace: return store.tasks().load_workspace_task_documents(task.id);
    case ScopeLevel::Blocks:
    case ScopeLevel::Collection: break;
  }
  std::vector<Document> documents;
  // The result follows the order of note_ids, and the first document that cannot be read ends the
  // whole load with its error.
  for (const std::string& id : scope.read_scope.note_ids) documents.push_back(TRY(store.get_document(id)));
  return documents;
}

// Compares position by position, so order counts: ids [a, b] against records [b, a] is false. The
// size check must come first, because the loop indexes records with the positions of ids.
template <class T>
bool same_ids(const std::vector<std::string>& ids, const std::vector<T>& records, auto id_of) {
  if (ids.size() != records.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != id_of(records[i])) return false;
  }
  return true;
}

CommandError invalid_workspace_task(std::string_view message) {
  return CommandError::make(texts::kInvalidWorkspaceTaskCode, message);
}

// False when the sum would not fit.
bool add_to_total(std::size_t& total, std::size_t amount) {
  // Subtracting from the maximum keeps the check itself from wrapping. With total at max - 2 and
  // amount 3, 3 > 2 refuses and leaves total as it was.
  if (amount > std::numeric_limits<std::size_t>::max() - total) return false;
  total += amount;
  return true;
}

}  // namespace

// Works in three steps: the snapshot on its own, then every loaded document against it, then every
// block id of the read scope.
CommandResult<std::vector<Document>> load_and_revalidate_scope_documents(storage::ProfileStore& store,
                                                                         const core::task::AgentTask& task) {
  const TaskScope& scope = task.scope;
  const bool selection = scope.selection_snapshot.has_value();
  // The snapshot is checked against the store's clock before anything is loaded, so a scope that
  // fails on its own costs no document read.
  if (!scope.validate_task_snapshot(store.clock()())) {
    return std::unexpected(selection ? stale_selection() : stale_scope());
  }
  std::vector<Document> documents = TRY(load_scope_documents(store, task));
  for (const Document& document : documents) {
    // A selection task is held to its frozen selection, any other task to the frozen document.
    if (selection ? !scope.require_frozen_selection(document) : !scope.require_frozen_document(document)) {
      return std::unexpected(selection ? stale_selection() : stale_scope());
    }
  }
  // A block id does not say which document holds it, so the documents are searched in load order
  // until one has it. The pointer stays valid because the vector is not changed during the loop.
  for (const std::string& block_id : scope.read_scope.block_ids) {
    const Block* found = nullptr;
    for (const Document& document : documents) {
      if ((found = document.block(block_id)) != nullptr) break;
    }
    if (found == nullptr) {
      // A vanished block shares the stale scope code, but its message names the block id.
      return std::unexpected(CommandError::make(
          texts::kStaleTaskScopeCode, fmt::format(fmt::runtime(texts::kReadBlockMissing), block_id)));
    }
    if (!scope.require_frozen_block(*found)) return std::unexpected(stale_scope());
  }
  return documents;
}

// The first checks give the missing parts their own messages and make the later dereferences of
// the document id, the anchor and documents.front() valid. Every other breach falls under one
// contract message.
CommandResult<void> validate_document_execution_scope(const core::task::AgentTask& task,
                                                      std::span<const Document> documents) {
  const TaskScope& scope = task.scope;
  if (!task.primary_document_id) return std::unexpected(scope_refusal(texts::kDocumentTaskWithoutDocument));
  if (documents.size() != 1) return std::unexpected(scope_refusal(texts::kDocumentTaskOneDocument));
  const auto& anchor_id = scope.write_scope.insert_after_block_id;
  if (!anchor_id) return std::unexpected(scope_refusal(texts::kDocumentTaskWithoutAnchor));
  const Document& document = documents.front();
  if (document.block(*anchor_id) == nullptr)
    return std::unexpected(scope_refusal(texts::kDocumentTaskAnchorMissing));
  const auto block_id_of = [](const core::scope::FrozenBlock& frozen) -> std::string_view {
    return frozen.block_id;
  };
  // Collected in document order, because the read scope must list the blocks in that same order.
  std::vector<std::string> document_block_ids;
  for (const Block& block : document.blocks) document_block_ids.push_back(block.id);
  const auto& write = scope.write_scope;
  const auto& actions = scope.action_scope;
  const auto& discovery = scope.discovery_scope;
  // The read side must equal the whole document: one note id, all block ids, and a frozen block
  // for each. The write side names only the anchor block and allows only insertion beside it.
  // Discovery must be empty, and a rename is accepted only while should_agent_title_document still
  // holds.
  const bool holds =
      document.id == *task.primary_document_id && document.workspace_id == task.workspace_id &&
      document.status == core::model::DocumentStatus::Active &&
      scope.read_scope.note_ids == std::vector<std::string>{document.id} &&
      scope.read_scope.block_ids == document_block_ids &&
      same_ids(document_block_ids, scope.read_scope.frozen_blocks, block_id_of) &&
      write.note_ids == std::vector<std::string>{document.id} &&
      write.block_ids == std::vector<std::string>{*anchor_id} && !write.allow_create_draft &&
      write.allow_insert_adjacent && discovery.collection_ids.empty() && !discovery.query &&
      !discovery.max_results && (!actions.allow_rename || should_agent_title_document(document)) &&
      !actions.allow_move && !actions.allow_archive && !actions.allow_delete && !actions.allow_large_delete;
  if (!holds) return std::unexpected(scope_refusal(texts::kDocumentTaskContract));
  return {};
}

// Finds the output document among the loaded ones, checks the write contract on it, proves that
// the loaded blocks and the read scope are the same set, and then hands the remaining documents to
// the source checks.
CommandResult<void> validate_workspace_execution_scope(const core::task::AgentTask& task,
                                                       std::span<const Document> documents) {
  const TaskScope& scope = task.scope;
  // Only a scope that carries a discovery audit has its discovery validated here and its
  // collection ids compared with the workspace id below.
  const bool audited = scope.has_workspace_discovery_audit();
  if (audited && !scope.validate_workspace_discovery()) return std::unexpected(invalid_task_scope());
  if (!task.primary_document_id) return std::unexpected(scope_refusal(texts::kWorkspaceTaskWithoutOutput));
  const Document* output = nullptr;
  for (const Document& document : documents) {
    if (document.id == *task.primary_document_id) {
      output = &document;
      break;
    }
  }
  if (output == nullptr) return std::unexpected(scope_refusal(texts::kWorkspaceOutputUnreadable));
  // Reported apart from the contract, which also needs a first block to compare with the write
  // scope.
  if (output->blocks.empty()) return std::unexpected(scope_refusal(texts::kWorkspaceOutputWithoutBlock));
  const auto& write = scope.write_scope;
  const auto& actions = scope.action_scope;
  const bool holds =
      output->blocks.size() == 1 &&
      (!audited || scope.discovery_scope.collection_ids == std::vector<std::string>{task.workspace_id}) &&
      write.note_ids == std::vector<std::string>{output->id} &&
      write.block_ids == std::vector<std::string>{output->blocks.front().id} && !write.allow_create_draft &&
      !write.allow_insert_adjacent && !write.insert_after_block_id && !actions.allow_rename &&
      !actions.allow_move && !actions.allow_archive && !actions.allow_delete && !actions.allow_large_delete &&
      scope.read_scope.mode == core::scope::ReadMode::FullCoverage;
  if (!holds) return std::unexpected(scope_refusal(texts::kWorkspaceTaskContract));
  // The views borrow from the task's scope, which outlives the set. Repeated ids collapse into one
  // entry.
  const std::set<std::string_view> read_blocks(scope.read_scope.block_ids.begin(),
                                               scope.read_scope.block_ids.end());
  std::size_t loaded_blocks = 0;
  for (const Document& document : documents) {
    loaded_blocks += document.blocks.size();
    for (const Block& block : document.blocks) {
      if (!read_blocks.contains(block.id))
        return std::unexpected(scope_refusal(texts::kWorkspaceTaskFrozenWhole));
    }
  }
  // The loop proves that each loaded block was frozen, and the count catches the reverse. With
  // read ids {a, b, c} and only a and b loaded, the loop passes but 2 != 3 refuses.
  if (loaded_blocks != read_blocks.size())
    return std::unexpected(scope_refusal(texts::kWorkspaceTaskFrozenWhole));
  // The output document is left out, so it does not count towards the source limits. A task whose
  // only document is its output ends up with no sources and is refused for its document count.
  std::vector<Document> sources;
  for (const Document& document : documents) {
    if (document.id != output->id) sources.push_back(document);
  }
  return validate_workspace_source_documents(task.workspace_id, sources);
}

// Returns a copy, so the block stays usable after the output document is gone.
CommandResult<Block> find_write_block(const Document& output, std::string_view block_id) {
  const Block* block = output.block(block_id);
  if (block == nullptr)
    return std::unexpected(CommandError::make(texts::kBlockNotFoundCode, texts::kBlockNotFound));
  return *block;
}

std::vector<core::quick_task::AgentDocumentContext> other_document_contexts(
    std::span<const Document> documents, std::string_view output_document_id) {
  std::vector<core::quick_task::AgentDocumentContext> contexts;
  for (const Document& document : documents) {
    if (document.id != output_document_id)
      contexts.push_back(core::quick_task::AgentDocumentContext::from_document(document));
  }
  return contexts;
}

// The single-block test comes before front(), so a document without blocks is false and never
// reaches it.
bool should_agent_title_document(const Document& document) {
  return document.title == texts::kUntitledDocumentTitle && document.blocks.size() == 1 &&
         document.blocks.front().kind == core::model::BlockKind::Paragraph &&
         core::text::is_blank(core::scope::block_markdown_source(document.blocks.front()));
}

CommandError workspace_context_too_large() {
  return CommandError::make(texts::kWorkspaceContextTooLargeCode,
                            fmt::format(fmt::runtime(texts::kWorkspaceSourcesOverLimit),
                                        kWorkspaceMaxSourceBlocks, kWorkspaceMaxSourceCharacters));
}

// Document count first, then each document's membership and blocks, and the size limits last.
// Sizes are only summed inside the loop, so a damaged block in the last document is reported even
// when the earlier ones already exceed a limit.
CommandResult<void> validate_workspace_source_documents(std::string_view workspace_id,
                                                        std::span<const Document> documents) {
  // Both ends are closed here: 0 and 17 documents are refused, 1 and 16 pass.
  if (documents.empty() || documents.size() > kWorkspaceMaxSourceDocuments) {
    return std::unexpected(CommandError::make(
        texts::kWorkspaceContextTooLargeCode,
        fmt::format(fmt::runtime(texts::kWorkspaceDocumentCount), kWorkspaceMaxSourceDocuments)));
  }
  std::size_t blocks = 0;
  std::size_t characters = 0;
  std::set<std::string_view> seen;
  for (const Document& document : documents) {
    // The insert runs only for an active document of this workspace, and its result is false when
    // the id was seen before, so a duplicate gets the same refusal.
    if (document.workspace_id != workspace_id || document.status != core::model::DocumentStatus::Active ||
        !seen.insert(document.id).second) {
      return std::unexpected(invalid_workspace_task(texts::kWorkspaceSourceNotUsable));
    }
    // Titles count towards the character total, in code points and not bytes: the five characters
    // of 未命名文档 add 5, not 15.
    if (!add_to_total(blocks, document.blocks.size()) ||
        !add_to_total(characters, core::text::count_code_points(document.title))) {
      return std::unexpected(workspace_context_too_large());
    }
    for (const core::model::Block& block : document.blocks) {
      const core::model::BlockContent content = block.as_content();
      if (!content.validate())
        return std::unexpected(invalid_workspace_task(texts::kWorkspaceSourceUnreadable));
      // The hash is computed again from the content and compared with the stored one, so content
      // changed without its hash is refused.
      if (block.version <= 0 || content.content_hash() != block.content_hash) {
        return std::unexpected(invalid_workspace_task(texts::kWorkspaceSourceDamaged));
      }
      if (!add_to_total(characters, core::text::count_code_points(block.content))) {
        return std::unexpected(workspace_context_too_large());
      }
    }
  }
  // The limits are inclusive: 512 blocks pass and 513 do not.
  if (blocks > kWorkspaceMaxSourceBlocks || characters > kWorkspaceMaxSourceCharacters) {
    return std::unexpected(workspace_context_too_large());
  }
  return {};
}

}  // namespace orvo::desktop::task_runtime
