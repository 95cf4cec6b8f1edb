/*
 * Checks the rules for an agent run's contract: which ids, protocols, delivery modes, budgets and
 * tool sets validate, and which message a refusal carries. The validation tables start from a
 * valid contract or from the hard limits, apply a row's edit and compare the error text, which
 * also shows which rule answered first. Another test builds contracts from a task scope, where an
 * inconsistent scope is reported before the contract's own rules. The JSON tests tie the written
 * text to the hash and to what the reader accepts, and the last table fixes the spellings of the
 * run states.
 */
#include "core/agent_run/run_contract.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/agent_run/agent_run_state.h"
#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "tests/core/agent_run/agent_run_fixtures.h"

namespace orvo::core::agent_run {
namespace {

using namespace testing;

// One message covers a whole group of rules, so a row can show which group refused the contract
// but not which field.
const std::string kContractIdentity =
    invalid_run("Document Agent Run Contract identity or protocol is invalid");
const std::string kContractDelivery =
    invalid_run("Document Agent delivery mode does not match its protocol or write contract");
const std::string kContractBudget =
    invalid_run("Document Agent budget is empty or exceeds a local hard limit");
const std::string kContractToolSet = invalid_run("Document Agent Run Contract requires a bounded tool set");
const std::string kContractToolName = invalid_run("Document Agent tool names must be normalized and unique");
const std::string kContractTarget =
    invalid_run("Document Agent Run target and revision must match its immutable Task Scope");

TEST(RunContractValidId, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The limit counts bytes, not characters. In UTF-8 é takes two, so 318 letters plus é make 320
  // and pass, while 319 plus é make 321 and fail. Text made only of blanks is refused, even the
  // wide space U+3000, but blanks around other text are allowed.
  const std::vector<Case> cases = {
      {"r", true},
      {std::string(320, 'a'), true},
      {std::string(321, 'a'), false},
      {"", false},
      {"   ", false},
      {"\t\n\u3000", false},
      {std::string("a\0b", 3), false},
      {"  leading", true},
      {"trailing  ", true},
      {"é", true},
      {std::string(318, 'a') + "é", true},
      {std::string(319, 'a') + "é", false},
  };
  // Prints the size instead of the text, since some rows hold a NUL, blanks or hundreds of equal
  // letters.
  for (const Case& c : cases) EXPECT_EQ(valid_id(c.text), c.valid) << c.text.size();
}

// Starts again from the hard limits for each check and changes one field, so a refusal points at
// that field. For maxToolCalls, 160 passes while 161 and 0 fail, which fixes the limit exactly.
TEST(RunContractBudget, EveryFieldAtItsLimitAboveItAndZero) {
  using Field = std::function<void(DocumentAgentBudget&, std::uint64_t)>;
  struct Case {
    std::string name;
    // Takes 64 bits so that the rows share one signature. The setters of the 32-bit counts narrow
    // the value, which loses nothing here because the largest one passed to them is 161.
    Field set;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"maxModelTurns", [](auto& b, auto v) { b.max_model_turns = static_cast<std::uint32_t>(v); }, 80},
      {"maxToolCalls", [](auto& b, auto v) { b.max_tool_calls = static_cast<std::uint32_t>(v); }, 160},
      {"maxToolCallsPerModelTurn",
       [](auto& b, auto v) { b.max_tool_calls_per_model_turn = static_cast<std::uint32_t>(v); }, 4},
      {"maxActiveMs", [](auto& b, auto v) { b.max_active_ms = v; }, 1'800'000},
      {"maxToolResultBytes", [](auto& b, auto v) { b.max_tool_result_bytes = v; }, 131'072},
      {"maxToolExchangeBytes", [](auto& b, auto v) { b.max_tool_exchange_bytes = v; }, 524'288},
      {"maxToolContentBytes", [](auto& b, auto v) { b.max_tool_content_bytes = v; }, 4'194'304},
      {"maxDraftBytes", [](auto& b, auto v) { b.max_draft_bytes = v; }, 1'048'576},
      {"maxModelRequestBytes", [](auto& b, auto v) { b.max_model_request_bytes = v; }, 2'097'152},
      {"maxModelMessages", [](auto& b, auto v) { b.max_model_messages = v; }, 512},
      {"maxModelInputTokens", [](auto& b, auto v) { b.max_model_input_tokens = v; }, 32'768},
      {"maxModelOutputTokens", [](auto& b, auto v) { b.max_model_output_tokens = v; }, 8'192},
  };
  // Catches a row that gets lost. A new budget field needs its own row and a higher count here.
  ASSERT_EQ(cases.size(), 12u);
  for (const Case& c : cases) {
    DocumentAgentBudget at = DocumentAgentBudget::hard_limits();
    c.set(at, c.limit);
    EXPECT_EQ(run_error_of(at.validate()), "ok") << c.name;
    // Going one over a limit breaks no rule between fields, so the field's own limit must refuse
    // it: 131073 result bytes still fit under the exchange's 524288, and 5 calls per turn under
    // 160 calls.
    DocumentAgentBudget above = DocumentAgentBudget::hard_limits();
    c.set(above, c.limit + 1);
    EXPECT_EQ(run_error_of(above.validate()), kContractBudget) << c.name << " + 1";
    DocumentAgentBudget zero = DocumentAgentBudget::hard_limits();
    c.set(zero, 0);
    EXPECT_EQ(run_error_of(zero.validate()), kContractBudget) << c.name << " = 0";
  }
}

// The calls per turn may not exceed the calls of the whole run, and the byte limits may not shrink
// from result to exchange to content. Equal values pass.
TEST(RunContractBudget, CrossRules) {
  struct Case {
    std::string name;
    std::function<void(DocumentAgentBudget&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"per turn 4 over 3 calls",
       [](auto& b) {
         // Both values are within their own limits of 160 and 4; only their relation is wrong.
         b.max_tool_calls = 3;
         b.max_tool_calls_per_model_turn = 4;
       },
       kContractBudget},
      {"per turn equal to calls",
       [](auto& b) {
         b.max_tool_calls = 4;
         b.max_tool_calls_per_model_turn = 4;
       },
       "ok"},
      {"result above exchange",
       [](auto& b) {
         // The result limit is at its own maximum, but one such result could not fit into an
         // exchange of 100000 bytes.
         b.max_tool_result_bytes = 131'072;
         b.max_tool_exchange_bytes = 100'000;
       },
       kContractBudget},
      {"exchange above content",
       [](auto& b) {
         // One byte is enough to fail: the exchange limit of 524288 is allowed by itself, but the
         // content limit is 524287.
         b.max_tool_exchange_bytes = 524'288;
         b.max_tool_content_bytes = 524'287;
       },
       kContractBudget},
      {"all three equal",
       [](auto& b) {
         b.max_tool_result_bytes = 1000;
         b.max_tool_exchange_bytes = 1000;
         b.max_tool_content_bytes = 1000;
       },
       "ok"},
  };
  for (const Case& c : cases) {
    DocumentAgentBudget b = DocumentAgentBudget::hard_limits();
    c.edit(b);
    EXPECT_EQ(run_error_of(b.validate()), c.expected) << c.name;
  }
}

TEST(RunContract, ValidationTableReportsTheFirstFailingRule) {
  // A set of 32 tools is the largest allowed. The longer list goes on from tool_32 to tool_39, so
  // its names stay unique and well formed, and its size is all that is wrong with it.
  std::vector<std::string> tools32;
  for (int i = 0; i < 32; ++i) tools32.push_back("tool_" + std::to_string(i));
  std::vector<std::string> tools40 = tools32;
  for (int i = 32; i < 40; ++i) tools40.push_back("tool_" + std::to_string(i));
  struct Case {
    std::string name;
    std::function<void(DocumentAgentRunContract&)> edit;
    std::string expected;
  };
  // Protocol names are compared whole: v1.10 is refused although v1.1 is accepted, and capitals or
  // outer blanks count as differences. The scope hash may use upper case but needs exactly 64 hex
  // digits. Base revision 0 is valid, while an attempt must be at least 1.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"v1.3", [](auto& c) { c.protocol_version = "document-loop-v1.3"; }, kContractIdentity},
      {"v1.10", [](auto& c) { c.protocol_version = "document-loop-v1.10"; }, kContractIdentity},
      {"capital", [](auto& c) { c.protocol_version = "Document-loop-v1"; }, kContractIdentity},
      {"surrounding blank", [](auto& c) { c.protocol_version = " document-loop-v1"; }, kContractIdentity},
      {"v1.1 proposal", [](auto& c) { c.protocol_version = "document-loop-v1.1"; }, "ok"},
      {"runtime 2", [](auto& c) { c.runtime_version = 2; }, kContractIdentity},
      {"fastEdit", [](auto& c) { c.execution_mode = task::TaskExecutionMode::FastEdit; }, kContractIdentity},
      {"runId 320", [](auto& c) { c.run_id = std::string(320, 'r'); }, "ok"},
      {"runId 321", [](auto& c) { c.run_id = std::string(321, 'r'); }, kContractIdentity},
      {"runId blank", [](auto& c) { c.run_id = "  "; }, kContractIdentity},
      {"runId NUL", [](auto& c) { c.run_id = std::string("r\0s", 3); }, kContractIdentity},
      {"runId leading blank", [](auto& c) { c.run_id = " r"; }, "ok"},
      {"taskId blank", [](auto& c) { c.task_id = ""; }, kContractIdentity},
      {"attempt 0", [](auto& c) { c.attempt = 0; }, kContractIdentity},
      {"attempt -1", [](auto& c) { c.attempt = -1; }, kContractIdentity},
      {"scopeHash upper", [](auto& c) { c.scope_hash = std::string(64, 'A'); }, "ok"},
      {"scopeHash 63", [](auto& c) { c.scope_hash = std::string(63, 'a'); }, kContractIdentity},
      {"scopeHash 65", [](auto& c) { c.scope_hash = std::string(65, 'a'); }, kContractIdentity},
      {"scopeHash g", [](auto& c) { c.scope_hash = std::string(63, 'a') + "g"; }, kContractIdentity},
      {"baseRevision 0", [](auto& c) { c.target.base_revision = 0; }, "ok"},
      {"baseRevision -1", [](auto& c) { c.target.base_revision = -1; }, kContractIdentity},
      {"target blank", [](auto& c) { c.target.document_id = " "; }, kContractIdentity},
      {"v1 answer",
       [](auto& c) {
         // The write mode is removed too, because an answer may not carry one. The same pair
         // passes under v1.2, so what is refused here is an answer under v1.
         c.delivery_mode = DocumentAgentDeliveryMode::Answer;
         c.document_write_mode.reset();
       },
       kContractDelivery},
      {"v1.1 answer",
       [](auto& c) {
         c.protocol_version = "document-loop-v1.1";
         c.delivery_mode = DocumentAgentDeliveryMode::Answer;
         c.document_write_mode.reset();
       },
       kContractDelivery},
      {"v1.2 answer without write mode",
       [](auto& c) {
         c.protocol_version = "document-loop-v1.2";
         c.delivery_mode = DocumentAgentDeliveryMode::Answer;
         c.document_write_mode.reset();
       },
       "ok"},
      {"v1.2 answer with editBlocks",
       [](auto& c) {
         // A v1.2 proposal may use EditBlocks, so the refusal comes from giving an answer a write
         // mode at all.
         c.protocol_version = "document-loop-v1.2";
         c.delivery_mode = DocumentAgentDeliveryMode::Answer;
         c.document_write_mode = scope::DocumentWriteMode::EditBlocks;
       },
       kContractDelivery},
      {"v1.2 proposal editBlocks",
       [](auto& c) {
         // The delivery mode stays that of the base contract, a proposal, which must name a write
         // mode.
         c.protocol_version = "document-loop-v1.2";
         c.document_write_mode = scope::DocumentWriteMode::EditBlocks;
       },
       "ok"},
      {"proposal without write mode", [](auto& c) { c.document_write_mode.reset(); }, kContractDelivery},
      {"v1 replaceSelection",
       [](auto& c) { c.document_write_mode = scope::DocumentWriteMode::ReplaceSelection; },
       kContractDelivery},
      {"v1.1 replaceSelection",
       [](auto& c) {
         c.protocol_version = "document-loop-v1.1";
         c.document_write_mode = scope::DocumentWriteMode::ReplaceSelection;
       },
       kContractDelivery},
      {"v1.2 replaceSelection",
       [](auto& c) {
         // Refused as under v1 and v1.1: the newer protocol opens answers, but not
         // ReplaceSelection for a proposal.
         c.protocol_version = "document-loop-v1.2";
         c.document_write_mode = scope::DocumentWriteMode::ReplaceSelection;
       },
       kContractDelivery},
      {"budget zero", [](auto& c) { c.budget.max_draft_bytes = 0; }, kContractBudget},
      {"no tools", [](auto& c) { c.available_tools.clear(); }, kContractToolSet},
      {"33 tools",
       [&](auto& c) {
         // The added name is new and well formed, so the count of 33 is the only thing that can be
         // refused.
         c.available_tools = tools32;
         c.available_tools.push_back("one_more");
       },
       kContractToolSet},
      {"32 tools", [&](auto& c) { c.available_tools = tools32; }, "ok"},
      {"trailing blank", [](auto& c) { c.available_tools = {"read "}; }, kContractToolName},
      {"capital", [](auto& c) { c.available_tools = {"Read"}; }, kContractToolName},
      {"hyphen", [](auto& c) { c.available_tools = {"read-doc"}; }, kContractToolName},
      {"81 bytes", [](auto& c) { c.available_tools = {std::string(81, 'a')}; }, kContractToolName},
      {"80 bytes", [](auto& c) { c.available_tools = {std::string(80, 'a')}; }, "ok"},
      {"repeated",
       [](auto& c) {
         // The two equal names are not neighbours, so comparing each name with the one before it
         // would miss the repeat.
         c.available_tools = {"a", "b", "a"};
       },
       kContractToolName},
      // The rules run in order: identity, delivery, budget, tools.
      {"bad runId and 40 tools",
       [&](auto& c) {
         // Forty tools alone would give the tool set message. Getting the identity message shows
         // that validation stops at the first failing group.
         c.run_id = "";
         c.available_tools = tools40;
       },
       kContractIdentity},
      {"bad identity and budget",
       [](auto& c) {
         c.attempt = 0;
         c.budget.max_model_turns = 0;
       },
       kContractIdentity},
      {"bad budget and no tools",
       [](auto& c) {
         // 81 turns are one over the limit of 80, and this is reported before the empty tool list
         // is looked at.
         c.budget.max_model_turns = 81;
         c.available_tools.clear();
       },
       kContractBudget},
      {"bad delivery and budget",
       [](auto& c) {
         // Together with the rows above, this places delivery between identity and budget.
         c.document_write_mode.reset();
         c.budget.max_model_turns = 0;
       },
       kContractDelivery},
  };
  const DocumentAgentRunContract base = proposal_contract();
  for (const Case& c : cases) {
    DocumentAgentRunContract contract = base;
    c.edit(contract);
    // Validation may only judge, not repair. Comparing with this copy would catch it trimming an
    // id or lowering the case of a hash.
    const DocumentAgentRunContract before = contract;
    EXPECT_EQ(run_error_of(contract.validate()), c.expected) << c.name;
    EXPECT_EQ(contract, before) << c.name;
  }
}

// Covers building a contract from a task scope. The target must be the one document the scope
// writes, at the revision frozen there, and the task ids must agree. Document d is frozen at
// revision 7, so a target at revision 6 is refused.
TEST(RunContract, NewForProtocolChecksTheScope) {
  struct Case {
    std::string name;
    std::function<void(scope::TaskScope&)> edit_scope;
    DocumentAgentDeliveryMode mode;
    std::string protocol;
    std::int64_t base_revision;
    std::string expected;
  };
  const auto proposal = DocumentAgentDeliveryMode::Proposal;
  const auto answer = DocumentAgentDeliveryMode::Answer;
  const std::string v1(kDocumentLoopV1);
  const std::string v12(kDocumentLoopV1_2);
  const std::vector<Case> cases = {
      {"proposal", [](auto&) {}, proposal, v1, 7, "ok"},
      {"two written documents",
       [](auto& s) {
         // Document e is also added to the read scope and the frozen documents, so the scope does
         // not write a document it has neither read nor frozen.
         s.write_scope.note_ids.push_back("e");
         s.read_scope.note_ids.push_back("e");
         s.read_scope.frozen_documents.push_back({"e", 1});
       },
       proposal, v1, 7, kContractTarget},
      {"another frozen revision", [](auto&) {}, proposal, v1, 6, kContractTarget},
      {"another task id", [](auto& s) { s.task_id = "u"; }, proposal, v1, 7, kContractTarget},
      {"proposal under replaceSelection",
       [](auto& s) { s.document_write_mode = scope::DocumentWriteMode::ReplaceSelection; }, proposal, v1, 7,
       kContractDelivery},
      {"answer over a writing scope", [](auto&) {}, answer, v12, 7, kContractTarget},
      {"scope not yet frozen", [](auto& s) { s.read_scope.frozen_at = Timestamp::from_unix(1'900'000'000); },
       proposal, v1, 7, ""},
  };
  for (const Case& c : cases) {
    scope::TaskScope s = proposal_scope();
    c.edit_scope(s);
    // A scope that is itself inconsistent is refused with its own error first.
    const std::string scope_outcome = run_error_of(s.validate_task_snapshot(kRunT0));
    // The scope's own error replaces the row's text when there is one. The row with the late
    // frozen_at leaves its text empty for that reason: it relies on the scope being refused, since
    // a result without an error reads "ok".
    const std::string expected = scope_outcome == "ok" ? c.expected : scope_outcome;
    // Gets kRunT0 just as the scope check above does, so both judge frozen_at against the same
    // moment.
    auto made = DocumentAgentRunContract::new_for_protocol(c.protocol, "r", "t", 1, s, {"d", c.base_revision},
                                                           run_tools(), DocumentAgentBudget::hard_limits(),
                                                           c.mode, scope::testing::held(kRunT0));
    EXPECT_EQ(run_error_of(made), expected) << c.name;
  }
  const scope::TaskScope drafting = [] {
    // An answer delivers no document change, so a scope that may create a draft does not fit it.
    // Only a refusal is required below, not a certain message.
    scope::TaskScope s = answer_scope();
    s.write_scope.allow_create_draft = true;
    return s;
  }();
  auto refused = DocumentAgentRunContract::new_for_protocol(v12, "r", "t", 1, drafting, {"d", 7}, run_tools(),
                                                            DocumentAgentBudget::hard_limits(), answer,
                                                            scope::testing::held(kRunT0));
  EXPECT_NE(run_error_of(refused), "ok");
  // The scope hash is not passed in by the caller of new_for_protocol; it is filled in during
  // construction, as is runtime version 1, the value validation expects.
  const DocumentAgentRunContract made = answer_contract();
  EXPECT_EQ(made.delivery_mode, answer);
  EXPECT_FALSE(made.document_write_mode.has_value());
  EXPECT_EQ(made.scope_hash.size(), 64u);
  EXPECT_EQ(made.runtime_version, 1u);
}

TEST(RunContractJson, KeysAndOmissions) {
  const DocumentAgentRunContract proposal = proposal_contract();
  const std::string proposal_text = contract_text(proposal).value();
  // A proposal is the default and is not written out, so the reader has to take a missing
  // deliveryMode as Proposal.
  EXPECT_EQ(proposal_text.find("deliveryMode"), std::string::npos);
  EXPECT_EQ(
      proposal_text.rfind(R"({"protocolVersion":"document-loop-v1","executionMode":"documentLoopV1",)"
                          R"("documentWriteMode":"insertAfterAnchor","runId":"r","taskId":"t","attempt":1,)",
                          0),
      0u)
      << proposal_text;
  // The closing brace at the end pins runtimeVersion as the last key. The reader test depends on
  // this when it cuts the text at that key and closes it again.
  EXPECT_NE(
      proposal_text.find(R"("budget":{"maxModelTurns":80,"maxToolCalls":160,"maxToolCallsPerModelTurn":4,)"
                         R"("maxActiveMs":1800000,"maxToolResultBytes":131072,"maxToolExchangeBytes":524288,)"
                         R"("maxToolContentBytes":4194304,"maxDraftBytes":1048576,)"
                         R"("maxModelRequestBytes":2097152,"maxModelMessages":512,)"
                         R"("maxModelInputTokens":32768,"maxModelOutputTokens":8192},"runtimeVersion":1})"),
      std::string::npos)
      << proposal_text;

  const std::string answer_text = contract_text(answer_contract()).value();
  // For an answer the two optional keys change places: deliveryMode is written, in third position,
  // and documentWriteMode is left out rather than written as null.
  EXPECT_EQ(answer_text.rfind(R"({"protocolVersion":"document-loop-v1.2","executionMode":"documentLoopV1",)"
                              R"("deliveryMode":"answer","runId":"r",)",
                              0),
            0u)
      << answer_text;
  EXPECT_EQ(answer_text.find("documentWriteMode"), std::string::npos);

  // Round trips keep every field and so the hash.
  for (const DocumentAgentRunContract& c : {proposal, answer_contract()}) {
    // The contracts can only be equal if an omitted key comes back as its default: Proposal for
    // the delivery mode, and no value for the write mode.
    const DocumentAgentRunContract read = parse_contract(contract_text(c).value()).value();
    EXPECT_EQ(read, c);
    EXPECT_EQ(read.contract_hash().value(), c.contract_hash().value());
  }
  // The hash is taken over the exact text. Renaming or reordering a key, or writing a default that
  // is now omitted, would change the hash of an unchanged contract.
  EXPECT_EQ(proposal.contract_hash().value(), hash::sha256_hex(proposal_text));
}

TEST(RunContractJson, ReaderRules) {
  const std::string text = contract_text(proposal_contract()).value();
  // Drops the opening brace, so a row can put a key of its own in front of the written ones.
  const std::string tail = text.substr(1);
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // A repeated known key is refused even when its first value is null, while unknown keys are
  // skipped whatever they contain. Whitespace may follow the object, but a second object may not.
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"trailing whitespace", text + " \n", true},
      {"unknown key", R"({"extra":[1,{"a":null}],)" + tail, true},
      {"repeated known key", R"({"runId":"x",)" + tail, false},
      {"repeated optional key", R"({"documentWriteMode":null,)" + tail, false},
      {"missing runtimeVersion", text.substr(0, text.rfind(",\"runtimeVersion\"")) + "}", false},
      {"other delivery", R"({"deliveryMode":"draft",)" + tail, false},
      {"two values", text + text, false},
      {"budget missing maxDraftBytes",
       [&] {
         // The key is erased together with its comma, so the text stays well-formed JSON and it is
         // the missing field that gets refused.
         std::string t = text;
         const std::string key = "\"maxDraftBytes\":1048576,";
         t.erase(t.find(key), key.size());
         return t;
       }(),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_contract(c.text).has_value(), c.reads) << c.name;

  // A null optional reads as absent.
  std::string null_mode = text;
  const std::string mode = "\"documentWriteMode\":\"insertAfterAnchor\"";
  // Replaces the value in place, because adding a second documentWriteMode would be refused as a
  // repeat.
  null_mode.replace(null_mode.find(mode), mode.size(), "\"documentWriteMode\":null");
  const DocumentAgentRunContract read = parse_contract(null_mode).value();
  EXPECT_FALSE(read.document_write_mode.has_value());
  // Reading and validating are separate steps: the text parses without a write mode, and only
  // validate then refuses a proposal that lacks one.
  EXPECT_EQ(run_error_of(read.validate()), kContractDelivery);
  std::string null_delivery = text;
  // The proposal text holds no deliveryMode, so this insertion is not a repeat, and the null falls
  // back to the default.
  null_delivery.insert(1, "\"deliveryMode\":null,");
  EXPECT_EQ(parse_contract(null_delivery).value().delivery_mode, DocumentAgentDeliveryMode::Proposal);
}

// The JSON name is camelCase and the stored name is snake_case. They agree for one-word states
// such as "failed" and differ for longer ones, as in "modelWaiting" and "model_waiting", so a
// mix-up of the two shows only in the longer rows.
TEST(AgentRunStateNames, ThreeNamesPerState) {
  struct Case {
    AgentRunState state;
    std::string_view json;
    std::string_view display;
    std::string_view stored;
  };
  const std::vector<Case> cases = {
      {AgentRunState::Preparing, "preparing", "Preparing", "preparing"},
      {AgentRunState::ModelWaiting, "modelWaiting", "ModelWaiting", "model_waiting"},
      {AgentRunState::ToolExecuting, "toolExecuting", "ToolExecuting", "tool_executing"},
      {AgentRunState::Interrupted, "interrupted", "Interrupted", "interrupted"},
      {AgentRunState::ScopeChangeRequired, "scopeChangeRequired", "ScopeChangeRequired",
       "scope_change_required"},
      {AgentRunState::Finalizing, "finalizing", "Finalizing", "finalizing"},
      {AgentRunState::AwaitingReview, "awaitingReview", "AwaitingReview", "awaiting_review"},
      {AgentRunState::CompletedAccepted, "completedAccepted", "CompletedAccepted", "completed_accepted"},
      {AgentRunState::CompletedNoChange, "completedNoChange", "CompletedNoChange", "completed_no_change"},
      {AgentRunState::CompletedRejected, "completedRejected", "CompletedRejected", "completed_rejected"},
      {AgentRunState::CompletedSuperseded, "completedSuperseded", "CompletedSuperseded",
       "completed_superseded"},
      {AgentRunState::BudgetExhausted, "budgetExhausted", "BudgetExhausted", "budget_exhausted"},
      {AgentRunState::ContextExhausted, "contextExhausted", "ContextExhausted", "context_exhausted"},
      {AgentRunState::Failed, "failed", "Failed", "failed"},
      {AgentRunState::Cancelled, "cancelled", "Cancelled", "cancelled"},
  };
  // Stops the test if a state has no row, and keeps the index into kAllAgentRunStates within
  // range.
  ASSERT_EQ(cases.size(), kAgentRunStateCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The rows must stand in the order of kAllAgentRunStates, so a new state goes at the same
    // place in both.
    EXPECT_EQ(kAllAgentRunStates[i], c.state);
    EXPECT_EQ(agent_run_state_text(c.state), c.json);
    EXPECT_EQ(agent_run_state_display_name(c.state), c.display);
    EXPECT_EQ(agent_run_state_stored_name(c.state), c.stored);
    EXPECT_EQ(agent_run_state_from_stored_name(c.stored), c.state);
    // The reader takes a parsed JSON node, so a string node with the JSON name is put together by
    // hand.
    json::Node node;
    node.type = json::NodeType::String;
    node.text = std::string(c.json);
    EXPECT_EQ(read_agent_run_state(node).value(), c.state);
  }
  // A lookup by stored name accepts neither the JSON spelling nor the display spelling.
  EXPECT_FALSE(agent_run_state_from_stored_name("modelWaiting").has_value());
  EXPECT_FALSE(agent_run_state_from_stored_name("Failed").has_value());
}

}  // namespace
}  // namespace orvo::core::agent_run
