#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "core/tasks/task_detail.h"
#include "tests/core/tasks/task_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::task {
namespace {

using namespace testing;

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const auto value = nlohmann::ordered_json::parse(text);
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

AgentTaskDetail detail_of(AgentTask task) {
  AgentTaskDetail d;
  d.task = std::move(task);
  return d;
}

TEST(TaskDetail, BareTask) {
  AgentTaskDetail detail = detail_of(make_task(read_only_scope()));
  const std::string task = MUST(agent_task_json(detail.task));
  EXPECT_EQ(MUST(detail.body()), R"({"task":)" + task + R"(,"messages":[],"proposals":[]})");
}

TEST(TaskDetail, WorkspaceTaskAlwaysHasItsReceipt) {
  AgentTaskDetail detail = detail_of(make_task(read_only_scope(scope::ScopeLevel::Workspace)));
  detail.receipt = WorkspaceTaskReceipt{};
  const std::string body = MUST(detail.body());
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"task", "messages", "proposals", "receipt"}));
  EXPECT_NE(
      body.find(
          R"("receipt":{"searchedCollectionIds":[],"searchedQueries":[],"candidateDocumentIds":[],)"
          R"("readDocumentIds":[],"citedDocumentIds":[],"citedSourceFileIds":[],"createdDocumentIds":[]})"),
      std::string::npos);
}

TEST(TaskDetail, EveryPartInOrder) {
  AgentTaskDetail d = detail_of(make_task(read_only_scope()));
  d.messages.push_back(MUST(TaskMessage::create("t1", 0, TaskMessageRole::User, "Summarise", held())));
  patch::PatchProposal proposal;
  proposal.id = "p1";
  proposal.document_id = "d1";
  proposal.task_scope = d.task.scope;
  proposal.created_at = kT1;
  d.proposals.push_back({proposal, 1, TaskProposalStatus::Rejected, kT2, std::nullopt});
  d.latest_model_route = AgentModelRoute{
      1, AgentModelRouteKind::Platform, std::nullopt, std::nullopt, std::nullopt, kT1, std::nullopt};
  source::TaskSourceFile file;
  file.task_id = "t1";
  d.source_files.push_back(file);
  source::SourceCitation citation;
  citation.id = "c1";
  d.citations.push_back(citation);
  d.receipt = WorkspaceTaskReceipt{};
  d.scope_request =
      AgentScopeRequest{"r1",         "t1",  AgentScopeRequestKind::EditDocument, "d1",         {},
                        std::nullopt, "why", AgentScopeRequestStatus::Cancelled,  std::nullopt, kT0,
                        kT1};
  d.document_answer = DocumentAgentAnswerResult{};
  const std::string body = MUST(d.body());
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"task", "messages", "proposals", "latestModelRoute", "sourceFiles",
                                      "citations", "receipt", "scopeRequest", "documentAnswer"}));
  const auto value = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(keys_of(value["proposals"][0].dump()),
            (std::vector<std::string>{"proposal", "taskAttempt", "status", "resolvedAt"}));
  EXPECT_EQ(MUST(agent_task_details_body(std::vector<AgentTaskDetail>{d, d})), "[" + body + "," + body + "]");
  EXPECT_EQ(MUST(agent_task_details_body(std::vector<AgentTaskDetail>{})), "[]");
}

TEST(TaskDetail, ModelRoutes) {
  const AgentModelRoute platform{
      2, AgentModelRouteKind::Platform, std::nullopt, std::nullopt, std::nullopt, kT1, std::nullopt};
  EXPECT_EQ(agent_model_route_json(platform),
            R"({"attempt":2,"route":"platform","updatedAt":"2027-01-15T08:01:40Z"})");
  const std::string fingerprint(64, 'f');
  const AgentModelRoute byok{3,
                             AgentModelRouteKind::Byok,
                             AgentModelFallbackReason::PersonalDailyQuotaExhausted,
                             "api.example.test",
                             "m-1",
                             kT1,
                             fingerprint};
  const std::string text = agent_model_route_json(byok);
  EXPECT_EQ(text, R"({"attempt":3,"route":"byok","fallbackReason":"personalDailyQuotaExhausted",)"
                  R"("endpointHost":"api.example.test","model":"m-1","updatedAt":"2027-01-15T08:01:40Z"})");
  AgentTaskDetail detail = detail_of(make_task(read_only_scope()));
  detail.latest_model_route = byok;
  const std::string body = MUST(detail.body());
  const std::string payload = agent_model_route_changed_payload("t1", byok);
  EXPECT_EQ(payload, R"({"taskId":"t1","modelRoute":)" + text + "}");
  for (const std::string& written : {body, payload}) {
    EXPECT_EQ(written.find(fingerprint), std::string::npos);
    EXPECT_EQ(written.find("ingerprint"), std::string::npos);
  }
}

TEST(TaskDetail, ProposalRecordOptionalKeys) {
  patch::PatchProposal proposal;
  proposal.id = "p1";
  proposal.task_scope = read_only_scope();
  const auto write = [&](TaskProposalRecord record) {
    json::JsonWriter out;
    MUST(write_task_proposal_record(out, record));
    return keys_of(out.text());
  };
  EXPECT_EQ(write({proposal, 1, TaskProposalStatus::Pending, std::nullopt, std::nullopt}),
            (std::vector<std::string>{"proposal", "taskAttempt", "status"}));
  EXPECT_EQ(write({proposal, 1, TaskProposalStatus::Accepted, kT1, "c1"}),
            (std::vector<std::string>{"proposal", "taskAttempt", "status", "resolvedAt", "appliedChangeId"}));
}

}  // namespace
}  // namespace orvo::core::task
