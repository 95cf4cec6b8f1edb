/*
 * Pins what callers see of a failed model call and of a prepared request. The first test ties each
 * failure kind to a byte, an optional run failure code and whether the run fails. The second shows
 * that a prepared request holds the same value as request_value, and that a request which can't be
 * written is refused.
 */
#include "core/agent_protocol/document_agent_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/agent_run/run_contract.h"
#include "core/agent_tools/tool_registry.h"
#include "core/json/json_writer.h"

namespace orvo::core::agent_protocol {
namespace {

TEST(DocumentAgentModelFailure, OneByteCodesAndWhatTheRunnerDoes) {
  struct Row {
    DocumentAgentModelFailure failure;
    int byte;
    std::optional<std::string_view> code;
    bool fails;
  };
  // No code doesn't mean no failure: 8 and 9 have no code and don't fail the run, while 255 has no
  // code and does. Names and codes can differ as well, as ContextTooLarge gives
  // context_limit_exceeded.
  const std::vector<Row> rows = {
      {DocumentAgentModelFailure::ByokNotConfigured, 0, "byok_not_configured", true},
      {DocumentAgentModelFailure::ByokCredentialUnavailable, 1, "byok_credential_unavailable", true},
      {DocumentAgentModelFailure::ByokRequestRejected, 2, "byok_request_rejected", true},
      {DocumentAgentModelFailure::ByokRateLimited, 3, "byok_rate_limited", true},
      {DocumentAgentModelFailure::ByokModelIncompatible, 4, "byok_model_incompatible", true},
      {DocumentAgentModelFailure::ByokContextTooLarge, 5, "byok_context_too_large", true},
      {DocumentAgentModelFailure::ResourceStale, 6, "resource_stale", true},
      {DocumentAgentModelFailure::CoverageIncomplete, 7, "coverage_incomplete", true},
      {DocumentAgentModelFailure::QuotaInsufficient, 8, std::nullopt, false},
      {DocumentAgentModelFailure::Uncertain, 9, std::nullopt, false},
      {DocumentAgentModelFailure::AccessDenied, 10, "access_denied", true},
      {DocumentAgentModelFailure::RateLimited, 11, "rate_limited", true},
      {DocumentAgentModelFailure::RequestRejected, 12, "request_rejected", true},
      {DocumentAgentModelFailure::ContextTooLarge, 13, "context_limit_exceeded", true},
      {DocumentAgentModelFailure::Rejected, 255, std::nullopt, true},
  };
  // One byte caps the values at 255, which Rejected already uses.
  static_assert(sizeof(DocumentAgentModelFailure) == 1);
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<int>(row.failure), row.byte);
    EXPECT_EQ(run_failure_code(row.failure), row.code) << row.byte;
    EXPECT_EQ(fails_run(row.failure), row.fails) << row.byte;
  }
}

TEST(DocumentAgentModelFailure, PreparedRequestIsTheValueBoundToItsCallId) {
  const agent_tools::DocumentAgentToolRegistry registry{{agent_tools::DocumentAgentTool::ReadDraft}};
  const auto request = DocumentAgentModelRequest::create({DocumentAgentModelMessage::user("task")}, registry,
                                                         agent_run::DocumentAgentBudget::hard_limits());
  ASSERT_TRUE(request);
  const auto prepared = prepare_request("call-1", *request);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->model_call_id, "call-1");
  ASSERT_TRUE(prepared->request);
  EXPECT_EQ(*prepared->request, *request_value(*request));
  // The value sorts its keys and the text doesn't, so the lengths can be compared where the bytes
  // may differ.
  EXPECT_EQ(json::to_json_text(*prepared->request).size(), request_text(*request)->size());

  DocumentAgentModelRequest unwritable = *request;
  // A lone UTF-8 lead byte can't be written as JSON. It is put into a copy of an accepted request,
  // past the checks in create, so the refusals below come from writing it.
  unwritable.messages[0].content = std::string("\xc3", 1);
  EXPECT_FALSE(prepare_request("call-1", unwritable));
  EXPECT_EQ(unwritable.request_hash().error(), DocumentAgentProtocolError::InvalidRequest);
}

}  // namespace
}  // namespace orvo::core::agent_protocol
