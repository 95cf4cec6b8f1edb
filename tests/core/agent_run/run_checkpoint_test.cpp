/*
 * Checks which run checkpoints and run events are accepted, how a checkpoint is written as JSON
 * and how that text is hashed. The helpers build a run by setting its fields directly, which lets
 * a table row pair a run state with a checkpoint sequence, a prepared model call and a tool
 * cursor, and then compare the error text. Later tests cover the rollback of a refused model call,
 * a round trip through text and hash, and the id limits and stored names of events. A result
 * without an error shows up as "ok" in these comparisons.
 */
#include "core/agent_run/run_checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "core/hash/sha256.h"
#include "tests/core/agent_run/agent_run_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::agent_run {
namespace {

using namespace testing;
using S = AgentRunState;

const Timestamp kCheckpointT1 = Timestamp::from_unix(1'800'000'200, 0);
// Has the 64 hex digits a request hash needs; the 63-digit variants below are refused.
const std::string kCheckpointHash(64, 'c');

// Sets the state on a new run directly instead of moving it there through transitions. An ended
// state also needs ended_at, because validation calls a Failed run without it inconsistent.
AgentRun checkpoint_run(S state) {
  AgentRun run = AgentRun::create(proposal_contract(), kRunT0).value();
  run.state = state;
  run.updated_at = kCheckpointT1;
  if (is_ended_state(state)) run.ended_at = kCheckpointT1;
  return run;
}

// Builds an interrupted run whose cursor takes its model call sequence from model_turns. The
// checkpoint sequence must equal the one later given to the checkpoint: a cursor naming 4 against
// checkpoint 5 is refused. With the reason ModelCallUncertain, the uncertain id must also equal
// the key of the prepared call.
AgentRun interrupted_run(AgentRunInterruptionReason reason, ResumeState resume,
                         std::int64_t checkpoint_sequence,
                         std::optional<std::uint64_t> tool_index = std::nullopt,
                         std::optional<std::string> uncertain = std::nullopt, std::uint32_t model_turns = 0) {
  AgentRun run = checkpoint_run(S::Interrupted);
  run.model_turns = model_turns;
  ResumeCursor cursor;
  cursor.resume_state = resume;
  cursor.checkpoint_sequence = checkpoint_sequence;
  cursor.model_call_sequence = model_turns;
  cursor.next_tool_call_index = tool_index;
  cursor.uncertain_model_call_id = std::move(uncertain);
  run.interruption = AgentRunInterruption{reason, cursor};
  return run;
}

PreparedModelCallIdentity prepared(std::int64_t sequence, std::string key = "k1") {
  return {sequence, std::move(key), kCheckpointHash};
}

JsonPayload empty_payload() { return JsonPayload(nlohmann::json::object()); }

// Compares whole messages, so a row fails if a different rule answers first. The negative sequence
// row also carries call 9 and tool index 99, which pins the version and sequence check ahead of
// the prepared call and tool cursor checks.
TEST(RunCheckpoint, ValidationTable) {
  const std::string version = invalid_run("Document Agent checkpoint version or sequence is invalid");
  const std::string prepared_bad =
      invalid_run("prepared model call identity is invalid for the checkpoint state");
  const std::string tool_bad = invalid_run("checkpoint tool cursor is invalid for its Run state");
  const std::string cursor_identity =
      invalid_run("Document Agent interruption cursor does not identify its checkpoint");
  const std::string no_prepared = invalid_run("uncertain model interruption has no prepared call identity");
  const std::string mismatch = invalid_run("uncertain model interruption does not match its prepared call");
  const std::string disagree =
      invalid_run("Document Agent interruption and checkpoint tool cursors disagree");
  using U = AgentRunInterruptionReason;
  struct Case {
    std::string name;
    AgentRun run;
    std::int64_t sequence;
    std::optional<PreparedModelCallIdentity> prepared;
    std::optional<std::uint64_t> tool_index;
    std::string expected;
  };
  // With two turns counted, a prepared call may carry sequence 2 or 3, the current turn or the
  // next one. Sequence 4 would skip a turn and is refused.
  AgentRun waiting2 = checkpoint_run(S::ModelWaiting);
  waiting2.model_turns = 2;
  // The tool index may run from 0 to 4 when four calls are allowed per turn: 4 stands just after
  // the last call, and 5 is refused. A ToolExecuting run needs this cursor, a ModelWaiting run
  // must not have one, and an interrupted run that resumes into ToolExecuting needs one equal to
  // its own.
  const std::vector<Case> cases = {
      {"preparing", checkpoint_run(S::Preparing), 0, std::nullopt, std::nullopt, "ok"},
      {"negative sequence", checkpoint_run(S::ToolExecuting), -1, prepared(9), 99, version},
      {"tools without cursor", checkpoint_run(S::ToolExecuting), 1, std::nullopt, std::nullopt, tool_bad},
      {"tools at 0", checkpoint_run(S::ToolExecuting), 1, std::nullopt, 0, "ok"},
      {"tools at the per-turn limit", checkpoint_run(S::ToolExecuting), 1, std::nullopt, 4, "ok"},
      {"tools above it", checkpoint_run(S::ToolExecuting), 1, std::nullopt, 5, tool_bad},
      {"waiting with cursor", checkpoint_run(S::ModelWaiting), 1, std::nullopt, 0, tool_bad},
      {"prepared turns + 1", waiting2, 1, prepared(3), std::nullopt, "ok"},
      {"prepared turns", waiting2, 1, prepared(2), std::nullopt, "ok"},
      {"prepared turns + 2", waiting2, 1, prepared(4), std::nullopt, prepared_bad},
      {"prepared 0", checkpoint_run(S::ModelWaiting), 1, prepared(0), std::nullopt, prepared_bad},
      {"prepared above maxModelTurns",
       [] {
         AgentRun r = checkpoint_run(S::ModelWaiting);
         // With 80 turns used, sequence 81 still satisfies the turns + 1 rule, so what refuses it
         // is the budget's limit of 80 model turns.
         r.model_turns = 80;
         return r;
       }(),
       1, prepared(81), std::nullopt, prepared_bad},
      {"63-digit request hash", checkpoint_run(S::ModelWaiting), 1,
       PreparedModelCallIdentity{1, "k", std::string(63, 'a')}, std::nullopt, prepared_bad},
      {"blank key", checkpoint_run(S::ModelWaiting), 1, prepared(1, "  "), std::nullopt, prepared_bad},
      {"prepared while executing tools", checkpoint_run(S::ToolExecuting), 1, prepared(1), 0, prepared_bad},
      {"interrupted at model boundary with prepared",
       interrupted_run(U::ManualPause, ResumeState::ModelWaiting, 5), 5, prepared(1), std::nullopt, "ok"},
      {"cursor names another checkpoint", interrupted_run(U::ManualPause, ResumeState::ModelWaiting, 4), 5,
       std::nullopt, std::nullopt, cursor_identity},
      {"uncertain without prepared",
       interrupted_run(U::ModelCallUncertain, ResumeState::ModelWaiting, 5, std::nullopt, "k1", 1), 5,
       std::nullopt, std::nullopt, no_prepared},
      {"uncertain key differs by a byte",
       interrupted_run(U::ModelCallUncertain, ResumeState::ModelWaiting, 5, std::nullopt, "k2", 1), 5,
       prepared(1), std::nullopt, mismatch},
      {"uncertain matching",
       interrupted_run(U::ModelCallUncertain, ResumeState::ModelWaiting, 5, std::nullopt, "k1", 1), 5,
       prepared(1), std::nullopt, "ok"},
      {"tool cursors 2 and 1", interrupted_run(U::ManualPause, ResumeState::ToolExecuting, 5, 2), 5,
       std::nullopt, 1, disagree},
      {"tool cursors agree", interrupted_run(U::ManualPause, ResumeState::ToolExecuting, 5, 2), 5,
       std::nullopt, 2, "ok"},
      {"interrupted tools without checkpoint cursor",
       interrupted_run(U::ManualPause, ResumeState::ToolExecuting, 5, 2), 5, std::nullopt, std::nullopt,
       tool_bad},
      {"ended", checkpoint_run(S::Failed), 3, std::nullopt, std::nullopt, "ok"},
      {"invalid run",
       [] {
         AgentRun r = checkpoint_run(S::Failed);
         // Takes away the end time that checkpoint_run set, so the run's own validation fails and
         // its message comes through in place of a checkpoint message.
         r.ended_at.reset();
         return r;
       }(),
       3, std::nullopt, std::nullopt, invalid_run("Document Agent Run state is inconsistent")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_error_of(AgentRunCheckpoint::create_with_progress(c.run, c.sequence, empty_payload(),
                                                                    c.prepared, c.tool_index)),
              c.expected)
        << c.name;
  }
  // A checkpoint of version 2 is refused first, whatever else is wrong.
  AgentRunCheckpoint v2 =
      AgentRunCheckpoint::create(checkpoint_run(S::Preparing), 0, empty_payload()).value();
  // The fields are changed after a successful create, so validate has to judge the stored values
  // again. Index 9 would be refused as well, being above the per-turn limit of 4.
  v2.checkpoint_version = 2;
  v2.next_tool_call_index = 9;
  EXPECT_EQ(run_error_of(v2.validate()), version);
  // This create takes no tool cursor, so it cannot make a checkpoint for a ToolExecuting run; that
  // needs create_with_progress.
  EXPECT_EQ(run_error_of(AgentRunCheckpoint::create(checkpoint_run(S::ToolExecuting), 1, empty_payload())),
            tool_bad);
}

TEST(RunCheckpoint, PrepareModelCallRestoresOnFailure) {
  AgentRunCheckpoint checkpoint =
      AgentRunCheckpoint::create(checkpoint_run(S::ModelWaiting), 1, empty_payload()).value();
  // No turn is counted yet, so 1 is the next sequence and 2 is refused. The optional must stay
  // empty afterwards, or the checkpoint would hold a call that was not accepted.
  EXPECT_NE(run_error_of(checkpoint.prepare_model_call(2, "k1", kCheckpointHash)), "ok");
  EXPECT_FALSE(checkpoint.prepared_model_call.has_value());
  ASSERT_OK(checkpoint.prepare_model_call(1, "k1", kCheckpointHash));
  // Taken after an accepted call, so the next refusal has something to restore: the old key and
  // hash must come back, not merely be cleared.
  const AgentRunCheckpoint before = checkpoint;
  EXPECT_NE(run_error_of(checkpoint.prepare_model_call(1, "k2", std::string(63, 'a'))), "ok");
  EXPECT_EQ(checkpoint, before);
  EXPECT_EQ(run_error_of(checkpoint.validate()), "ok");
}

// The written text is what gets hashed, so key order and escaping are part of a checkpoint's
// identity. Changing either gives a different hash for the same data.
TEST(RunCheckpointJson, KeySortedPayloadHashAndRoundTrip) {
  nlohmann::json unsorted = nlohmann::json::object();
  // The keys go in as zeta, alpha and y, b, but the text must list them as alpha, zeta and b, y.
  unsorted["zeta"] = 1;
  unsorted["alpha"] = nlohmann::json{{"y", "\u0001\u007f/é"}, {"b", nullptr}};
  const AgentRunCheckpoint checkpoint =
      AgentRunCheckpoint::create_with_progress(checkpoint_run(S::ToolExecuting), 3, JsonPayload(unsorted),
                                               std::nullopt, 2)
          .value();
  const std::string text = checkpoint_text(checkpoint).value();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"checkpointVersion":1,"run":{"contract":{)", 0), 0u) << text;
  // Only U+0001 is escaped; 0x7f, the slash and é stay as raw bytes. The second closing brace also
  // pins payload as the last key.
  EXPECT_NE(text.find("\"eventSequence\":3,\"nextToolCallIndex\":2,\"payload\":{\"alpha\":{\"b\":null,\"y\":"
                      "\"\\u0001\x7f/é\"},\"zeta\":1}}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("preparedModelCall"), std::string::npos);
  const std::string hash = checkpoint.checkpoint_hash().value();
  EXPECT_EQ(hash, hash::sha256_hex(text));
  const AgentRunCheckpoint read = parse_checkpoint(text).value();
  EXPECT_EQ(read, checkpoint);
  EXPECT_EQ(read.checkpoint_hash().value(), hash);
  // Without the optional keys both read as absent; null reads as absent too.
  std::string nulls = text;
  // Position 1 is just after the opening brace. The text already holds index 2, and a null in the
  // first place does not excuse the repeat.
  nulls.insert(1, R"("preparedModelCall":null,"nextToolCallIndex":null,"other":[1],)");
  EXPECT_FALSE(parse_checkpoint(nulls).has_value());  // nextToolCallIndex given twice
  std::string plain =
      checkpoint_text(AgentRunCheckpoint::create(checkpoint_run(S::Preparing), 0, empty_payload()).value())
          .value();
  std::string with_nulls = plain;
  // A Preparing checkpoint writes neither optional key, so here the nulls are not repeats, and the
  // unknown key is skipped.
  with_nulls.insert(1, R"("preparedModelCall":null,"nextToolCallIndex":null,"other":[1],)");
  const AgentRunCheckpoint plain_read = parse_checkpoint(with_nulls).value();
  EXPECT_FALSE(plain_read.prepared_model_call.has_value());
  EXPECT_FALSE(plain_read.next_tool_call_index.has_value());
}

TEST(RunEvent, IdentityTable) {
  struct Case {
    std::string run_id;
    std::int64_t sequence;
    bool valid;
  };
  // An id may have up to 320 bytes. The NUL row passes the length 2, because a plain literal would
  // end at the NUL and leave the valid id "r".
  const std::vector<Case> cases = {
      {"r", 0, true},  {std::string(320, 'r'), 5, true},  {std::string(321, 'r'), 0, false},
      {" ", 0, false}, {std::string("r\0", 2), 0, false}, {"r", -1, false},
  };
  for (const Case& c : cases) {
    const auto event =
        AgentRunEvent::create(c.run_id, c.sequence, AgentRunEventType::StateChanged, empty_payload(), kRunT0);
    EXPECT_EQ(event.has_value(), c.valid) << c.run_id.size() << " " << c.sequence;
    if (!event) {
      EXPECT_EQ(event.error().message(), invalid_run("Document Agent Run event identity is invalid"));
    }
  }
  AgentRunEvent event =
      AgentRunEvent::create("r", 0, AgentRunEventType::RunCreated, empty_payload(), kRunT0).value();
  // The caller passes no event id, so create makes one of 36 characters; validate still accepts
  // other ids up to 320 bytes.
  EXPECT_EQ(event.event_id.size(), 36u);
  event.event_id = std::string(320, 'e');
  EXPECT_EQ(run_error_of(event.validate()), "ok");
  event.event_id = std::string(321, 'e');
  EXPECT_NE(run_error_of(event.validate()), "ok");
  // Must follow the numeric values of the event types from 0, since the loop casts the index to
  // the type. A type inserted in the middle needs its name at the same place here.
  const std::vector<std::string_view> names = {"run_created",           "state_changed",
                                               "checkpoint_updated",    "model_call_prepared",
                                               "model_call_dispatched", "model_call_completed",
                                               "model_call_uncertain",  "tool_call_completed",
                                               "user_guidance_queued",  "uncertain_response_abandoned"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(event_type_stored_name(static_cast<AgentRunEventType>(i)), names[i]);
    EXPECT_EQ(event_type_from_stored_name(names[i]), static_cast<AgentRunEventType>(i));
  }
  EXPECT_FALSE(event_type_from_stored_name("RunCreated").has_value());
}

}  // namespace
}  // namespace orvo::core::agent_run
