// The pure pieces of the document-agent task commands: the capability budget
// and the resume rule, the strict reader of a loop action, the resource
// input checks, the stale checks and the capability check of a preflight.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/agent_run/run_contract.h"
#include "core/gateway/gateway_overview.h"
#include "core/json/json_reader.h"
#include "desktop/task_runtime/document_agent_budget.h"
#include "desktop/task_runtime/document_agent_loop_records.h"
#include "desktop/task_runtime/document_agent_resource_task.h"
#include "tests/support/gateway_double.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::gateway::GatewayAgentCapabilities;
using nlohmann::json;

constexpr std::string_view kUnavailable = "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE";
constexpr std::string_view kStale = "DOCUMENT_AGENT_PREFLIGHT_STALE";

// The capabilities of the gateway double's overview, changed by `edit`.
GatewayAgentCapabilities capabilities_with(const std::function<void(json&)>& edit = {}) {
  // The edit changes a local copy, which then goes through the real overview reader. A row's JSON
  // must therefore still be acceptable to that reader, because both of its results are unwrapped
  // with value().
  json capabilities = orvo::testing::full_agent_capabilities();
  if (edit) edit(capabilities);
  const json overview = orvo::testing::gateway_overview_variant("u1", {{"agentCapabilities", capabilities}});
  return core::gateway::read_gateway_overview(overview.dump()).value().agent_capabilities.value();
}

std::string code_of(const CommandError& error) { return std::string(error.code()); }

TEST(DocumentAgentCapabilityBudget, FollowsTheGatewayOnlyDownwards) {
  // protocol, tools and coverage are passed on to the derivation, tools as a plain count and not
  // as names. turns is the max_model_turns expected back.
  struct Row {
    const char* name;
    std::function<void(json&)> edit;
    std::string protocol;
    std::size_t tools;
    bool coverage;
    std::optional<std::uint32_t> turns;  // none: refused
  };
  // A coverage limit of 120 calls leaves 80 turns and a limit of 30 gives 30, so the smaller of 80
  // and the gateway's number wins. A tool count equal to maxTools passes, 9 against 9, while 10 is
  // refused. Without a workspace version document-loop-v1 still gets its 8 turns, but
  // document-loop-v1.1 is refused. The token estimation must match by name, so a v2 of it is
  // refused as well.
  const std::vector<Row> rows = {
      {"coverage limits of 120 calls", [](json& c) { c["coverageLimits"]["maxModelCalls"] = 120; },
       "document-loop-v1.2", 3, true, 80},
      {"coverage limits of 30 calls", [](json& c) { c["coverageLimits"]["maxModelCalls"] = 30; },
       "document-loop-v1.2", 3, true, 30},
      {"coverage without limits",
       [](json& c) {
         // With no limits and no execution version on offer, a coverage budget is refused
         // outright; it does not fall back to the 80 turns of the first row.
         c.erase("coverageLimits");
         c["coverageExecutionVersions"] = json::array();
       },
       "document-loop-v1.2", 3, true, std::nullopt},
      {"no tool call per turn", [](json& c) { c["maxToolCallsPerTurn"] = 0; }, "document-loop-v1.2", 3, false,
       std::nullopt},
      {"tools = maxTools", [](json& c) { c["maxTools"] = 9; }, "document-loop-v1.2", 9, false, 8},
      {"tools = maxTools + 1", [](json& c) { c["maxTools"] = 9; }, "document-loop-v1.2", 10, false,
       std::nullopt},
      {"v1 without the workspace", [](json& c) { c["resourceWorkspaceVersions"] = json::array(); },
       "document-loop-v1", 8, false, 8},
      {"v1.1 without the workspace", [](json& c) { c["resourceWorkspaceVersions"] = json::array(); },
       "document-loop-v1.1", 8, false, std::nullopt},
      {"a protocol not offered", [](json& c) { c["clientToolLoopVersions"] = {"document-loop-v1"}; },
       "document-loop-v1.2", 8, false, std::nullopt},
      {"a later estimation", [](json& c) { c["inputTokenEstimation"] = "utf8-bytes-upper-bound-v2"; },
       "document-loop-v1.2", 8, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The overview reader refuses a zero only in its own checks, which this derivation must not rely on.
    auto capabilities = capabilities_with(row.edit);
    const auto budget = document_agent_capability_budget(capabilities, row.protocol, row.tools, row.coverage);
    // A refused row has no budget to read, so it must leave the loop before the checks below.
    if (!row.turns) {
      ASSERT_FALSE(budget);
      EXPECT_EQ(code_of(budget.error()), kUnavailable);
      continue;
    }
    ASSERT_TRUE(budget) << budget.error().message();
    EXPECT_EQ(budget->max_model_turns, *row.turns);
    // The totals for tool calls and active time are fixed only for a run without coverage: 16
    // calls and 300,000 ms, which is five minutes.
    if (!row.coverage) {
      EXPECT_EQ(budget->max_tool_calls, 16U);
      EXPECT_EQ(budget->max_active_ms, 300'000U);
    }
    // These three limits are the same with and without coverage, so they are checked for each
    // accepted row.
    EXPECT_EQ(budget->max_tool_calls_per_model_turn, 4U);
    EXPECT_EQ(budget->max_model_input_tokens, 32'768U);
    EXPECT_EQ(budget->max_model_output_tokens, 4'096U);
  }
}

TEST(DocumentAgentCapabilityBudget, ResumesOnlyUnderAtLeastTheContractedBudget) {
  core::agent_run::DocumentAgentRunContract contract;
  contract.protocol_version = "document-loop-v1.2";
  contract.available_tools = {"submit_fragment_maps", "finalize_coverage_units", "submit_answer"};
  // The contract gets its budget from the same derivation that is tested above, with 3 as the
  // number of tools listed. The assertion below makes sure that it holds 60 turns before the loop
  // compares other limits with it.
  contract.budget = document_agent_capability_budget(
                        capabilities_with([](json& c) { c["coverageLimits"]["maxModelCalls"] = 60; }),
                        contract.protocol_version, 3, true)
                        .value();
  ASSERT_EQ(contract.budget.max_model_turns, 60U);
  // Against the 60 contracted turns, a gateway that now allows 40 falls short, 60 is just enough
  // and 80 is more than needed. The limit may rise between start and resume, but it may not drop
  // below the contract.
  for (const auto& [calls, accepted] :
       std::vector<std::pair<int, bool>>{{40, false}, {60, true}, {80, true}}) {
    const auto now = capabilities_with([&](json& c) { c["coverageLimits"]["maxModelCalls"] = calls; });
    EXPECT_EQ(validate_document_agent_resume_capability(now, contract).has_value(), accepted) << calls;
  }
  // A run of the document tool set is held to the non-coverage budget.
  contract.protocol_version = "document-loop-v1";
  contract.available_tools = {"inspect_document", "read_draft"};
  contract.budget =
      document_agent_capability_budget(capabilities_with(), "document-loop-v1", 2, false).value();
  EXPECT_TRUE(validate_document_agent_resume_capability(capabilities_with(), contract));
  // Without coverage the current budget is 8 turns, so a contract of 9 asks for one more than the
  // gateway now gives and the resume is refused.
  contract.budget.max_model_turns = 9;
  EXPECT_FALSE(validate_document_agent_resume_capability(capabilities_with(), contract));
}

TEST(DocumentAgentLoopActionReader, ReadsExactlyTheFourVariants) {
  struct Row {
    std::string text;
    std::optional<DocumentAgentLoopAction> action;  // none: refused
  };
  // Key order is free, and an empty runId is read as it stands, so this reader does not check that
  // an id is filled. The action name is case-sensitive and ids must be strings. A variant takes
  // exactly its own keys: a missing guidance or an additional taskId refuses the whole action. A
  // repeated key is refused even when both values are equal, and an array is not read by position.
  const std::vector<Row> rows = {
      {R"({"action":"begin","taskId":"t1"})", loop_action::Begin{"t1"}},
      {R"({"taskId":"t1","action":"begin"})", loop_action::Begin{"t1"}},
      {R"({"action":"resume","runId":""})", loop_action::Resume{""}},
      {R"({"action":"resumeWithGuidance","runId":"r1","guidance":"g"})",
       loop_action::ResumeWithGuidance{"r1", "g"}},
      {R"({"action":"abandonUncertainResponse","runId":"r1"})", loop_action::AbandonUncertainResponse{"r1"}},
      {R"({"action":"Resume","runId":"r1"})", std::nullopt},
      {R"({"action":"resume","runId":7})", std::nullopt},
      {R"({"action":"resume","runId":null})", std::nullopt},
      {R"({"action":"resume"})", std::nullopt},
      {R"({"action":"begin","taskId":"t1","runId":"r1"})", std::nullopt},
      {R"({"action":"resume","runId":"r1","taskId":"t1"})", std::nullopt},
      {R"({"action":"resumeWithGuidance","runId":"r1"})", std::nullopt},
      {R"({"action":"resume","action":"resume","runId":"r1"})", std::nullopt},
      {R"({"runId":"r1"})", std::nullopt},
      {R"(["resume","r1"])", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto node = core::json::parse(row.text);
    // Refused rows must parse too, the one with the repeated key included. This shows that the
    // refusal comes from the action reader and not from the JSON parser.
    ASSERT_TRUE(node) << row.text;
    const auto read = read_document_agent_loop_action(*node);
    EXPECT_EQ(read.has_value(), row.action.has_value()) << row.text;
    // The values are compared only when both sides hold one. A row that is wrongly read or wrongly
    // refused has already failed on the line above, and nothing empty is dereferenced.
    if (read && row.action) {
      EXPECT_EQ(*read, *row.action) << row.text;
    }
  }
}

TEST(DocumentAgentResourceInputs, CheckCountIdsAndSchemaInOrder) {
  namespace rw = core::resource_workspace;
  // Schema id and version are separate fields, so a row can keep the id and change only the
  // version.
  const rw::CoverageSchemaRef qa{rw::CoverageSchemaId::DocumentQaV1, 1};
  // ids(3) gives s0, s1 and s2. They are distinct and not blank, so a row built from them breaks
  // no rule about single ids.
  const auto ids = [](std::size_t n) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back("s" + std::to_string(i));
    return list;
  };
  struct Row {
    const char* name;
    std::vector<std::string> ids;
    rw::ResourceRetrievalPolicy policy;
    std::optional<rw::CoverageSchemaRef> schema;
    std::string code;  // empty: accepted
  };
  std::vector<std::string> seventeen = ids(17);
  seventeen[0] = "";  // the count is checked before any id
  // Ids are compared as given, so " a" and "a" are two different ids, yet an id made only of
  // blanks is refused. The NUL row passes a length of 3, because a plain literal would end at the
  // NUL and leave just "a". Coverage needs a schema, and it must be DocumentQaV1 at version 1; a
  // search must come without one, so even qa is refused there. The schema rows have no ids, which
  // leaves the schema as the only thing that can fail.
  const std::vector<Row> rows = {
      {"16 ids", ids(16), rw::ResourceRetrievalPolicy::SearchFirst, std::nullopt, ""},
      {"17 ids", seventeen, rw::ResourceRetrievalPolicy::SearchFirst, std::nullopt,
       "SOURCE_CONTEXT_TOO_LARGE"},
      {"a repeated id",
       {"a", "a"},
       rw::ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       "INVALID_DOCUMENT_TASK"},
      {"ids compared untrimmed", {" a", "a"}, rw::ResourceRetrievalPolicy::SearchFirst, std::nullopt, ""},
      {"blanks only",
       {" \t"},
       rw::ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       "INVALID_DOCUMENT_TASK"},
      {"a NUL",
       {std::string("a\0b", 3)},
       rw::ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       "INVALID_DOCUMENT_TASK"},
      {"coverage with qa v1", {}, rw::ResourceRetrievalPolicy::CoverageFirst, qa, ""},
      {"coverage with qa v2",
       {},
       rw::ResourceRetrievalPolicy::CoverageFirst,
       rw::CoverageSchemaRef{rw::CoverageSchemaId::DocumentQaV1, 2},
       "INVALID_DOCUMENT_TASK"},
      {"coverage with another schema",
       {},
       rw::ResourceRetrievalPolicy::CoverageFirst,
       rw::CoverageSchemaRef{rw::CoverageSchemaId::AnnualSummaryV1, 1},
       "INVALID_DOCUMENT_TASK"},
      {"coverage without a schema",
       {},
       rw::ResourceRetrievalPolicy::CoverageFirst,
       std::nullopt,
       "INVALID_DOCUMENT_TASK"},
      {"search with a schema", {}, rw::ResourceRetrievalPolicy::SearchFirst, qa, "INVALID_DOCUMENT_TASK"},
  };
  for (const Row& row : rows) {
    const auto checked = validate_document_agent_resource_inputs(row.ids, row.policy, row.schema);
    // An accepted row turns into an empty string, the same mark the table uses, so one comparison
    // covers both outcomes.
    EXPECT_EQ(checked ? std::string() : code_of(checked.error()), row.code) << row.name;
  }
}

TEST(DocumentAgentPreflightStaleChecks, RefuseAnyNonCanonicalIdOrHash) {
  // The accepted form is a lower-case UUID of version 7 with hyphens and no braces. The version is
  // the first digit of the third group: the last row has 474b in place of 774b and is refused for
  // that digit alone.
  const std::string v7 = "01890a5d-ac96-774b-bcce-b302099a8057";
  for (const auto& [id, ok] :
       std::vector<std::pair<std::string, bool>>{{v7, true},
                                                 {"01890A5D-AC96-774B-BCCE-B302099A8057", false},
                                                 {"{" + v7 + "}", false},
                                                 {"01890a5dac96774bbcceb302099a8057", false},
                                                 {"01890a5d-ac96-474b-bcce-b302099a8057", false}}) {
    // Upper case, braces and missing hyphens are refused here, not corrected, so a caller must
    // pass the id in exactly the form it was given.
    const auto normalized = normalize_document_agent_preflight_id(id);
    EXPECT_EQ(normalized.has_value(), ok) << id;
    if (!normalized) {
      // A malformed id gets the stale code, not a code of its own for bad input.
      EXPECT_EQ(code_of(normalized.error()), kStale);
    }
  }
  // The first hash is 64 bare lower-case hex digits, while the second and third carry the sha256:
  // prefix. The forms are not interchangeable: a prefixed first hash or a bare second one is
  // refused. So are upper-case digits behind the prefix and a first hash of 63 digits.
  const std::string hex(64, 'a');
  const std::string domain = "sha256:" + hex;
  EXPECT_TRUE(validate_document_agent_preflight_hashes(hex, domain, domain));
  EXPECT_FALSE(validate_document_agent_preflight_hashes(domain, domain, domain));
  EXPECT_FALSE(validate_document_agent_preflight_hashes(hex, hex, domain));
  EXPECT_FALSE(validate_document_agent_preflight_hashes(hex, domain, "sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(validate_document_agent_preflight_hashes(std::string(63, 'a'), domain, domain));
}

// The same number serves as estimate and as worst case. The worst case becomes max_model_calls,
// the figure the coverage rows hold against the gateway's call limit.
DocumentAgentResourcePreflight report_of(DocumentAgentStrategy strategy, std::uint32_t worst_case) {
  DocumentAgentResourcePreflight report;
  report.strategy = strategy;
  report.resources.resize(1);
  set_document_agent_call_estimates(report, worst_case, worst_case);
  return report;
}

TEST(DocumentAgentPreflightCapability, NeedsWhatTheStrategyUses) {
  const auto overview_of = [](const json& options) {
    return core::gateway::read_gateway_overview(orvo::testing::gateway_overview_variant("u1", options).dump())
        .value();
  };
  const auto direct = report_of(DocumentAgentStrategy::Direct, 1);
  const auto search = report_of(DocumentAgentStrategy::SearchFirst, 8);
  const auto coverage = report_of(DocumentAgentStrategy::CoverageFirst, 31);
  // The quota result travels in the report and not in the overview. A changed copy is therefore
  // enough for the quota row, and the plain search report stays as it was.
  auto no_quota = search;
  no_quota.quota_sufficient = false;
  struct Row {
    const char* name;
    // Borrowed: it points at one of the four local reports above, which outlive the table.
    const DocumentAgentResourcePreflight* report;
    json options;
    std::string code;
  };
  // A direct run passes even with no agent capabilities, while a search needs them and a workspace
  // version too. The quota row uses the double's default overview, the same as the accepted search
  // row, so only quota_sufficient can refuse it. For coverage the limit is inclusive: 31
  // worst-case calls pass a limit of 31. A limit of 30 is refused as too large, a different code
  // from a missing capability.
  const std::vector<Row> rows = {
      {"direct without capabilities", &direct, {{"agentCapabilities", false}}, ""},
      {"search without capabilities", &search, {{"agentCapabilities", false}}, std::string(kUnavailable)},
      {"search", &search, json::object(), ""},
      {"search without quota", &no_quota, json::object(), "DOCUMENT_AGENT_QUOTA_INSUFFICIENT"},
      {"search without the workspace",
       &search,
       {{"agentCapabilities",
         [] {
           json c = orvo::testing::full_agent_capabilities(false);
           c["resourceWorkspaceVersions"] = json::array();
           c["clientToolLoopVersions"] = {"document-loop-v1", "document-loop-v1.2"};
           return c;
         }()}},
       std::string(kUnavailable)},
      {"coverage without the coverage protocol",
       &coverage,
       {{"coverageLimits", false}},
       std::string(kUnavailable)},
      {"coverage at the call limit", &coverage, {{"maxModelCalls", 31}}, ""},
      {"coverage one call over", &coverage, {{"maxModelCalls", 30}}, "DOCUMENT_AGENT_PREFLIGHT_TOO_LARGE"},
  };
  for (const Row& row : rows) {
    const auto checked = validate_document_agent_preflight_capability(*row.report, overview_of(row.options));
    EXPECT_EQ(checked ? std::string() : code_of(checked.error()), row.code) << row.name;
  }
}

TEST(DocumentAgentPreflightEstimates, SaturateAtTheLargest32BitValue) {
  DocumentAgentResourcePreflight report;
  // 500,000,000 model calls allow 4 tool calls each, and 2,000,000,000 still fits in 32 bits, so
  // it is kept exactly. The worst-case duration does not fit and stops at 4,294,967,295 instead of
  // wrapping round to a small number. The single estimated call takes 5 seconds; at that rate the
  // worst case would be 2,500,000,000 and would fit, so it counts more time per call.
  set_document_agent_call_estimates(report, 1, 500'000'000);
  EXPECT_EQ(report.estimated_duration_seconds, 5U);
  EXPECT_EQ(report.worst_case_duration_seconds, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(report.max_model_calls, 500'000'000U);
  EXPECT_EQ(report.max_tool_calls, 2'000'000'000U);
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
