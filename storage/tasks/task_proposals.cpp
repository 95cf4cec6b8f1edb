/*
 * Reads and writes task_proposals rows and checks a patch proposal against its task and the stored
 * documents. A row starts as pending and leaves that state through one targeted update or a bulk
 * update of the task's pending rows. Before a proposal is resolved, ensure_pending_proposal
 * rebuilds the record from its row and refuses it if row, JSON and task disagree.
 * validate_proposal_for_task is a separate path that neither the insert nor the status functions
 * call, so a caller that needs those checks has to run it itself.
 */
#include "storage/tasks/task_proposals.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/result.h"
#include "core/text/utf8.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_source_links.h"

namespace orvo::storage {
namespace {

using core::model::Document;
using core::patch::PatchOperations;
using core::patch::PatchProposal;
using core::task::AgentTask;
using core::task::TaskProposalRecord;
using core::task::TaskProposalStatus;

// Indexed by the numeric value of TaskProposalStatus, so the order must follow the enum.
// decode_proposal_status reads the same texts back through its own array in task_repository.cpp,
// so the two arrays must change together, along with the 'pending' literals in the SQL here.
constexpr std::array<std::string_view, 4> kProposalStatusTexts = {"pending", "accepted", "rejected",
                                                                  "superseded"};

StorageError proposal_invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

// The status is formatted into the SQL text while the time and task id are bound, so callers must
// pass a fixed word, as the two below do. The number of changed rows is not checked: a task with
// no pending proposal is a success, unlike in update_proposal_status.
StorageResult<void> resolve_all_pending(Database& db, std::string_view task_id, core::Timestamp now,
                                        std::string_view status) {
  Statement update = TRY(db.prepare(fmt::format(
      "UPDATE task_proposals SET status = '{}', resolved_at = ?1 WHERE task_id = ?2 AND status = 'pending'",
      status)));
  TRY(update.bind_all(format_timestamp(now), task_id));
  return update.run();
}

// Identity: a non-blank id, naming this task and carrying exactly its scope.
StorageResult<void> check_proposal_identity(const AgentTask& task, const PatchProposal& proposal) {
  // The task id is compared on its own because scope equality only shows that both scopes name the
  // same task, not that this is the id the task itself carries.
  if (core::text::is_blank(proposal.id) || proposal.task_scope.task_id != task.id ||
      proposal.task_scope != task.scope) {
    return std::unexpected(StorageError::proposal_task_mismatch(task.id, proposal.id));
  }
  // A task without a primary document fails here, whatever its level.
  if (!task.primary_document_id || *task.primary_document_id != proposal.document_id) {
    return std::unexpected(proposal_invalid("proposal document does not match the task primary document"));
  }
  return {};
}

// Only a workspace-level proposal cites documents: each once, each a read
// document the task does not write.
StorageResult<void> check_cited_documents(const AgentTask& task, const PatchProposal& proposal) {
  const auto& cited = proposal.cited_document_ids;
  if (cited.empty()) return {};
  const core::scope::TaskScope& s = task.scope;
  // At any other level this starts out false, so the loop stops at the first citation and the
  // error below is returned.
  bool valid = s.level == core::scope::ScopeLevel::Workspace;
  // The views point into the proposal's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const std::string& id : cited) {
    if (!valid) break;
    const bool read = std::ranges::find(s.read_scope.note_ids, id) != s.read_scope.note_ids.end();
    const bool written = std::ranges::find(s.write_scope.note_ids, id) != s.write_scope.note_ids.end();
    // insert().second is false for an id already seen, so citing "a" twice fails on the second
    // round. An id that is not readable, or is also written, fails before it reaches the set.
    valid = read && !written && seen.insert(id).second;
  }
  if (!valid) {
    return std::unexpected(
        proposal_invalid("proposal document citations must be unique frozen workspace sources"));
  }
  return {};
}

// Every existing block an operation names is in the document and frozen,
// except blocks inserted by earlier operations of the same proposal.
StorageResult<void> check_existing_blocks(const AgentTask& task, const Document& document,
                                          const PatchOperations& operations, const core::UtcClock& clock) {
  // The transparent comparator lets the set be searched with a string_view without building a
  // string for each lookup.
  std::set<std::string, std::less<>> inserted;
  for (const core::patch::PatchOperation& operation : operations) {
    for (std::string_view id : core::patch::existing_block_ids(operation)) {
      // A block created by this proposal is not in the stored document yet, so the search and the
      // frozen check below would both refuse it.
      if (inserted.contains(id)) continue;
      auto it = std::ranges::find(document.blocks, id, &core::model::Block::id);
      if (it == document.blocks.end()) {
        return std::unexpected(
            StorageError(core::DomainError::make(core::DomainErrc::BlockNotFound, std::string(id))));
      }
      // Being in the document is not enough: the task's scope must accept the block as it is now.
      TRY(task.scope.require_frozen_block(*it, clock));
    }
    // Recorded only after the operation's own ids were checked, so an operation can rely on blocks
    // from earlier inserts but not on its own. Inserting X and then editing X passes; the reverse
    // order ends in BlockNotFound, unless the document already has an X.
    if (const auto* insert = std::get_if<core::patch::InsertBlock>(&operation))
      inserted.insert(insert->block.id);
  }
  return {};
}

}  // namespace

std::string_view proposal_status_column(TaskProposalStatus status) {
  return kProposalStatusTexts[static_cast<std::size_t>(status)];
}

StorageResult<void> insert_proposal(Database& db, const AgentTask& task, const PatchProposal& proposal) {
  {
    // The search is by proposal id alone, so an id stored under another task also counts as taken.
    // The inner block ends this statement's lifetime before the insert is prepared.
    Statement exists = TRY(db.prepare("SELECT 1 FROM task_proposals WHERE proposal_id = ?1"));
    TRY(exists.bind_all(proposal.id));
    if (TRY(exists.step())) return std::unexpected(StorageError::already_exists("proposal", proposal.id));
  }
  const std::string json = TRY(from_json_result(core::patch::patch_proposal_json(proposal)));
  Statement insert = TRY(db.prepare(
      "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, proposal_json, status, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6)"));
  // Task id and attempt come from the task, the other values from the proposal. Nothing here
  // compares the two; check_proposal_identity does that.
  TRY(insert.bind_all(proposal.id, task.id, proposal.document_id, task.attempt, json,
                      format_timestamp(proposal.created_at)));
  return insert.run();
}

StorageResult<void> update_proposal_status(Database& db, std::string_view task_id,
                                           std::string_view proposal_id, TaskProposalStatus status,
                                           core::Timestamp resolved_at,
                                           std::optional<std::string_view> applied_change_id) {
  Statement update =
      TRY(db.prepare("UPDATE task_proposals SET status = ?1, resolved_at = ?2, applied_change_id = ?3 WHERE "
                     "proposal_id = ?4 "
                     "AND task_id = ?5 AND status = 'pending'"));
  TRY(update.bind_all(proposal_status_column(status), format_timestamp(resolved_at), applied_change_id,
                      proposal_id, task_id));
  TRY(update.run());
  // An UPDATE that matches no row still succeeds, so the change count is the only sign of it. An
  // unknown id, another task's proposal and one already resolved all end in the same NotFound. The
  // count must be read before another statement changes it.
  if (db.last_changes() != 1) {
    return std::unexpected(StorageError::not_found("pending proposal", std::string(proposal_id)));
  }
  return {};
}

StorageResult<void> supersede_pending_proposals(Database& db, std::string_view task_id, core::Timestamp now) {
  return resolve_all_pending(db, task_id, now, "superseded");
}

StorageResult<void> reject_pending_proposals(Database& db, std::string_view task_id, core::Timestamp now) {
  return resolve_all_pending(db, task_id, now, "rejected");
}

StorageResult<TaskProposalRecord> ensure_pending_proposal(Database& db, const AgentTask& task,
                                                          std::string_view proposal_id) {
  // An unset current_proposal_id compares unequal to any id, so a task without a current proposal
  // is refused here too.
  if (task.status != core::task::TaskStatus::AwaitingReview || task.current_proposal_id != proposal_id) {
    return std::unexpected(invalid_task_state(task, "resolve the named proposal"));
  }
  std::optional<StoredProposal> row = TRY(load_proposal(db, proposal_id));
  if (!row) return std::unexpected(StorageError::not_found("proposal", std::string(proposal_id)));
  TaskProposalRecord record;
  record.proposal = TRY(from_json_result(core::patch::parse_patch_proposal(row->proposal_json)));
  // This compares the row with its own JSON; whether the row belongs to the given task is tested
  // further down. A consistent row of task "t2" passes here and then fails as a mismatch when the
  // caller's task is "t1".
  if (record.proposal.id != proposal_id || record.proposal.task_scope.task_id != row->task_id) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("proposal {} has inconsistent persisted identity", proposal_id)));
  }
  record.task_attempt = row->task_attempt;
  record.status = TRY(decode_proposal_status(row->status));
  if (row->resolved_at) record.resolved_at = TRY(parse_timestamp(*row->resolved_at));
  // Only this member is moved out, since row->task_id is still read below.
  record.applied_change_id = std::move(row->applied_change_id);
  if (row->task_id != task.id) {
    return std::unexpected(StorageError::proposal_task_mismatch(task.id, std::string(proposal_id)));
  }
  // The task can still name this proposal although its row has left pending; the row decides.
  if (record.status != TaskProposalStatus::Pending) {
    return std::unexpected(invalid_task_state(task, "resolve a non-pending proposal"));
  }
  return record;
}

StorageResult<void> validate_document_insert_proposal(const AgentTask& task, const Document& document,
                                                      const PatchOperations& operations) {
  const core::scope::TaskScope& s = task.scope;
  if (s.level != core::scope::ScopeLevel::Document) return {};
  auto rest = std::span<const core::patch::PatchOperation>(operations);
  // front() on an empty span is undefined, so the empty case skips to the count check, which
  // refuses it.
  if (!rest.empty()) {
    if (const auto* rename = std::get_if<core::patch::RenameDocument>(&rest.front())) {
      const std::string_view trimmed = core::text::trim_unicode_whitespace(rename->title);
      // The new title is trimmed before it is compared with the current one, so a change of outer
      // whitespace alone is no rename: for the title "Notes", " Notes " is refused.
      if (!s.action_scope.allow_rename || rename->expected_title != document.title ||
          core::text::is_blank(rename->title) || trimmed == document.title) {
        return std::unexpected(
            proposal_invalid("document task title proposal must rename the frozen blank untitled document"));
      }
      rest = rest.subspan(1);
    }
  }
  // Counted after the optional rename is dropped: a rename with 16 inserts, 17 operations in all,
  // passes, while a rename alone fails. A second rename stays in the list and is refused in the
  // loop as not being an insert.
  if (rest.empty() || rest.size() > core::patch::kMaxAnchoredInserts) {
    return std::unexpected(
        proposal_invalid("document task proposal must contain 1 to 16 chained inserted Blocks"));
  }
  const auto& anchor = s.write_scope.insert_after_block_id;
  if (!anchor) {
    return std::unexpected(
        proposal_invalid("document insert task requires an explicit frozen insertion anchor"));
  }
  auto link = std::ranges::find(document.blocks, *anchor, &core::model::Block::id);
  if (link == document.blocks.end()) {
    return std::unexpected(proposal_invalid("document insert task anchor must be a current document Block"));
  }
  // The chain starts from the anchor's hash as stored now, so an insert written against older text
  // of the anchor does not match.
  std::string link_id = link->id;
  std::string link_hash = link->content_hash;
  for (const core::patch::PatchOperation& operation : rest) {
    const auto* insert = std::get_if<core::patch::InsertBlock>(&operation);
    if (!insert) {
      return std::unexpected(
          proposal_invalid("document task proposal must contain only chained inserted Blocks"));
    }
    // With anchor A, the first insert X must name A and A's hash, and the next must name X and the
    // content hash X carries. Two inserts that both name A fail at the second.
    if (insert->after_block_id != link_id || insert->expected_after_hash != link_hash) {
      return std::unexpected(
          proposal_invalid("document task proposal must form one chain after the frozen insertion anchor"));
    }
    link_id = insert->block.id;
    link_hash = insert->block.content_hash;
  }
  return {};
}

StorageResult<Document> validate_proposal_for_task(Database& db, const AgentTask& task,
                                                   const PatchProposal& proposal,
                                                   const core::UtcClock& clock) {
  TRY(check_proposal_identity(task, proposal));
  TRY(check_cited_documents(task, proposal));
  TRY(validate_task_source_links(db, task));
  std::vector<Document> documents = TRY(load_scope_documents(db, task, clock));
  auto target = std::ranges::find(documents, proposal.document_id, &Document::id);
  if (target == documents.end()) {
    return std::unexpected(StorageError::not_found("document", proposal.document_id));
  }
  // Compared before the scope documents are validated, so a stale proposal is reported as a
  // revision conflict carrying both revisions.
  if (target->revision != proposal.base_revision) {
    return std::unexpected(
        StorageError::revision_conflict(proposal.document_id, proposal.base_revision, target->revision));
  }
  TRY(validate_loaded_scope_documents(db, task, documents, clock));
  // Moved out only now, because the validation above still reads the whole vector, this document
  // included.
  Document document = std::move(*target);
  TRY(validate_document_insert_proposal(task, document, proposal.operations));
  TRY(check_existing_blocks(task, document, proposal.operations, clock));
  const core::patch::PatchPreview preview =
      TRY(core::patch::preview_patch(document, task.scope, proposal.operations, clock));
  // The diff is computed again from the operations on the current document, so a proposal cannot
  // show a change other than the one its operations make. The preview serves only this comparison;
  // the document returned is the unpatched one.
  if (preview.diff != proposal.diff) {
    return std::unexpected(proposal_invalid("proposal Diff does not match its canonical Patch preview"));
  }
  return document;
}

}  // namespace orvo::storage
