// Proposals, the workspace receipt and the assembly of a task's detail.

#include <fmt/format.h>

#include <algorithm>

#include "core/result.h"
#include "core/tasks/document_answer.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_source_links.h"

namespace orvo::storage {
namespace {

using core::task::TaskProposalRecord;

// Turns stored task rows back into the detail that the store's operations return. load_task_detail
// gathers the task, messages, proposals, sources and citations through one connection, then
// derives the workspace receipt from what it has just loaded. Proposals can be read in two forms:
// decoded records for a task's whole list, or one raw row looked up by its id. The receipt is
// computed on each read, so it follows the present scope, proposals and citations. Any stored
// value that can't be decoded fails the whole load instead of being left out.
void add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::ranges::find(list, id) == list.end()) list.push_back(id);
}

}  // namespace

StorageResult<std::vector<TaskProposalRecord>> load_proposals(Database& db, std::string_view task_id) {
  struct Row {
    std::string proposal_id;
    std::int64_t attempt;
    std::string json;
    std::string status;
    std::optional<std::string> resolved_at;
    std::optional<std::string> applied_change_id;
  };
  // Rows are first copied out as plain values and the query is closed by its block. Decoding
  // follows in a second pass, with no statement open.
  std::vector<Row> rows;
  {
    // Oldest attempt first. The proposal id settles the order within an attempt, so repeated loads
    // give the same list.
    Statement query =
        TRY(db.prepare("SELECT proposal_id, task_attempt, proposal_json, status, resolved_at, "
                       "applied_change_id FROM task_proposals "
                       "WHERE task_id = ?1 ORDER BY task_attempt, proposal_id"));
    TRY(query.bind_all(task_id));
    while (TRY(query.step())) {
      rows.push_back({TRY(query.column_text(0)), TRY(query.column_int64(1)), TRY(query.column_text(2)),
                      TRY(query.column_text(3)), TRY(query.column_optional_text(4)),
                      TRY(query.column_optional_text(5))});
    }
  }
  std::vector<TaskProposalRecord> proposals;
  proposals.reserve(rows.size());
  for (Row& row : rows) {
    TaskProposalRecord record;
    record.proposal = TRY(from_json_result(core::patch::parse_patch_proposal(row.json)));
    // The id and task id are held both in the columns and inside the JSON. If the two disagree,
    // the row can't be trusted to belong to this task, and the load fails with the proposal's id.
    if (record.proposal.id != row.proposal_id || record.proposal.task_scope.task_id != task_id) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("proposal {} has inconsistent persisted identity", row.proposal_id)));
    }
    record.task_attempt = row.attempt;
    record.status = TRY(decode_proposal_status(row.status));
    if (row.resolved_at) record.resolved_at = TRY(parse_timestamp(*row.resolved_at));
    record.applied_change_id = std::move(row.applied_change_id);
    proposals.push_back(std::move(record));
  }
  return proposals;
}

// Returns the row as stored, with the JSON, status and time still as text and no identity check.
// An unknown id gives an empty optional, not an error.
StorageResult<std::optional<StoredProposal>> load_proposal(Database& db, std::string_view proposal_id) {
  Statement query =
      TRY(db.prepare("SELECT task_id, task_attempt, proposal_json, status, resolved_at, applied_change_id "
                     "FROM task_proposals "
                     "WHERE proposal_id = ?1"));
  TRY(query.bind_all(proposal_id));
  if (!TRY(query.step())) return std::optional<StoredProposal>();
  StoredProposal p;
  p.task_id = TRY(query.column_text(0));
  p.task_attempt = TRY(query.column_int64(1));
  p.proposal_json = TRY(query.column_text(2));
  p.status = TRY(query.column_text(3));
  p.resolved_at = TRY(query.column_optional_text(4));
  p.applied_change_id = TRY(query.column_optional_text(5));
  return std::optional<StoredProposal>(std::move(p));
}

// Sums up what a workspace-level task searched, read, cited and created. Tasks at any other scope
// level have no receipt.
std::optional<core::task::WorkspaceTaskReceipt> workspace_task_receipt(
    const core::task::AgentTask& task, std::span<const TaskProposalRecord> proposals,
    std::span<const core::source::SourceCitation> citations) {
  const core::scope::TaskScope& s = task.scope;
  if (s.level != core::scope::ScopeLevel::Workspace) return std::nullopt;
  core::task::WorkspaceTaskReceipt r;
  r.searched_collection_ids = s.discovery_scope.collection_ids;
  // The main query comes first and the additional ones follow in their own order. Without a main
  // query the list begins with the additional ones.
  if (s.discovery_scope.query) r.searched_queries.push_back(*s.discovery_scope.query);
  r.searched_queries.insert(r.searched_queries.end(), s.discovery_scope.additional_queries.begin(),
                            s.discovery_scope.additional_queries.end());
  r.candidate_document_ids = s.discovery_scope.candidate_note_ids;
  // Notes in the write scope are reported as created below, so they are left out of the read list.
  // With read notes a, b, c and write note c, the receipt shows a and b as read and c as created.
  for (const std::string& id : s.read_scope.note_ids) {
    if (std::ranges::find(s.write_scope.note_ids, id) == s.write_scope.note_ids.end())
      r.read_document_ids.push_back(id);
  }
  // Several proposals may cite the same document. Citations of a, b and then b, c give a, b, c, in
  // order of first appearance.
  for (const TaskProposalRecord& p : proposals) {
    for (const std::string& id : p.proposal.cited_document_ids) add_once(r.cited_document_ids, id);
  }
  for (const core::source::SourceCitation& c : citations) add_once(r.cited_source_file_ids, c.source_file_id);
  r.created_document_ids = s.write_scope.note_ids;
  return r;
}

// Runs on the caller's connection, so inside a write transaction it sees that transaction's own
// changes. Operations therefore call it after their last write.
StorageResult<core::task::AgentTaskDetail> load_task_detail(Database& db, std::string_view task_id,
                                                            core::Timestamp now) {
  core::task::AgentTaskDetail d;
  d.task = TRY(required_task(db, task_id, now));
  d.messages = TRY(load_messages(db, task_id));
  d.proposals = TRY(load_proposals(db, task_id));
  d.source_files = TRY(load_task_source_files(db, task_id));
  d.citations = TRY(load_task_citations(db, task_id));
  // Has to follow the proposals and citations, since it is built from the lists loaded above.
  d.receipt = workspace_task_receipt(d.task, d.proposals, d.citations);
  // False asks for the request without the pending filter that next_attempt uses for its refusal,
  // so a settled request can still be shown.
  d.scope_request = TRY(load_scope_request_with_filter(db, task_id, false));
  d.latest_model_route = TRY(load_latest_model_route(db, task_id));
  // The document answer is read straight from its own column of the task row. A null column leaves
  // the field empty, while text that doesn't parse is an error.
  Statement answer = TRY(db.prepare("SELECT document_answer_json FROM tasks WHERE task_id = ?1"));
  TRY(answer.bind_all(task_id));
  if (TRY(answer.step())) {
    if (const auto text = TRY(answer.column_optional_text(0))) {
      d.document_answer = TRY(from_json_result(core::task::parse_document_agent_answer_result(*text)));
    }
  }
  return d;
}

}  // namespace orvo::storage
