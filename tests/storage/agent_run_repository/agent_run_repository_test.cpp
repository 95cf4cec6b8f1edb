/*
 * Drives the run journal's repository functions against a test database and compares the outcome
 * with exact texts. A run is kept in three places: its row in task_runs, its ledger in
 * task_run_events and its checkpoint in task_run_checkpoints. load_run_detail returns them
 * together and refuses them when they disagree. The tests build a good journal with begin_run and
 * append, change it with raw SQL or a write at a limit, and then load it or ask for the next step.
 * Event sequences start at 0 and have no gaps, so a ledger whose newest event is 507 holds 508
 * events.
 */
#include "storage/agent_run_repository/agent_run_repository.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "storage/repository/stored_timestamp.h"
#include "tests/storage/agent_run_repository/agent_run_journal_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;
namespace repo = agent_run_repository;

// These three texts carry no "invalid local content: " prefix. The cases add it where they build
// the full message, because that is the form error().message() returns.
constexpr std::string_view kJournalDisagree = "Document Agent Run, event ledger, and checkpoint disagree";
constexpr std::string_view kJournalLedgerBound =
    "Document Agent Run event ledger exceeds its persistence bound";
constexpr std::string_view kJournalExhausted = "Document Agent Run event count is exhausted";

// Folds a result into one string, "ok" or the error text, so that a table of cases can hold
// success and failure in the same column. The non-template overload takes results that carry no
// value.
std::string journal_outcome(const StorageResult<void>& r) {
  return r ? std::string("ok") : r.error().message();
}
// Does the same for results with a value. The value is dropped, so a test that needs it has to
// keep the result itself.
template <class T>
std::string journal_outcome(const StorageResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST_F(AgentRunJournalTest, BegunRunLoadsWithItsLedgerAndCheckpoint) {
  const AgentRun run = begin_run();
  const auto detail = VALUE_OR_FAIL(repo::load_run_detail(db(), "r1"));
  EXPECT_EQ(detail.run, run);
  EXPECT_EQ(detail.checkpoint.run, run);
  ASSERT_EQ(detail.events.size(), 1u);
  EXPECT_EQ(detail.events[0].event_type, AgentRunEventType::RunCreated);
  // Asking for an unknown run id is an error, while asking for the latest run of a task without
  // runs, as done below for "t9", succeeds with an empty optional. Callers have to treat the two
  // differently.
  EXPECT_EQ(journal_outcome(repo::load_run_detail(db(), "nope")), "task run nope was not found");
  const auto latest = VALUE_OR_FAIL(repo::load_latest_run(db(), "t1"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->contract.attempt, 1);
  // Attempt 2 of the same task is created at the same kT1 as attempt 1, so the start time cannot
  // tell the two apart when the latest run is chosen.
  begin_run("r2", 2);
  EXPECT_EQ(VALUE_OR_FAIL(repo::load_latest_run(db(), "t1"))->contract.run_id, "r2");
  EXPECT_FALSE(VALUE_OR_FAIL(repo::load_latest_run(db(), "t9")).has_value());
  // A second insert of the same run is a constraint failure.
  const auto again = repo::insert_run(db(), run);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().failure_kind(), StorageFailureKind::Constraint);
}

TEST_F(AgentRunJournalTest, StoredColumnsUseNineDigitTimesAndSnakeCaseState) {
  AgentRun run = begin_run();
  ASSERT_OK(run.enter_model_waiting(kT2));
  // append calls update_run before it inserts the event, and that is what brings the new state and
  // time into the row read below. The payload keeps its own camelCase text; the snake_case rule
  // concerns the state column.
  append(run, AgentRunEventType::StateChanged, {{"to", "modelWaiting"}});
  Statement q = MUST(db().prepare("SELECT state, started_at, updated_at FROM task_runs WHERE run_id = 'r1'"));
  ASSERT_TRUE(MUST(q.step()));
  EXPECT_EQ(MUST(q.column_text(0)), "model_waiting");
  // The start time is compared with a literal, which pins the stored format itself: nine fraction
  // digits and a closing Z. It stays at kT1, while updated_at follows the transition to kT2.
  EXPECT_EQ(MUST(q.column_text(1)), "2027-01-15T08:01:40.000000000Z");
  EXPECT_EQ(MUST(q.column_text(2)), format_timestamp(kT2));
  EXPECT_EQ(detail_outcome(), "ok");
}

TEST_F(AgentRunJournalTest, UpdateOfAnotherContractHashChangesNothing) {
  AgentRun run = begin_run();
  ASSERT_OK(run.enter_model_waiting(kT2));
  // The copy is taken after the transition, so the hash is the one field in which it differs from
  // a run that update_run would accept.
  AgentRun other = run;
  other.contract_hash = std::string(64, '0');
  // The run is no longer valid with a foreign hash, so it is refused before SQL.
  EXPECT_NE(journal_outcome(repo::update_run(db(), other)), "ok");
  // A valid run of another id finds no row.
  AgentRun stranger = MUST(AgentRun::create(journal_contract("r9"), kT1));
  // "r9" was never inserted, so the update matches no row. That is reported as an error and not as
  // a success that wrote nothing, so a caller cannot lose a step unnoticed.
  EXPECT_EQ(journal_outcome(repo::update_run(db(), stranger)),
            "invalid local content: Document Agent Run identity changed during update");
}

// Each case damages one thing in a good journal and names the exact refusal that load_run_detail
// must give. The first case changes nothing and proves that the journal is good to begin with,
// without which the other refusals would say little.
TEST_F(AgentRunJournalTest, TamperTable) {
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;
  };
  // The good ledger holds sequences 0 to 3 with the checkpoint at 3. Deleting 2 leaves 0, 1, 3 and
  // deleting 0 leaves 1, 2, 3, and both count as a gap. Deleting 3 leaves an unbroken 0, 1, 2 that
  // ends before the checkpoint, so the complaint is a disagreement. The last case adds 4 to 512,
  // which is 509 rows on top of 4, or 513 in all, one more than a full journal.
  const std::vector<Case> cases = {
      {"untouched", "", "ok"},
      {"model_turns + 1", "UPDATE task_runs SET model_turns = model_turns + 1",
       "invalid local content: " + std::string(kJournalDisagree)},
      {"another checkpoint hash",
       "UPDATE task_run_checkpoints SET checkpoint_hash = '" + std::string(64, 'b') + "'",
       "invalid local content: Document Agent checkpoint identity or Hash is invalid"},
      {"event 2 of 4 deleted", "DELETE FROM task_run_events WHERE sequence = 2",
       "invalid local content: Document Agent Run event sequence has a gap"},
      {"ledger starting at 1", "DELETE FROM task_run_events WHERE sequence = 0",
       "invalid local content: Document Agent Run event sequence has a gap"},
      {"camelCase state",
       "PRAGMA ignore_check_constraints = 1; UPDATE task_runs SET state = 'modelWaiting'; "
       "PRAGMA ignore_check_constraints = 0",
       "invalid local content: unknown persisted Document Agent Run state modelWaiting"},
      {"capitalised state",
       "PRAGMA ignore_check_constraints = 1; UPDATE task_runs SET state = 'Tool_executing'; "
       "PRAGMA ignore_check_constraints = 0",
       "invalid local content: unknown persisted Document Agent Run state Tool_executing"},
      {"no checkpoint", "DELETE FROM task_run_checkpoints",
       "invalid local content: Document Agent Run has no checkpoint"},
      {"second run_created", "UPDATE task_run_events SET event_type = 'run_created' WHERE sequence = 1",
       "invalid local content: " + std::string(kJournalDisagree)},
      {"first event not run_created",
       "UPDATE task_run_events SET event_type = 'state_changed' WHERE sequence = 0",
       "invalid local content: " + std::string(kJournalDisagree)},
      {"no events", "DELETE FROM task_run_events", "invalid local content: " + std::string(kJournalDisagree)},
      {"last event deleted", "DELETE FROM task_run_events WHERE sequence = 3",
       "invalid local content: " + std::string(kJournalDisagree)},
      {"checkpoint sequence column", "UPDATE task_run_checkpoints SET event_sequence = 1",
       "invalid local content: Document Agent checkpoint identity or Hash is invalid"},
      {"contract enlarged",
       "UPDATE task_runs SET contract_json = json_set(contract_json, '$.pad', printf('%.262144c', 'x'))",
       "invalid local content: Document Agent Run row exceeds its persistence bound"},
      {"row identity", "UPDATE task_runs SET protocol_version = 'document-loop-v1'",
       "invalid local content: Document Agent Run row has inconsistent immutable identity"},
      {"bad created_at", "UPDATE task_run_events SET created_at = 'yesterday' WHERE sequence = 1",
       "invalid timestamp"},
      {"513 tiny events",
       "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 512) "
       "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, created_at) "
       "SELECT 'e' || i, 'r1', i, 'bogus_type', '{}', 'x' FROM n",
       "invalid local content: " + std::string(kJournalLedgerBound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use run id "r1", and inserting an id that is still present fails with a
    // constraint error, so the previous journal has to go first.
    MUST(
        db().execute("DELETE FROM task_run_events; DELETE FROM task_run_checkpoints; DELETE FROM task_runs"));
    // Rebuilds the four events: run_created at 0, state_changed at 1 and two checkpoint_updated at
    // 2 and 3. append moves the checkpoint along with each of them.
    AgentRun run = begin_run();
    ASSERT_OK(run.enter_model_waiting(kT2));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
    append(run, AgentRunEventType::CheckpointUpdated, {{"note", 1}});
    append(run, AgentRunEventType::CheckpointUpdated, {{"note", 2}});
    // 513 events need the ignored check of the event type column: the bound
    // comes before any row is read, so the bogus type is never decoded.
    if (c.name == "513 tiny events") {
      MUST(db().execute("PRAGMA ignore_check_constraints = 1"));
      sql(c.sql);
      // Turns the column checks back on, so that the writes of later cases are held to the schema
      // again.
      MUST(db().execute("PRAGMA ignore_check_constraints = 0"));
    } else if (!c.sql.empty()) {
      sql(c.sql);
    }
    const std::string outcome = detail_outcome();
    // "invalid timestamp" marks a case compared by its beginning only: rfind with position 0 finds
    // a match solely at the start of the text. What follows that beginning is left open.
    if (c.expected == "invalid timestamp") {
      EXPECT_EQ(outcome.rfind("invalid local content: invalid timestamp", 0), 0u) << outcome;
    } else {
      EXPECT_EQ(outcome, c.expected);
    }
  }
}

TEST_F(AgentRunJournalTest, OffsetTimesLoadAsUtc) {
  begin_run();
  // 09:08:09 at two hours ahead of UTC is 07:08:09 UTC. The event is now dated years before the
  // run's start in 2027 and the journal still loads, so event times are not checked against the
  // run's times here.
  sql("UPDATE task_run_events SET created_at = '2024-05-06T09:08:09+02:00' WHERE sequence = 0");
  const auto detail = VALUE_OR_FAIL(repo::load_run_detail(db(), "r1"));
  EXPECT_EQ(format_timestamp(detail.events[0].created_at), "2024-05-06T07:08:09.000000000Z");
}

TEST_F(AgentRunJournalTest, PayloadBoundOnWrite) {
  AgentRun run = begin_run();
  ASSERT_OK(run.enter_model_waiting(kT2));
  // {"p":"xxx…"} is 8 bytes of framing.
  const auto payload_of = [](std::size_t bytes) {
    // bytes must be at least 8, since the subtraction is unsigned and would wrap to a huge length
    // below that.
    return nlohmann::json{{"p", std::string(bytes - 8, 'x')}};
  };
  // 524,288 bytes is the largest payload accepted and one byte more is refused, so the bound is
  // inclusive.
  for (const auto& [bytes, expected] : std::vector<std::pair<std::size_t, std::string>>{
           {524'288, "ok"},
           {524'289,
            "invalid local content: Document Agent Run event payload exceeds its persistence bound"}}) {
    const auto event = MUST(core::agent_run::AgentRunEvent::create(
        "r1", 1, AgentRunEventType::StateChanged, core::agent_run::JsonPayload(payload_of(bytes)), kT2));
    // Proves the framing count before the bound is tried. If the JSON text had another length, the
    // two cases would no longer sit on either side of the limit.
    ASSERT_EQ(event.payload.text().size(), bytes);
    EXPECT_EQ(journal_outcome(repo::insert_event(db(), event, AgentRunState::ModelWaiting)), expected)
        << bytes;
    // Frees sequence 1 for the next round. After the refused insert there is nothing to delete.
    MUST(db().execute("DELETE FROM task_run_events WHERE sequence = 1"));
  }
}

TEST_F(AgentRunJournalTest, LastFourSequencesAreKeptForStepsLeavingTheActiveStates) {
  AgentRun run = begin_run();
  ASSERT_OK(run.enter_model_waiting(kT2));
  append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
  // Adds rows 2 to 507 after the two real events, which gives 508 events and puts the checkpoint
  // on 507. The journal has to load at this point, or the refusals below could have another cause.
  fill_ledger(run, 507);
  EXPECT_EQ(detail_outcome(), "ok");
  struct Case {
    AgentRunState leaves_in;
    std::string expected;
  };
  // The state passed in is the one the run will have after the step. With 507 as the newest event,
  // the four states in which a run goes on working get no further number, while the four that stop
  // it or hand it to review get 508.
  const std::vector<Case> at_507 = {
      {AgentRunState::ModelWaiting, std::string("invalid local content: ") + std::string(kJournalExhausted)},
      {AgentRunState::ToolExecuting, std::string("invalid local content: ") + std::string(kJournalExhausted)},
      {AgentRunState::Preparing, std::string("invalid local content: ") + std::string(kJournalExhausted)},
      {AgentRunState::Finalizing, std::string("invalid local content: ") + std::string(kJournalExhausted)},
      {AgentRunState::Cancelled, "508"},
      {AgentRunState::Interrupted, "508"},
      {AgentRunState::AwaitingReview, "508"},
      {AgentRunState::Failed, "508"},
  };
  for (const Case& c : at_507) {
    // The granted number is turned into text, so "508" and an error message can share the expected
    // column.
    const auto next = repo::next_event_sequence(db(), "r1", c.leaves_in);
    EXPECT_EQ(next ? std::to_string(*next) : next.error().message(), c.expected)
        << core::agent_run::agent_run_state_text(c.leaves_in);
  }
  // 508 to 511 serve closing steps; after 511 nothing.
  for (std::int64_t newest = 508; newest <= 511; ++newest) {
    sql(fmt::format(
        "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, created_at) "
        "VALUES ('x{0}', 'r1', {0}, 'checkpoint_updated', '{{}}', '{1}')",
        newest, format_timestamp(run.updated_at)));
    const auto closing = repo::next_event_sequence(db(), "r1", AgentRunState::Cancelled);
    // Sequences 0 to 511 make 512 events. With 508 as the newest a closing step gets 509, with 510
    // it gets 511, and with 511 nothing is left even for closing.
    if (newest < 511) {
      EXPECT_EQ(journal_outcome(closing), "ok") << newest;
      // EXPECT_EQ above does not stop the test, so the value is read only if there is one.
      if (closing) {
        EXPECT_EQ(*closing, newest + 1);
      }
    } else {
      EXPECT_EQ(journal_outcome(closing),
                std::string("invalid local content: ") + std::string(kJournalExhausted));
    }
    EXPECT_NE(journal_outcome(repo::next_event_sequence(db(), "r1", AgentRunState::ModelWaiting)), "ok");
  }
  // A full journal of 512 events still loads.
  const auto checkpoint = MUST(core::agent_run::AgentRunCheckpoint::create(
      run, 511, core::agent_run::JsonPayload(nlohmann::json::object())));
  // The raw inserts left the checkpoint at 507. It has to move to 511, because a checkpoint that
  // is not on the newest event makes the load fail.
  MUST(repo::upsert_checkpoint(db(), checkpoint));
  EXPECT_EQ(detail_outcome(), "ok");
}

// Two limits apply to the sum of all payloads: a lower one for steps that keep the run active and
// a higher one for steps that end it. The space between them lets a run that has used up its
// active share still record how it ended.
TEST_F(AgentRunJournalTest, PayloadTotalKeepsRoomForClosingSteps) {
  AgentRun run = begin_run();
  ASSERT_OK(run.enter_model_waiting(kT2));
  append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
  // Bring the stored total to a known figure with raw rows of 500,000 bytes.
  Statement total_q =
      MUST(db().prepare("SELECT COALESCE(SUM(length(CAST(payload_json AS BLOB))), 0) FROM task_run_events "
                        "WHERE run_id = 'r1'"));
  ASSERT_TRUE(MUST(total_q.step()));
  // The payloads written by begin_run and append count towards the total too, so their size is
  // measured and not assumed. The cast to BLOB makes length count bytes and not characters.
  const std::int64_t base = MUST(total_q.column_int64(0));
  constexpr std::int64_t kChunk = 500'000;
  const std::int64_t chunks = 16;  // 8,000,000 bytes
  for (std::int64_t i = 0; i < chunks; ++i) {
    // 499,992 letters and 8 bytes of framing make 500,000 bytes, which is below the bound for one
    // payload. The rows take sequences 2 to 17. The checkpoint stays behind, which does not matter
    // because this test never loads the detail.
    sql(fmt::format(
        "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, created_at) "
        "VALUES ('big{0}', 'r1', {1}, 'checkpoint_updated', json_object('p', printf('%.{2}c', 'x')), "
        "'{3}')",
        i, i + 2, kChunk - 8, format_timestamp(run.updated_at)));
  }
  const std::int64_t stored = base + chunks * kChunk;
  // Builds the event for sequence 18, the first free one after the 16 raw rows, with a payload of
  // exactly the given size.
  const auto event_of_size = [&](std::int64_t bytes) {
    return MUST(core::agent_run::AgentRunEvent::create(
        "r1", chunks + 2, AgentRunEventType::CheckpointUpdated,
        core::agent_run::JsonPayload(
            nlohmann::json{{"p", std::string(static_cast<std::size_t>(bytes - 8), 'x')}}),
        kT2));
  };
  struct Case {
    AgentRunState leaves_in;
    std::int64_t total_after;
    std::string expected;
  };
  const std::string bound = "invalid local content: " + std::string(kJournalLedgerBound);
  // The middle case is the telling one: the same total, one byte over the active limit, is refused
  // for ModelWaiting and accepted for Failed.
  const std::vector<Case> cases = {
      {AgentRunState::ModelWaiting, repo::kMaxActivePayloadBytes, "ok"},
      {AgentRunState::ModelWaiting, repo::kMaxActivePayloadBytes + 1, bound},
      {AgentRunState::Failed, repo::kMaxActivePayloadBytes + 1, "ok"},
      {AgentRunState::Failed, repo::kMaxPayloadBytesTotal, "ok"},
      {AgentRunState::Failed, repo::kMaxPayloadBytesTotal + 1, bound},
  };
  for (const Case& c : cases) {
    // The event fills the distance from the stored total to the wanted one. That distance has to
    // stay within the bound for a single payload, or the refusal would come from that rule
    // instead.
    const auto event = event_of_size(c.total_after - stored);
    EXPECT_EQ(journal_outcome(repo::insert_event(db(), event, c.leaves_in)), c.expected) << c.total_after;
    // Takes an accepted event out again, so each case starts from the same stored total.
    sql(fmt::format("DELETE FROM task_run_events WHERE sequence = {}", chunks + 2));
  }
}

TEST_F(AgentRunJournalTest, ReviewedRunEndsAcceptedOrRejected) {
  // A proposal run of task "t2" brought to AwaitingReview through the primitives.
  add_task("t2");
  const auto contract = MUST(core::agent_run::DocumentAgentRunContract::new_for_protocol(
      "document-loop-v1", "p1", "t2", 1,
      [] {
        auto s = core::task::testing::block_edit_scope(true);
        s.task_id = "t2";
        return s;
      }(),
      {"d1", 3}, {"read_document"}, core::agent_run::DocumentAgentBudget::hard_limits(),
      core::agent_run::DocumentAgentDeliveryMode::Proposal, core::task::testing::held(kT1)));
  // Walks a new run through its states up to AwaitingReview, with one event and one checkpoint for
  // each. The shared contract is copied, so only the run id changes between the two journals.
  const auto review_journal = [&](std::string run_id) {
    auto c = contract;
    c.run_id = std::move(run_id);
    AgentRun run = MUST(AgentRun::create(c, kT1));
    MUST(repo::insert_run(db(), run));
    append(run, AgentRunEventType::RunCreated, nlohmann::json::object());
    ASSERT_OK(run.enter_model_waiting(kT1));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
    run.state = AgentRunState::ToolExecuting;  // the batch start is checked by the step rules, not here
    // The 0 is stored in the checkpoint as the index of the next tool call. The other steps pass
    // no index.
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object(), 0);
    ASSERT_OK(run.start_finalizing(kT1));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
    ASSERT_OK(run.await_review(kT1));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
  };
  review_journal("p1");
  // The run is looked up by its task id, not its run id. The flag picks the ending: true gives
  // CompletedAccepted and false gives CompletedRejected.
  const auto accepted = VALUE_OR_FAIL(repo::end_reviewed_run(db(), "t2", true, kT2));
  EXPECT_EQ(accepted.run.state, AgentRunState::CompletedAccepted);
  EXPECT_EQ(accepted.run.ended_at, kT2);
  EXPECT_EQ(accepted.events.back().event_type, AgentRunEventType::StateChanged);
  // Ending the review also adds an event and moves the checkpoint onto it; without that the load
  // below would fail.
  EXPECT_EQ(accepted.checkpoint.event_sequence, accepted.events.back().sequence);
  EXPECT_EQ(detail_outcome("p1"), "ok");
  // Ended: a second ending is refused and changes nothing.
  const auto again = repo::end_reviewed_run(db(), "t2", false, kT2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "invalid task transition from CompletedAccepted to CompletedRejected");
  EXPECT_EQ(VALUE_OR_FAIL(repo::load_run_detail(db(), "p1")).events.size(), accepted.events.size());

  // "p2" is again attempt 1 of "t2". With "p1" gone, it is the one run of the task that
  // end_reviewed_run can find.
  MUST(db().execute("DELETE FROM task_runs WHERE run_id = 'p1'"));
  review_journal("p2");
  const auto rejected = VALUE_OR_FAIL(repo::end_reviewed_run(db(), "t2", false, kT2));
  EXPECT_EQ(rejected.run.state, AgentRunState::CompletedRejected);
  EXPECT_EQ(journal_outcome(repo::end_reviewed_run(db(), "t9", true, kT2)), "task run t9 was not found");
}

}  // namespace
}  // namespace orvo::storage::testing
