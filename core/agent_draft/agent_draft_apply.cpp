// Building a draft from the frozen document, applying a patch to it and
// deriving the proposal's operations.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/agent_draft/agent_draft.h"
#include "core/agent_draft/agent_draft_internal.h"
#include "core/model/document.h"
#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"

namespace orvo::core::agent_draft {
namespace {

using E = DocumentAgentDraftError;
using scope::TaskScope;

// The lists one patch builds up on the working copy.
struct PatchRecord {
  // Kept in the order requested; each entry expects the hash its Block had just before that step.
  patch::PatchOperations forward;
  // Filled in the same order as forward; apply_patch reverses it once the last operation has
  // succeeded.
  patch::PatchOperations inverse;
  std::vector<std::string> created;
  std::unordered_set<std::string> replaced;
};

// Changes the caller's working copy directly. The anchor is looked up as earlier operations of the
// same patch left it, so an anchor they replaced must be named with its new hash.
DraftResult<void> apply_insert(std::vector<DocumentAgentDraftBlock>& blocks, const DraftInsertBlock& insert,
                               PatchRecord& record) {
  if (!insert.content.validate()) return draft_fail(E::InvalidDraftPatch);
  const auto anchor = std::ranges::find_if(
      blocks, [&](const DocumentAgentDraftBlock& b) { return b.block.id == insert.after_block_id; });
  if (anchor == blocks.end()) return draft_fail(E::ObjectNotInScope);
  if (anchor->block.content_hash != insert.expected_after_hash) return draft_fail(E::StaleDraftHash);
  auto created = model::Block::create(insert.content);
  if (!created) return draft_fail(E::InvalidDraftPatch);
  record.created.push_back(created->id);
  record.forward.emplace_back(
      patch::InsertBlock{insert.after_block_id, insert.expected_after_hash, *created});
  // The undo names the created Block by id and hash, both read before the Block is moved into the
  // list.
  record.inverse.emplace_back(patch::DeleteBlock{created->id, created->content_hash});
  // Comes last because inserting into the vector invalidates the anchor iterator.
  blocks.insert(anchor + 1, DocumentAgentDraftBlock{*std::move(created), InsertedOrigin{}});
  return {};
}

DraftResult<void> apply_replace(std::vector<DocumentAgentDraftBlock>& blocks,
                                const DraftReplaceBlock& replace, PatchRecord& record) {
  // A Block may be replaced once per patch; a second replacement of the same id fails the whole
  // patch.
  if (!record.replaced.insert(replace.block_id).second) return draft_fail(E::InvalidDraftPatch);
  if (!replace.content.validate()) return draft_fail(E::InvalidDraftPatch);
  DocumentAgentDraftBlock* target = find_draft_block(blocks, replace.block_id);
  if (target == nullptr) return draft_fail(E::ObjectNotInScope);
  if (target->block.content_hash != replace.expected_hash) return draft_fail(E::StaleDraftHash);
  auto rebuilt = model::Block::with_id(replace.block_id, replace.content);
  if (!rebuilt) return draft_fail(E::InvalidDraftPatch);
  // One replacement that changes nothing refuses the whole patch, even if its other operations
  // would change something.
  if (rebuilt->content_hash == target->block.content_hash) return draft_fail(E::NoDraftChanges);
  if (target->block.version == std::numeric_limits<std::int64_t>::max())
    return draft_fail(E::InvalidDraftPatch);
  rebuilt->version = target->block.version + 1;
  record.forward.emplace_back(
      patch::ReplaceBlock{replace.block_id, target->block.content_hash, replace.content});
  // Built before the target is overwritten, while its old content is still there. For a change
  // from hash h1 to h2, the forward operation expects h1, and the inverse expects h2 and carries
  // the old content.
  record.inverse.emplace_back(
      patch::ReplaceBlock{replace.block_id, rebuilt->content_hash, target->block.as_content()});
  target->block = *std::move(rebuilt);
  return {};
}

}  // namespace

DraftResult<DocumentAgentDraft> DocumentAgentDraft::from_frozen_document(const TaskScope& scope,
                                                                         const model::Document& document,
                                                                         std::uint64_t byte_limit,
                                                                         const UtcClock& clock) {
  TRY(validate_document_agent_scope(scope, clock));
  if (!scope.require_frozen_document(document, clock)) return draft_fail(E::ObjectNotInScope);
  const std::unordered_set<std::string_view> readable(scope.read_scope.block_ids.begin(),
                                                      scope.read_scope.block_ids.end());
  DocumentAgentDraft draft;
  draft.document_id = document.id;
  draft.base_revision = document.revision;
  for (const model::Block& block : document.blocks) {
    if (!readable.contains(block.id)) continue;
    if (!scope.require_frozen_block(block, clock)) return draft_fail(E::ObjectNotInScope);
    // The order is the list's size before the push, so it counts readable Blocks only: of A, B, C
    // with B unreadable, A gets 0 and C gets 1.
    draft.blocks.push_back({block, ExistingOrigin{block.content_hash, draft.blocks.size()}});
  }
  // Every writable Block must also have been readable; an empty write scope passes.
  const bool writable_present = std::ranges::all_of(scope.write_scope.block_ids, [&](const std::string& id) {
    return find_draft_block(draft.blocks, id) != nullptr;
  });
  if (draft.blocks.empty() || !writable_present) return draft_fail(E::ObjectNotInScope);
  TRY(draft.validate(scope, byte_limit, clock));
  return draft;
}

DraftResult<DocumentAgentDraftApplyOutcome> DocumentAgentDraft::apply_patch(
    const TaskScope& scope, std::string_view tool_call_id, std::string_view argument_hash,
    const DocumentAgentDraftPatch& patch, std::uint64_t byte_limit, const UtcClock& clock) {
  TRY(validate(scope, byte_limit, clock));
  if (!valid_tool_call_id(tool_call_id) || !scope::is_digest_of_either_case(argument_hash)) {
    return draft_fail(E::InvalidDraftPatch);
  }
  // Looked up before the revision check, since a repeated call still carries the revision it first
  // read. A call applied at revision 0 produced revision 1; sent again with 0, it gets its
  // journaled outcome instead of StaleDraftRevision.
  for (const DocumentAgentDraftJournalEntry& entry : journal) {
    if (entry.tool_call_id != tool_call_id) continue;
    if (entry.argument_hash != argument_hash) return draft_fail(E::ToolIdempotencyConflict);
    return DocumentAgentDraftApplyOutcome{entry.output_hash, entry.created_block_ids, entry.output_revision,
                                          true};
  }
  if (patch.draft_revision != revision) return draft_fail(E::StaleDraftRevision);
  const auto insertions = std::ranges::count_if(patch.operations, [](const auto& operation) {
    return std::holds_alternative<DraftInsertBlock>(operation);
  });
  // A patch may insert at most one Block, and a journal already holding 16 entries takes no
  // further patch.
  if (patch.operations.empty() || patch.operations.size() > kMaxDraftPatchOperations ||
      journal.size() >= kMaxDraftJournalEntries || insertions > 1) {
    return draft_fail(E::DraftOperationLimitExceeded);
  }
  TRY(authorize_patch(blocks, scope, patch.operations));

  // All changes go to a copy, so any failure below leaves this draft untouched.
  DocumentAgentDraft copy = *this;
  const std::string input_hash = copy.content_hash();
  PatchRecord record;
  for (const DocumentAgentDraftOperation& operation : patch.operations) {
    if (const auto* insert = std::get_if<DraftInsertBlock>(&operation)) {
      TRY(apply_insert(copy.blocks, *insert, record));
    } else {
      TRY(apply_replace(copy.blocks, std::get<DraftReplaceBlock>(operation), record));
    }
  }
  if (copy.revision == std::numeric_limits<std::uint64_t>::max()) return draft_fail(E::InvalidDraftPatch);
  const std::uint64_t input_revision = copy.revision;
  // The content hash covers the revision, so the revision must advance before the output hash is
  // taken.
  copy.revision += 1;
  std::string output_hash = copy.content_hash();
  // Undoing runs last change first: replacing A and then inserting X records "restore A, delete
  // X", which becomes "delete X, restore A".
  std::ranges::reverse(record.inverse);
  copy.journal.push_back(DocumentAgentDraftJournalEntry{
      .tool_call_id = std::string(tool_call_id),
      .argument_hash = std::string(argument_hash),
      .input_revision = input_revision,
      .output_revision = copy.revision,
      .input_hash = input_hash,
      .output_hash = output_hash,
      .forward_operations = std::move(record.forward),
      .inverse_operations = std::move(record.inverse),
      .created_block_ids = record.created,
  });
  // The operations are discarded; the call is made for its refusals, so a patch that would leave
  // the draft without a valid proposal is never stored.
  TRY(copy.proposal_operations(scope, clock));
  // Adds the byte limit, which now also counts the new journal entry.
  TRY(copy.validate(scope, byte_limit, clock));
  *this = std::move(copy);
  // The revision is read after the move, so it is the new one.
  return DocumentAgentDraftApplyOutcome{std::move(output_hash), std::move(record.created), revision, false};
}

DraftResult<patch::PatchOperations> DocumentAgentDraft::proposal_operations(const TaskScope& scope,
                                                                            const UtcClock& clock) const {
  TRY(validate_integrity(scope, clock));
  // Every inserted Block needs a predecessor as its anchor; this also keeps the index i - 1 below
  // in range.
  if (!blocks.empty() && blocks.front().is_inserted()) return draft_fail(E::InvalidDraftPatch);
  patch::PatchOperations operations;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DocumentAgentDraftBlock& entry = blocks[i];
    if (entry.is_inserted()) {
      const model::Block& before = blocks[i - 1].block;
      // The anchor's current hash is used because earlier operations have already been applied by
      // then. If A went from h1 to h2 and X follows it, the list is "replace A expecting h1,
      // insert X after A expecting h2". A run of inserted Blocks chains in the same way, each
      // anchored on the one before.
      operations.emplace_back(patch::InsertBlock{before.id, before.content_hash, entry.block});
    } else if (const auto& existing = std::get<ExistingOrigin>(entry.origin);
               entry.block.content_hash != existing.base_hash) {
      // Compares with the frozen hash, not the journal, so several replacements of one Block
      // collapse into one, and a Block changed back to its frozen content yields none.
      operations.emplace_back(
          patch::ReplaceBlock{entry.block.id, existing.base_hash, entry.block.as_content()});
    }
  }
  if (operations.size() > kMaxDraftProposalOperations) return draft_fail(E::DraftOperationLimitExceeded);
  // In this mode the proposal may only add Blocks, so a single replacement refuses it.
  if (scope.document_write_mode == scope::DocumentWriteMode::InsertAfterAnchor &&
      std::ranges::any_of(operations, [](const patch::PatchOperation& operation) {
        return !std::holds_alternative<patch::InsertBlock>(operation);
      })) {
    return draft_fail(E::ObjectNotInScope);
  }
  return operations;
}

}  // namespace orvo::core::agent_draft
