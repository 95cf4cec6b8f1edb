// Finalizing runs the loop brought to finalizing: proposals with their
// source citations, and full-coverage answers with resolved citations.

#include "desktop/document_agent_runtime/finalize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/document_agent_runtime/runner.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "storage/runs/agent_run_store.h"
#include "tests/desktop/document_agent_runtime/coverage_runner_fixture.h"
#include "tests/desktop/document_agent_runtime/runner_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

using Json = nlohmann::json;
using Step = ScriptedModelStep;

// Each test calls propose() to bring a run to the point where a proposal is ready, then finalizes
// it and compares rows read straight from the database. The store is kept on disk, so damage done
// through sqlite() is what the next finalize call meets.
class FinalizeProposalTest : public RunnerTest {
 protected:
  // The clock is set before the store is opened because the store is given that clock. The
  // document and the source file must exist before new_state, which builds the run over both.
  void SetUp() override {
    *clock.now = core::task::testing::kT1;
    store = std::make_unique<storage::ProfileStore>(MUST(storage::ProfileStore::open_durable(
        dir.path() / "profile.sqlite", storage::RecoverInterruptedWork::No, {}, clock.clock())));
    storage::testing::add_documents(*store, {{.id = "d1", .title = "One", .paragraphs = paragraphs}});
    reader = std::make_unique<RepositoryDocumentAgentSourceReader>(*store);
    file = ready_source("notes.txt", {"first chunk text", "second chunk text"});
    new_state(MUST(store->get_document("d1")), {file});
  }

  // Reads both chunks and edits Block 1, then proposes citing the chunks in reverse.
  DocumentAgentRunOutcome propose() {
    // The model reads and edits in one reply with two calls. Its second reply cannot be scripted
    // beforehand, because it needs the citation ids that the read call returns.
    begin();
    const auto chunks = chunk_ids_of(file);
    ScriptedDocumentAgentModel model(
        {Step::reply({call("c1", "read_source_chunks", {{"chunkIds", chunks}}),
                      call("c2", "apply_draft_patch", replace_arguments(1, "beta two"))})});
    // Builds the submit_proposal reply from the tool results already in the request, so the cited
    // ids are the ones the run really handed out.
    model.responder =
        [](const core::agent_protocol::DocumentAgentModelRequest& request) -> std::optional<std::string> {
      std::vector<std::string> ids;
      for (const auto& message : request.messages) {
        if (message.role != core::agent_protocol::DocumentAgentModelRole::Tool || !message.content) continue;
        // Parsing with exceptions off turns malformed content into a value that is not an object,
        // which the next check skips. The patch call's result is skipped as well when it holds no
        // chunks.
        const Json result = Json::parse(*message.content, nullptr, false);
        if (!result.is_object() || !result.contains("result") || !result["result"].contains("chunks"))
          continue;
        // Inserting at the front reverses the order: chunks read as first, second are cited as
        // second, first. Without the reversal the test could not tell the proposal's order from
        // the file's order.
        for (const auto& chunk : result["result"]["chunks"]) ids.insert(ids.begin(), chunk["citationId"]);
      }
      return ::orvo::testing::gateway_reply_body(
          {call("c3", "submit_proposal", {{"summary", "Beta rewritten."}, {"citationIds", ids}})});
    };
    return drive_ok(model);
  }

  core::source::SourceFile file;
};

TEST_F(FinalizeProposalTest, CitationsAreNumberedInTheOrderTheProposalNamesThem) {
  // Asserted first, since finalizing a run that never reached a ready proposal would test
  // something else.
  ASSERT_TRUE(std::holds_alternative<run_outcome::ProposalReady>(propose()));
  const auto finalized = runner().finalize_proposal(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  EXPECT_EQ(finalized->run.run.state, core::agent_run::AgentRunState::AwaitingReview);
  const auto chunks = chunk_ids_of(file);
  // Sequences start at 0 and follow the proposal. The second chunk was cited first, so it gets 0
  // and the first chunk gets 1.
  EXPECT_EQ(sqlite("SELECT chunk_id || ':' || sequence FROM task_citations ORDER BY sequence"),
            chunks[1] + ":0\n" + chunks[0] + ":1");
  // Block indexes are zero-based, so index 1 is the block that propose() rewrote. DISTINCT giving
  // a single row shows that both citations point at it.
  const auto block = block_ids()[1];
  EXPECT_EQ(sqlite("SELECT DISTINCT target_block_id FROM task_citations"), block);
  // An answer finalizer on a proposal run, and the wrong state.
  EXPECT_EQ(runner_error_name(runner().finalize_answer(*store, run_id).error()), "InvalidState");
}

// The proposal was accepted while the source file still existed. Finalizing has to notice the
// change by itself, and a citation it cannot resolve ends the run instead of leaving it open for
// another try.
TEST_F(FinalizeProposalTest, ACitedSourceFileDeletedBeforeFinalizingFailsTheRun) {
  ASSERT_TRUE(std::holds_alternative<run_outcome::ProposalReady>(propose()));
  // Removed as another program would, the chunks left behind.
  sqlite("PRAGMA foreign_keys = OFF; DELETE FROM source_files WHERE source_file_id = '" + file.id + "'");
  const auto finalized = runner().finalize_proposal(*store, run_id);
  // The failure is both returned and stored: the caller gets InvalidToolState and the run's row
  // moves to failed.
  ASSERT_FALSE(finalized);
  EXPECT_EQ(runner_error_name(finalized.error()), "InvalidToolState");
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'"), "failed");
  // Once failed, finalizing again is refused and changes nothing.
  const std::string dump = sqlite(".dump");
  // The dump holds the whole database as text, so comparing it before and after catches a write to
  // any table, not just to the run's row.
  EXPECT_FALSE(runner().finalize_proposal(*store, run_id));
  EXPECT_EQ(sqlite(".dump"), dump);
}

// Finalizing twice must be harmless when the stored item still matches the run, and must be
// refused when it does not. Unlike a citation failure, this refusal leaves the run's state alone,
// so the pending review stays.
TEST_F(FinalizeProposalTest, AReplayOnAwaitingReviewPassesOnlyWhenItDerivesThePendingItem) {
  ASSERT_TRUE(std::holds_alternative<run_outcome::ProposalReady>(propose()));
  ASSERT_TRUE(runner().finalize_proposal(*store, run_id));
  // The same replay later on derives the same item: accepted, nothing written.
  *clock.now = core::task::testing::kT2;
  // The clock has moved on to kT2, so a replay that rewrote a row with a fresh time would show up
  // as a difference between the dumps.
  const std::string dump = sqlite(".dump");
  const auto replayed = runner().finalize_proposal(*store, run_id);
  ASSERT_TRUE(replayed) << runner_error_name(replayed.error());
  EXPECT_EQ(sqlite(".dump"), dump);
  // The pending item's message no longer what the run derives: refused, nothing written.
  sqlite("UPDATE task_messages SET content = 'Another summary.' WHERE role = 'assistant'");
  // Taken after the message is altered, so the comparison below covers only what the refused
  // replay does.
  const std::string changed = sqlite(".dump");
  const auto refused = runner().finalize_proposal(*store, run_id);
  ASSERT_FALSE(refused);
  // The mismatch is reported as Storage, not as InvalidToolState, and the run stays
  // awaiting_review instead of failing.
  EXPECT_EQ(runner_error_name(refused.error()), "Storage");
  EXPECT_EQ(sqlite(".dump"), changed);
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'"), "awaiting_review");
}

// Full-coverage answers brought to finalizing by the oracle; the one
// relevant fragment names the asked person twice, so its digest holds two
// evidence ranges and the answer cites that fragment twice.
class FinalizeCoverageAnswerTest : public CoverageRunnerTest {
 protected:
  // Twenty characters of three bytes each, 60 bytes in all, so character boundaries fall on
  // multiples of 3. The byte offsets in the cases below rely on this.
  static constexpr std::string_view kText = "名字为张三的人住在北京，张三也去过上海。";

  void answer_ready() {
    paragraphs = {std::string(kText)};
    fresh_store();
    add_question("名字为张三，在哪？");
    begin_question();
    auto model = oracle();
    // On failure the last journal entry is printed. An ASSERT in a helper returns only from the
    // helper, so the calling test would carry on.
    ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(model))) << journal().back();
  }
};

TEST_F(FinalizeCoverageAnswerTest, CitationsAreCheckedAgainstTheFragmentsOnceMore) {
  struct Case {
    std::string label;
    std::function<void(Json& map)> change;  // of the cited digest's stored map
    std::optional<Json> citations;          // the answer's, in place of its own
    std::string expected;
  };
  // 60, counted in bytes and not in characters, as evidence and citation ranges are.
  const std::uint64_t length = kText.size();
  const auto unchanged = [](Json&) {};
  // An array holding one citation that names a fragment and byte range directly instead of a
  // digest. Its range 0 to 3 covers exactly the first character, so the range itself falls on
  // boundaries.
  const Json exact = {{{"resourceId", "r:000"},
                       {"unitId", "u:000:000"},
                       {"fragmentId", "f:000:000:000"},
                       {"expectedFragmentHash", "sha256:" + std::string(64, '0')},
                       {"byteStart", 0},
                       {"byteEnd", 3}}};
  // A marker, not a citation list: being a string, it can never equal a real array of citations.
  // The rewrite below swaps it for the citations already stored.
  const Json own = "the answer's own";  // the citations as they are, written again
  // The changes to the map aim at one rule each. Offsets 1 and 14 are not multiples of 3 and so
  // cut a character, 3 to 3 is on a boundary but empty, and 61 is one past the end. Writing the
  // answer's own citations again must still pass, which shows that the rewriting alone does not
  // cause a refusal.
  const std::vector<Case> cases = {
      {"as accepted", unchanged, std::nullopt, "ok"},
      {"the digest no_match", [](Json& map) { map["relevance"] = "no_match"; }, std::nullopt,
       "InvalidToolState"},
      {"no evidence", [](Json& map) { map["evidence"] = Json::array(); }, std::nullopt, "InvalidToolState"},
      {"an empty range",
       [](Json& map) {
         map["evidence"][0] = {{"byteStart", 3}, {"byteEnd", 3}};
       },
       std::nullopt, "InvalidToolState"},
      {"a range starting inside a character", [](Json& map) { map["evidence"][0]["byteStart"] = 1; },
       std::nullopt, "InvalidToolState"},
      {"a range ending inside a character", [](Json& map) { map["evidence"][0]["byteEnd"] = 14; },
       std::nullopt, "InvalidToolState"},
      {"a range one byte past the text", [](Json& map) { map["evidence"][1]["byteEnd"] = kText.size() + 1; },
       std::nullopt, "InvalidToolState"},
      {"another fragment hash",
       [](Json& map) { map["expectedFragmentHash"] = "sha256:" + std::string(64, '0'); }, std::nullopt,
       "InvalidToolState"},
      {"its own citations written again", unchanged, own, "ok"},
      {"no citation while a digest is relevant", unchanged, Json::array(), "InvalidToolState"},
      {"an exact citation", unchanged, exact, "InvalidToolState"},
  };
  answer_ready();
  // The run is driven once and its finished state saved. Finalizing changes the store, so each
  // case starts from this copy and none sees what an earlier one left behind.
  save_store("ready.sqlite");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restore_store("ready.sqlite");
    rewrite_checkpoint([&](Json& payload) {
      auto& digests = payload["coverageRuntime"]["fragmentDigests"];
      // These checks guard the indexing done by the cases, such as evidence[1]. Inside a lambda an
      // ASSERT leaves only the lambda, so the case would still go on to finalize.
      ASSERT_EQ(digests.size(), 1U);
      ASSERT_EQ(digests[0]["map"]["evidence"].size(), 2U);
      c.change(digests[0]["map"]);
      // Cases that alter only the digest stop here and keep the accepted answer's call as it was.
      if (!c.citations) return;
      // The call and the terminal action it decided, changed alike.
      auto& exchange = payload["pendingExchange"];
      // The stored citations are copied out before the terminal action is overwritten, so the
      // marker case puts back exactly what was there.
      const Json citations = *c.citations == own ? exchange["terminal"]["citations"] : *c.citations;
      exchange["terminal"]["citations"] = citations;
      auto& call = exchange["calls"][0];
      call["arguments"]["citations"] = citations;
      // The hash is computed again over the changed arguments. Left stale, it could be the cause
      // of a refusal, and the case would say nothing about citations.
      call["argumentHash"] = canonical_argument_hash(call["arguments"]).value();
    });
    const auto finalized = runner().finalize_answer(*store, run_id);
    EXPECT_EQ(finalized ? "ok" : std::string(runner_error_name(finalized.error())), c.expected);
    // A refused answer must leave the run failed and no answer on any task, and a second attempt
    // must write nothing.
    if (!finalized) {
      EXPECT_EQ(run_state(), "failed");
      EXPECT_EQ(sqlite("SELECT count(*) FROM tasks WHERE document_answer_json IS NOT NULL"), "0");
      const std::string dump = sqlite(".dump");
      EXPECT_FALSE(runner().finalize_answer(*store, run_id));
      EXPECT_EQ(sqlite(".dump"), dump);
      continue;
    }
    // Two citations of the one fragment, in range order, each on character boundaries.
    const auto& citations = finalized->task.document_answer->citations;
    // Asserted, since the lines below index both citations.
    ASSERT_EQ(citations.size(), 2U);
    EXPECT_EQ(citations[0].fragment_id, citations[1].fragment_id);
    EXPECT_EQ(citations[0].byte_start, 0U);
    // The two ranges meet: the first starts at 0, the second begins where the first ends and
    // closes at byte 60. Together they cover the fragment with no gap or overlap.
    EXPECT_EQ(citations[0].byte_end, citations[1].byte_start);
    EXPECT_EQ(citations[1].byte_end, length);
    // An answer edits no document, so the run ends as completed without change and not as awaiting
    // review.
    EXPECT_EQ(run_state(), "completed_no_change");
  }
}

// A search-first question answered at once: exact citations are checked
// against the fragments by the tool and copied as given when finalized; a
// digest citation, which only a full-coverage run resolves, fails the run.
class FinalizeSearchAnswerTest : public CoverageRunnerTest {};

// The cases end in one of three ways: the tool refuses the call and the run never has an answer
// ready, the finalizer refuses an answer the tool let through, or the answer is stored with its
// ranges as given.
TEST_F(FinalizeSearchAnswerTest, ExactCitationsAreCheckedAgainstTheFragmentsWhenFinalized) {
  const std::string text = "名字为张三的人住在北京。";
  struct Case {
    std::string label;
    // Start and end in bytes, with the end not included. Left empty for the digest case, which
    // cites no range.
    std::vector<std::array<std::uint64_t, 2>> ranges;
    bool other_hash = false;  // the last citation's expected hash
    bool digest = false;      // one digest citation instead
    std::string expected;     // the finalizer's answer, or the tool's code for a refused call
  };
  // Twelve characters of three bytes give 36. The split at 9 falls after the third character,
  // while a start of 1 cuts the first one and an end of 37 runs past the text.
  const std::uint64_t length = text.size();
  const std::vector<Case> cases = {
      {"the whole text", {{0, length}}, false, false, "ok"},
      {"two citations of one fragment", {{0, 9}, {9, length}}, false, false, "ok"},
      {"one byte past the text", {{0, length + 1}}, false, false, "FROZEN_CONTENT_CHANGED"},
      {"inside a character", {{1, length}}, false, false, "FROZEN_CONTENT_CHANGED"},
      {"the second with another hash", {{0, 9}, {9, length}}, true, false, "FROZEN_CONTENT_CHANGED"},
      {"a digest citation", {}, false, true, "InvalidToolState"},
  };
  // Each case gets a fresh store and its own run, as the citations can be written only once that
  // run's workspace is known.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    paragraphs = {text};
    fresh_store();
    add_question("名字为张三，在哪？", "q", {},
                 core::resource_workspace::ResourceRetrievalPolicy::SearchFirst);
    begin_question();
    // Gives the workspace behind the stored checkpoint, from which the resource, unit and fragment
    // ids and the real fragment hash are taken. A refusal then comes from what the case changed
    // and not from a wrong id.
    const auto provider =
        MUST(resource_provider_for_checkpoint(*store, stored(), stored_checkpoint(), runner_environment()));
    ASSERT_TRUE(provider);
    const auto& item = provider->workspace().items.at(0);
    const auto& fragment = item.units.at(0).fragments.at(0);
    // The offsets in the cases are counted over the paragraph. They hold for the fragment only if
    // it contains the whole paragraph.
    ASSERT_EQ(fragment.text, text);
    Json citations = Json::array();
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      // Only the last citation gets the other hash. With two ranges the first stays valid, so the
      // refusal shows that the check goes beyond the first citation.
      const bool other = c.other_hash && i + 1 == c.ranges.size();
      const std::string hash = other ? "sha256:" + std::string(64, '0') : fragment.fragment_hash;
      citations.push_back(Json{{"resourceId", item.resource_id},
                               {"unitId", item.units[0].unit_id},
                               {"fragmentId", fragment.fragment_id},
                               {"expectedFragmentHash", hash},
                               {"byteStart", c.ranges[i][0]},
                               {"byteEnd", c.ranges[i][1]}});
    }
    if (c.digest) citations.push_back(Json{{"fragmentDigestId", "fd_" + std::string(64, 'a')}});
    ScriptedDocumentAgentModel model(
        {Step::reply({call("a1", "submit_answer", {{"answer", "In Beijing."}, {"citations", citations}})})});
    const auto outcome = drive_ok(model);
    // No finalizing is tried on this path, and the expected string is compared with the tool's
    // result code instead of a runner error name.
    if (!std::holds_alternative<run_outcome::AnswerReady>(outcome)) {
      // Refused by the tool: a failed result, and the model is asked again.
      EXPECT_EQ(result_codes(), std::vector<std::string>{c.expected});
      continue;
    }
    const auto finalized = runner().finalize_answer(*store, run_id);
    EXPECT_EQ(finalized ? "ok" : std::string(runner_error_name(finalized.error())), c.expected);
    if (!finalized) {
      EXPECT_EQ(run_state(), "failed");
      continue;
    }
    const auto& stored_citations = finalized->task.document_answer->citations;
    // The count is asserted before indexing. The ranges must come back unchanged and in the order
    // submitted.
    ASSERT_EQ(stored_citations.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(stored_citations[i].byte_start, c.ranges[i][0]);
      EXPECT_EQ(stored_citations[i].byte_end, c.ranges[i][1]);
    }
    // A search-first run does not check the whole text, so its answer carries no coverage record.
    EXPECT_FALSE(finalized->task.document_answer->coverage);
  }
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
