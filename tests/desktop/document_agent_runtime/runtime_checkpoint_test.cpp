/*
 * Checks the runtime checkpoint from two sides: how it is written to text and read back, and
 * whether it is accepted for a given run. The format tests encode the fixture's full record,
 * compare it with golden files and push edited payloads through a decode and re-encode round trip.
 * The validation tests start from a fixture run, apply a case's changes through small builders and
 * ask the run for its verdict. Refusals are turned into error names, so success and failure both
 * compare as plain strings. Each table case builds its own run, so no change carries over to the
 * next case.
 */
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "tests/desktop/document_agent_runtime/runtime_checkpoint_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::AgentRunState;
using Json = nlohmann::json;

// Decodes and encodes again, so an accepted payload comes back as the encoder's own text whatever
// form it arrived in, and a refused one comes back as its error name.
std::string decoded_text(std::string_view payload) {
  const auto checkpoint = decode_checkpoint_text(payload);
  if (!checkpoint) return std::string(runner_error_name(checkpoint.error()));
  return MUST(checkpoint_text(*checkpoint));
}

TEST(RuntimeCheckpointFormat, TheFullFormatEncodesAsItsGoldenAndDecodesBackToTheSameBytes) {
  const std::string golden = read_checkpoint_golden("base.json");
  const std::string encoded = MUST(checkpoint_text(full_format_checkpoint()));
  // The golden file ends in a newline that the encoder does not write, so it is added here before
  // comparing bytes.
  EXPECT_EQ(encoded + "\n", golden);
  EXPECT_EQ(decoded_text(encoded), encoded);
  // The decoded record is the encoded one, field for field where it compares.
  const auto decoded = MUST(decode_checkpoint_text(encoded));
  // These compare values, which the byte comparison alone would not tie to the source record. The
  // pending exchange is not among them; it is covered by the re-encoded bytes above.
  EXPECT_EQ(decoded.coverage_runtime, full_format_checkpoint().coverage_runtime);
  EXPECT_EQ(decoded.tool_state, full_format_checkpoint().tool_state);
  EXPECT_EQ(decoded.messages, full_format_checkpoint().messages);
}

// Each case patches the golden (RFC 6902); "encodes" is the patch that turns
// the golden into the expected re-encoding, null when decoding is refused.
TEST(RuntimeCheckpointFormat, TheDecodingTableOfTheFixtureFiles) {
  const Json base = Json::parse(read_checkpoint_golden("base.json"));
  const Json cases = Json::parse(read_checkpoint_golden("decode_cases.json"));
  // Guards against a fixture file that lost its cases: with an empty list the loop below would
  // pass without checking anything.
  ASSERT_GE(cases.size(), 15u);
  for (const Json& c : cases) {
    const std::string name = c.at("case").get<std::string>();
    // dump() writes compact text with object keys sorted, so the comparison below also holds the
    // encoder to that layout.
    const std::string payload = base.patch(c.at("patch")).dump();
    // Both patches apply to the base record; "encodes" is not applied on top of "patch". An empty
    // "encodes" patch therefore expects the unchanged base text.
    const std::string expected =
        c.at("encodes").is_null() ? std::string("InvalidCheckpoint") : base.patch(c.at("encodes")).dump();
    EXPECT_EQ(decoded_text(payload), expected) << name;
  }
}

TEST(RuntimeCheckpointFormat, RepeatedKeysAreRefusedAtAnyDepthAndThePositionalFormIsRead) {
  const std::string golden = MUST(checkpoint_text(full_format_checkpoint()));
  // A key given twice at the top and inside the pending exchange.
  std::string twice_top = golden;
  // Position 1 is just behind the opening brace. The repeat is inserted into the text because a
  // Json object holds a key only once and could not carry it.
  twice_top.insert(1, R"("version":1,)");
  EXPECT_EQ(decoded_text(twice_top), "InvalidCheckpoint");
  std::string twice_inner = golden;
  // The offset lands just behind the exchange's opening brace, so "model" is read first with the
  // value "other" and again at its own place.
  const std::size_t at =
      twice_inner.find(R"("pendingExchange":{)") + std::string(R"("pendingExchange":{)").size();
  twice_inner.insert(at, R"("model":"other",)");
  EXPECT_EQ(decoded_text(twice_inner), "InvalidCheckpoint");
  // The same record as an array of its values in declared order.
  const Json object = Json::parse(golden);
  // The array stops after toolState and leaves out the remaining fields, which shows that a
  // shorter array is accepted. The values must stay in this order, since a position is all that
  // identifies a field here.
  Json positional = Json::array({object["version"], object["contractHash"], object["resourceSelectionHash"],
                                 object["resourceManifestHash"], object["coverageLedgerHash"],
                                 object["coverageRuntime"], object["messages"], object["toolState"]});
  // The fields left out of the array fall back to their defaults: no pending exchange is written,
  // and the failure count comes back as 0.
  Json expected = object;
  expected.erase("pendingExchange");
  expected["consecutiveToolFailures"] = 0;
  EXPECT_EQ(decoded_text(positional.dump()), expected.dump());
}

TEST(RuntimeCheckpointFormat, TheArgumentHashIsSha256OfTheKeySortedCompactArguments) {
  // sha256 of {"a":[1,{"c":"é","d":null}],"b":true}, computed with sha256sum.
  const Json arguments = Json::parse(R"({"b":true,"a":[1,{"d":null,"c":"é"}]})");
  // The input gives b before a and d before c, so the order has to be settled at both depths, also
  // inside the array. The expected value is bare hex without the "sha256:" prefix that other
  // hashes in these tests carry.
  EXPECT_EQ(canonical_argument_hash(arguments),
            "2e25dd6b20c019b77fabc2001363177c1c47177d30b92d9732bfbaf5ffa982b3");
}

// One row of the validation table. The run is held as a function, so it is built only when the
// loop reaches the row.
struct ValidationCase {
  std::string name;
  std::function<CheckpointRun()> run;
  std::string expected;
};

// Takes the run by value and returns the changed copy, which lets a table row build and alter a
// run in a single expression.
CheckpointRun changed_run(CheckpointRun run, const std::function<void(CheckpointRun&)>& change) {
  change(run);
  return run;
}

// For "b0" this gives {"blockIds":["b0"]}.
Json blocks_arguments(const char* id) { return Json{{"blockIds", Json::array({id})}}; }

// The edit run with two read_blocks calls pending.
CheckpointRun two_calls(std::optional<std::string> first, std::optional<std::string> second) {
  CheckpointRun run = edit_checkpoint_run();
  run.pend({hashed_call("c1", "read_blocks", blocks_arguments("b0")),
            hashed_call("c2", "read_blocks", blocks_arguments("b1"))});
  // Replaces the empty results that pend() sized to the calls, so the list must keep one entry per
  // call; nullopt marks a call without a result. The run is still waiting for the model until a
  // case calls executing().
  run.checkpoint.pending_exchange->results = {std::move(first), std::move(second)};
  return run;
}

// The edit run executing one call whose result is `text`, under a result
// limit of 64 bytes.
CheckpointRun one_result(std::string text) {
  CheckpointRun run = edit_checkpoint_run();
  // The limit is changed on the run's contract in place. The contract hashes of run and checkpoint
  // stay as they were and still agree, so the result's size decides the case.
  run.detail.run.contract.budget.max_tool_result_bytes = 64;
  run.pend({hashed_call("c1", "read_blocks", blocks_arguments("b0"))});
  run.checkpoint.pending_exchange->results = {std::move(text)};
  run.executing(1);
  return run;
}

// The coverage run after `turns` model calls with its phase scheduled for `call`.
CheckpointRun scheduled_for(std::uint32_t turns, std::uint32_t call) {
  // The phase must be scheduled for the call after the turns already used: with 3 turns, call 4 is
  // accepted while 3 and 5 are refused. A retry is the exception, built below.
  CheckpointRun run = coverage_checkpoint_run();
  run.detail.run.model_turns = turns;
  run.checkpoint.coverage_runtime->scheduled->model_call_sequence = call;
  return run;
}

// ... with that call prepared again after an uncertain response.
CheckpointRun retried(std::uint32_t turns, std::uint32_t call, bool interrupted) {
  CheckpointRun run = scheduled_for(turns, call);
  // Repeating call 3 after 3 turns needs evidence of a retry. The prepared identity names the same
  // call number as the scheduled phase, and one of two proofs goes with it: an interruption for an
  // uncertain call, or an event recording the retry step.
  run.detail.checkpoint.prepared_model_call =
      core::agent_run::PreparedModelCallIdentity{call, "key-3", kCkptRequestHash};
  if (interrupted) {
    run.detail.run.state = AgentRunState::Interrupted;
    run.detail.run.interruption =
        core::agent_run::AgentRunInterruption{AgentRunInterruptionReason::ModelCallUncertain, {}};
  } else {
    // The event's modelCallId repeats the prepared identity's "key-3", which ties the retry step
    // to this very call.
    run.detail.events.push_back(MUST(core::agent_run::AgentRunEvent::create(
        "r1", 9, AgentRunEventType::StateChanged,
        core::agent_run::JsonPayload(Json{{"retryUncertainModelCall", true}, {"modelCallId", "key-3"}}),
        state_clock()())));
  }
  return run;
}

TEST(RuntimeCheckpointValidation, TheValidationTable) {
  const auto ok = std::string("ok");
  const auto refused = std::string("InvalidCheckpoint");
  const std::vector<ValidationCase> cases = {
      {"edit run as begun", [] { return edit_checkpoint_run(); }, ok},
      {"version 2",
       [] { return changed_run(edit_checkpoint_run(), [](auto& r) { r.checkpoint.version = 2; }); }, refused},
      {"another contract hash",
       [] {
         return changed_run(edit_checkpoint_run(),
                            [](auto& r) { r.checkpoint.contract_hash = std::string(64, '0'); });
       },
       refused},
      {"three tool failures in a row",
       [] {
         return changed_run(edit_checkpoint_run(),
                            [](auto& r) { r.checkpoint.consecutive_tool_failures = 3; });
       },
       ok},
      {"four tool failures in a row",
       [] {
         return changed_run(edit_checkpoint_run(),
                            [](auto& r) { r.checkpoint.consecutive_tool_failures = 4; });
       },
       refused},
      {"results [x, null] with one call executed",
       [] { return changed_run(two_calls("x", std::nullopt), [](auto& r) { r.executing(1); }); }, ok},
      {"results [null, x]",
       [] { return changed_run(two_calls(std::nullopt, "x"), [](auto& r) { r.executing(1); }); }, refused},
      {"a result while the model is awaited", [] { return two_calls("x", std::nullopt); }, refused},
      {"the index behind the results",
       [] { return changed_run(two_calls("x", "y"), [](auto& r) { r.executing(1); }); }, refused},
      {"a blank result", [] { return one_result(" \n\t\u3000"); }, refused},
      {"a result holding NUL", [] { return one_result(std::string("a\0b", 3)); }, refused},
      {"a result of exactly the limit", [] { return one_result(std::string(64, 'r')); }, ok},
      {"a result one byte over", [] { return one_result(std::string(65, 'r')); }, refused},
      {"arguments changed after hashing",
       [] {
         // The hash was computed over block "b0" and is left alone while the arguments now name
         // "b1". The arguments are shared as const, so they are replaced as a whole instead of
         // edited.
         return changed_run(one_result("x"), [](auto& r) {
           auto& call = r.checkpoint.pending_exchange->calls[0];
           call.arguments = std::make_shared<const Json>(blocks_arguments("b1"));
         });
       },
       refused},
      {"a tool the run does not offer",
       [] {
         // submit_answer belongs to the coverage run's tools. Its argument hash is correct here,
         // so the refusal rests on the name.
         return changed_run(edit_checkpoint_run(), [](auto& r) {
           r.pend({hashed_call("c1", "submit_answer", Json{{"answer", "a"}})});
         });
       },
       refused},
      {"tool execution without an exchange",
       [] { return changed_run(edit_checkpoint_run(), [](auto& r) { r.executing(0); }); }, refused},
      {"a terminal action with two calls",
       [] {
         // Both results are present and the index is 2, so the exchange agrees with itself; what
         // remains to refuse is a terminal action standing beside two calls.
         return changed_run(two_calls("x", "y"), [](auto& r) {
           r.executing(2);
           r.checkpoint.pending_exchange->terminal = terminal_action::CompleteNoChanges{"nothing to change"};
         });
       },
       refused},
      {"an exchange of another model call",
       [] {
         // pend() set the run to 1 model turn, so an exchange claiming call 2 does not belong to
         // its latest turn.
         return changed_run(two_calls(std::nullopt, std::nullopt),
                            [](auto& r) { r.checkpoint.pending_exchange->model_call_sequence = 2; });
       },
       refused},
      {"a request hash in upper case",
       [] {
         // The same 64 hex digits as the fixture's hash except for their case, so length and
         // alphabet cannot be the reason.
         return changed_run(two_calls(std::nullopt, std::nullopt), [](auto& r) {
           r.checkpoint.pending_exchange->request_hash = std::string(64, 'C');
         });
       },
       refused},
      {"a blank gateway request id",
       [] {
         return changed_run(two_calls(std::nullopt, std::nullopt),
                            [](auto& r) { r.checkpoint.pending_exchange->gateway_request_id = "  "; });
       },
       refused},
      {"an edit run with a resource hash",
       [] {
         return changed_run(edit_checkpoint_run(), [](auto& r) {
           r.checkpoint.resource_selection_hash = "s";
           r.checkpoint.resource_manifest_hash = "m";
         });
       },
       refused},
      {"coverage run as begun", [] { return coverage_checkpoint_run(); }, ok},
      {"a plan of 0 calls",
       [] {
         return changed_run(coverage_checkpoint_run(),
                            [](auto& r) { r.checkpoint.coverage_runtime->planned_model_calls = 0; });
       },
       refused},
      {"a plan above its worst case",
       [] {
         // The fixture's worst case is 6 calls, so 7 is the smallest plan that exceeds it.
         return changed_run(coverage_checkpoint_run(),
                            [](auto& r) { r.checkpoint.coverage_runtime->planned_model_calls = 7; });
       },
       refused},
      {"3 turns, phase for call 5", [] { return scheduled_for(3, 5); }, refused},
      {"3 turns, phase for call 4", [] { return scheduled_for(3, 4); }, ok},
      {"3 turns, phase for call 3", [] { return scheduled_for(3, 3); }, refused},
      {"call 3 retried while interrupted as uncertain", [] { return retried(3, 3, true); }, ok},
      {"call 3 retried after the retry step", [] { return retried(3, 3, false); }, ok},
      {"v1.2 without resource hashes",
       [] {
         return changed_run(coverage_checkpoint_run(), [](auto& r) {
           r.checkpoint.resource_selection_hash.reset();
           r.checkpoint.resource_manifest_hash.reset();
           r.checkpoint.coverage_ledger_hash.reset();
         });
       },
       refused},
      {"v1.2 coverage without a ledger hash",
       [] {
         // Selection and manifest hashes stay in place, so the missing ledger hash alone has to
         // cause the refusal.
         return changed_run(coverage_checkpoint_run(),
                            [](auto& r) { r.checkpoint.coverage_ledger_hash.reset(); });
       },
       refused},
      {"a ledger hash without a selection",
       [] {
         return changed_run(coverage_checkpoint_run(), [](auto& r) {
           r.checkpoint.resource_selection_hash.reset();
           r.checkpoint.resource_manifest_hash.reset();
         });
       },
       refused},
      {"v1 with the coverage tool set",
       [] {
         // Removes what the older protocol does not carry, hashes and coverage runtime alike, but
         // leaves the contract's coverage tools. That leaves the tool set in conflict with the
         // protocol version.
         return changed_run(coverage_checkpoint_run(), [](auto& r) {
           r.detail.run.contract.protocol_version = "document-loop-v1";
           r.checkpoint.resource_selection_hash.reset();
           r.checkpoint.resource_manifest_hash.reset();
           r.checkpoint.coverage_ledger_hash.reset();
           r.checkpoint.coverage_runtime.reset();
         });
       },
       refused},
      {"v1.1 with coverage and no ledger hash",
       [] {
         // The same gap that "document-loop-v1.2" refuses above is accepted under this version, so
         // the ledger hash requirement depends on the protocol.
         return changed_run(coverage_checkpoint_run(), [](auto& r) {
           r.detail.run.contract.protocol_version = "document-loop-v1.1";
           r.checkpoint.coverage_ledger_hash.reset();
         });
       },
       ok},
  };
  for (const ValidationCase& c : cases) EXPECT_EQ(c.run().validation(), c.expected) << c.name;
}

TEST(RuntimeCheckpointValidation, ARequestThatIsOnlyTooLargeIsLeftToTheLoop) {
  CheckpointRun run = edit_checkpoint_run();
  run.detail.run.contract.budget.max_model_request_bytes = 64;
  EXPECT_EQ(run.validation(), "ok");
  // A conversation the protocol does not allow is refused: a tool result
  // that answers no call.
  run.checkpoint.messages.push_back(core::agent_protocol::DocumentAgentModelMessage::tool_result("c9", "x"));
  // The 64-byte limit is still set and passed on its own above, so the added tool result is what
  // turns the verdict.
  EXPECT_EQ(run.validation(), "InvalidCheckpoint");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
