/*
 * Drives the document agent's tools one call at a time against a tool state built over a small
 * document, checking both the JSON envelope each call returns and what it leaves in the state.
 * Calls go through the fixture's run; result_of unwraps a success, while failure_of also demands
 * that the serialized state stays byte for byte the same. The calls of one test share one state,
 * so their order matters: each accepted patch raises the draft revision by one, and the next patch
 * must name that revision. Later proposal, replay and citation checks rest on the edits and reads
 * made before them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "core/agent_tools/tool_registry.h"
#include "core/text/utf8.h"
#include "desktop/document_agent_runtime/tool_state.h"
#include "tests/desktop/document_agent_runtime/tool_state_fixture.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using testing::document_of;
using testing::state_clock;
using Json = nlohmann::json;

// Adds builders for apply_draft_patch arguments. Both copy the Block's hash out of the draft as it
// stands, so arguments must be built after the calls they are meant to follow.
class ToolExecutorTest : public testing::ToolStateStoreTest {
 protected:
  // Returns the whole argument text for one replacement, stamped with the draft's current
  // revision. A later patch makes that text stale, unless it is sent again under its old call id
  // as a replay.
  static std::string replace_args(const DocumentAgentToolState& state, std::string_view block_id,
                                  std::string_view markdown) {
    // block_id must name a Block that is in the draft now, since the iterator is dereferenced
    // directly.
    const auto& draft_block = *std::find_if(state.draft.blocks.begin(), state.draft.blocks.end(),
                                            [&](const auto& b) { return b.block.id == block_id; });
    return Json{{"draftRevision", state.draft.revision},
                {"operations",
                 {{{"operation", "replace_block"},
                   {"blockId", block_id},
                   {"expectedHash", draft_block.block.content_hash},
                   {"kind", "paragraph"},
                   {"markdown", markdown}}}}}
        .dump();
  }
  // Returns a single operation, not a whole argument object: the caller wraps it in "operations"
  // and supplies the draftRevision. The hash is that of the Block inserted after, because the new
  // Block has none yet.
  static Json insert_op(const DocumentAgentToolState& state, std::string_view after,
                        std::string_view markdown) {
    const auto& draft_block = *std::find_if(state.draft.blocks.begin(), state.draft.blocks.end(),
                                            [&](const auto& b) { return b.block.id == after; });
    return {{"operation", "insert_block"},
            {"afterBlockId", after},
            {"expectedAfterHash", draft_block.block.content_hash},
            {"kind", "paragraph"},
            {"markdown", markdown}};
  }
};

TEST_F(ToolExecutorTest, InspectDocumentPagesTheBaseBlocks) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format("block {}", i));
  // One Block that needs both whitespace folding and cutting when it is summarized.
  texts[3] = "word\t\nword " + std::string(300, 'x');
  DocumentAgentToolState state = new_state(document_of(texts));

  // 40 Blocks less a cursor of 32 leave 8, fewer than the limit of 16, so this is the last page
  // and it has no next cursor.
  const Json last = result_of(run(state, "inspect_document", R"({"cursor":32,"limit":16})"));
  ASSERT_EQ(last["blocks"].size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(last["blocks"][i]["relativeIndex"], 32 + i);
  EXPECT_TRUE(last["nextCursor"].is_null());
  // The count covers the whole scope, not the 8 Blocks of this page.
  EXPECT_EQ(last["authorizedBlockCount"], 40);
  EXPECT_EQ(last["documentId"], "d1");
  EXPECT_EQ(last["baseRevision"], 7);

  // A full page ends at 0 + 16, and that sum is the cursor to pass next.
  const Json first = result_of(run(state, "inspect_document", R"({"cursor":0,"limit":16})"));
  EXPECT_EQ(first["nextCursor"], 16);
  const std::string summary = first["blocks"][3]["summary"].get<std::string>();
  // The limit of 160 includes the ellipsis: "word word " takes 10 characters, 149 of the 300 x's
  // follow, and the ellipsis is the last one.
  EXPECT_EQ(core::text::count_code_points(summary), 160U);
  EXPECT_TRUE(summary.starts_with("word word xxx"));
  EXPECT_TRUE(summary.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(first["blocks"][0].size(), 4U);

  // A cursor equal to the Block count is a valid, empty page; 41 is one past it and fails.
  const Json end = result_of(run(state, "inspect_document", R"({"cursor":40,"limit":16})"));
  EXPECT_TRUE(end["blocks"].empty());
  EXPECT_TRUE(end["nextCursor"].is_null());
  EXPECT_EQ(failure_of(state, "inspect_document", R"({"cursor":41,"limit":16})"), "OBJECT_NOT_IN_SCOPE");
  // 16 was accepted above, so 17 is the first limit refused.
  EXPECT_EQ(failure_of(state, "inspect_document", R"({"cursor":0,"limit":17})"),
            "TOOL_ARGUMENT_LIMIT_EXCEEDED");
  EXPECT_EQ(failure_of(state, "no_such_tool", R"({})"), "UNKNOWN_TOOL");
}

TEST_F(ToolExecutorTest, SearchDocumentOrdersByFirstOffsetThenDocumentOrder) {
  // The later Blocks match at offset 0, the first one at offset 12.
  DocumentAgentToolState state = new_state(document_of(
      {"twelve bytes needle here", "Needle first", "no match", "NEEDLE again", "another needle"}));
  // The query matches in any case. The first offsets are b0 13, b1 0, b3 0 and b4 8, with none in
  // b2; sorting by offset and settling the tie of b1 and b3 by document order gives b1, b3, b4,
  // b0.
  const Json found = result_of(run(state, "search_document", R"({"query":"NeEdLe","limit":20})"));
  EXPECT_EQ(found["query"], "NeEdLe");
  std::vector<std::string> order;
  for (const auto& m : found["matches"]) order.push_back(m["blockId"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b3", "b4", "b0"}));
  EXPECT_EQ(found["matches"][0]["excerpt"], "Needle first");
  EXPECT_EQ(found["matches"][0].size(), 4U);

  // The limit cuts after the sort: b0 comes first in the document and matches too, yet b1 is the
  // one kept.
  const Json one = result_of(run(state, "search_document", R"({"query":"needle","limit":1})"));
  ASSERT_EQ(one["matches"].size(), 1U);
  EXPECT_EQ(one["matches"][0]["blockId"], "b1");
  // Finding nothing is a success with an empty list, not a failure.
  EXPECT_TRUE(result_of(run(state, "search_document", R"({"query":"absent","limit":5})"))["matches"].empty());
}

TEST_F(ToolExecutorTest, ReadBlocksAndReadDraftSeeTheirOwnBlocks) {
  DocumentAgentToolState state = new_state(document_of({"alpha", "beta", "gamma"}));
  // Blocks come back in the order asked for, here b2 before b0.
  const Json read = result_of(run(state, "read_blocks", R"({"blockIds":["b2","b0"]})"));
  ASSERT_EQ(read["blocks"].size(), 2U);
  EXPECT_EQ(read["blocks"][0]["blockId"], "b2");
  EXPECT_EQ(read["blocks"][0]["markdown"], "gamma");
  // One unknown id fails the whole call, even though b0 alone could be read.
  EXPECT_EQ(failure_of(state, "read_blocks", R"({"blockIds":["b0","zz"]})"), "OBJECT_NOT_IN_SCOPE");

  // One replacement and two insertions.
  const std::string first_call = replace_args(state, "b1", "beta 2");
  ASSERT_EQ(
      result_of(run(state, "apply_draft_patch", first_call, "call-1", std::string(64, '1')))["replayed"],
      false);
  // One insertion per call.
  const Json insert_one = {{"draftRevision", 1}, {"operations", {insert_op(state, "b0", "new one")}}};
  const Json applied =
      result_of(run(state, "apply_draft_patch", insert_one.dump(), "call-2", std::string(64, '2')));
  ASSERT_EQ(applied["createdBlockIds"].size(), 1U);
  const Json insert_two = {{"draftRevision", 2}, {"operations", {insert_op(state, "b2", "new two")}}};
  EXPECT_EQ(result_of(run(state, "apply_draft_patch", insert_two.dump(), "call-3",
                          std::string(64, '3')))["draftRevision"],
            3);
  // The tool picks the id of an inserted Block, so the test can learn it only from the result.
  const std::string inserted = applied["createdBlockIds"][0].get<std::string>();

  const auto drafted = run(state, "read_draft", Json{{"blockIds", {inserted, "b1"}}}.dump());
  // The summary covers the whole draft, 1 replacement + 2 insertions = 3 operations, although only
  // two Blocks were asked for. Searching the raw envelope pins the key order as well.
  EXPECT_NE(
      drafted.envelope.find(R"("diffSummary":{"insertionCount":2,"operationCount":3,"replacementCount":1})"),
      std::string::npos)
      << drafted.envelope;
  const Json draft_rows = result_of(drafted);
  EXPECT_EQ(draft_rows["blocks"][0]["markdown"], "new one");
  EXPECT_EQ(draft_rows["blocks"][1]["markdown"], "beta 2");
  EXPECT_EQ(draft_rows["draftHash"], state.draft.content_hash());
  EXPECT_TRUE(
      result_of(run(state, "read_draft", R"({"includeDiffSummary":false})"))["diffSummary"].is_null());
  // The inserted Block lives only in the draft. read_blocks looks at the base document, so the id
  // that read_draft just accepted is out of scope here.
  EXPECT_EQ(failure_of(state, "read_blocks", Json{{"blockIds", {inserted}}}.dump()), "OBJECT_NOT_IN_SCOPE");
  EXPECT_EQ(failure_of(state, "read_draft", R"({"blockIds":["zz"]})"), "OBJECT_NOT_IN_SCOPE");

  // The same call again is a replay; the same id with other arguments is not.
  const std::string before = text_of(state);
  // The draft is at revision 3 while these arguments name 0, so a replay has to be recognized
  // before the revision is checked. It answers with the revision the first run produced, 1, and
  // changes nothing.
  const Json replay = result_of(run(state, "apply_draft_patch", first_call, "call-1", std::string(64, '1')));
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["draftRevision"], 1);
  EXPECT_EQ(text_of(state), before);
  const std::string before_conflict = text_of(state);
  // These arguments are built from the current draft and would be valid under a new id. What is
  // refused is "call-1" arriving with another argument hash than the one it was first used with.
  const auto conflict =
      run(state, "apply_draft_patch", replace_args(state, "b0", "other"), "call-1", std::string(64, '9'));
  EXPECT_EQ(conflict.envelope, R"({"error":{"code":"TOOL_IDEMPOTENCY_CONFLICT"},"ok":false})");
  EXPECT_EQ(text_of(state), before_conflict);
  // The draft is at 3, so 2 is one behind. failure_of sends its own call id, which keeps this from
  // being taken for a replay.
  const Json stale = {{"draftRevision", 2}, {"operations", {insert_op(state, "b0", "late")}}};
  EXPECT_EQ(failure_of(state, "apply_draft_patch", stale.dump()), "STALE_DRAFT_REVISION");
}

TEST_F(ToolExecutorTest, AnOversizedResultUndoesTheCall) {
  DocumentAgentToolState state = new_state(document_of({"alpha", "beta"}));
  const std::string before = text_of(state);
  // The last argument limits the result to 60 bytes: room for the 53-byte failure envelope, but
  // not for the patch's own result. The edit must then be rolled back, or the model would be told
  // of a failure while the draft had changed.
  const auto execution = run(state, "apply_draft_patch", replace_args(state, "b0", "changed"), "call-1",
                             std::string(64, '1'), 60);
  EXPECT_EQ(execution.envelope, R"({"error":{"code":"TOOL_RESULT_TOO_LARGE"},"ok":false})");
  EXPECT_EQ(text_of(state), before);
  EXPECT_EQ(state.draft.revision, 0U);

  // A terminal call that does not fit yields no action either.
  ASSERT_TRUE(result_of(run(state, "apply_draft_patch", replace_args(state, "b0", "changed")))["replayed"] ==
              false);
  const auto proposal = run(state, "submit_proposal", R"({"summary":"s","citationIds":[]})", "call-2",
                            std::string(64, '2'), 60);
  EXPECT_EQ(proposal.envelope, R"({"error":{"code":"TOOL_RESULT_TOO_LARGE"},"ok":false})");
  EXPECT_FALSE(proposal.terminal_action.has_value());
}

TEST_F(ToolExecutorTest, UpdatePlanReplacesThePlanWhole) {
  DocumentAgentToolState state = new_state(document_of({"alpha"}));
  const Json three = result_of(run(
      state, "update_plan",
      R"({"steps":[{"step":"read","status":"completed"},{"step":"edit","status":"in_progress"},{"step":"submit","status":"pending"}]})"));
  EXPECT_EQ(three["steps"][1], (Json{{"step", "edit"}, {"status", "in_progress"}}));
  EXPECT_EQ(state.plan.size(), 3U);
  // A list of one step leaves one step, not four: nothing is merged with the three stored before.
  ASSERT_TRUE(run(state, "update_plan", R"({"steps":[{"step":"submit","status":"pending"}]})")
                  .envelope.starts_with(R"({"ok":true)"));
  EXPECT_EQ(state.plan.size(), 1U);
  EXPECT_TRUE(state.validate(kDefaultMaxDraftBytes, state_clock()).has_value());
}

TEST_F(ToolExecutorTest, TerminalToolsCheckBeforeTheyEnd) {
  DocumentAgentToolState state = new_state(document_of({"alpha", "beta"}));
  const auto registry = testing::every_tool();

  // Two things are wrong here, the unknown citation and the unchanged draft, and the citation is
  // reported. The next call has only the second fault and gets the other code.
  EXPECT_EQ(failure_of(state, "submit_proposal", R"({"summary":"s","citationIds":["nobody"]})"),
            "OBJECT_NOT_IN_SCOPE");
  EXPECT_EQ(failure_of(state, "submit_proposal", R"({"summary":"s","citationIds":[]})"),
            "TOOL_STATE_INVALID");
  // An unchanged draft is what this status claims, so the call is accepted and carries the action
  // that ends the run.
  const auto done = run(state, "finish_without_changes", R"({"status":"no_changes_needed","reason":"fine"})");
  EXPECT_EQ(done.envelope, R"({"ok":true,"result":{"status":"no_changes_needed"}})");
  ASSERT_TRUE(done.terminal_action.has_value());
  EXPECT_EQ(*done.terminal_action, DocumentAgentTerminalAction(terminal_action::CompleteNoChanges{"fine"}));

  // From here on the draft differs from the base: "no_changes_needed" would be untrue and is
  // refused, while "insufficient_context" still yields a pause.
  ASSERT_EQ(result_of(run(state, "apply_draft_patch", replace_args(state, "b0", "changed")))["draftRevision"],
            1);
  EXPECT_EQ(failure_of(state, "finish_without_changes", R"({"status":"no_changes_needed","reason":"fine"})"),
            "TOOL_STATE_INVALID");
  const auto paused =
      run(state, "finish_without_changes", R"({"status":"insufficient_context","reason":"?"})");
  EXPECT_EQ(*paused.terminal_action,
            DocumentAgentTerminalAction(terminal_action::PauseInsufficientContext{"?"}));

  const std::string before = text_of(state);
  const std::string arguments = R"({"summary":"one change","citationIds":[]})";
  // Built with the same id, tool and arguments as the runs below, so that their stored action can
  // be checked against it later.
  const auto call =
      core::agent_tools::make_model_tool_call("call-p", "submit_proposal", Json::parse(arguments));
  const auto first = run(state, "submit_proposal", arguments, "call-p");
  // Submitting twice under one call id is no replay: the state text stays the same and each run
  // makes a fresh proposal id.
  const auto second = run(state, "submit_proposal", arguments, "call-p");
  EXPECT_EQ(first.envelope,
            R"({"ok":true,"result":{"citationCount":0,"operationCount":1,"status":"proposal_ready"}})");
  EXPECT_EQ(text_of(state), before);
  const auto& proposal = std::get<terminal_action::SubmitProposal>(*first.terminal_action);
  EXPECT_NE(proposal.proposal_id,
            std::get<terminal_action::SubmitProposal>(*second.terminal_action).proposal_id);
  // The first pair of parentheses fetches the clock and the second reads it, so the creation time
  // comes from the clock handed to execute.
  EXPECT_EQ(proposal.proposal_created_at, state_clock()());
  EXPECT_EQ(proposal.summary, "one change");
  EXPECT_EQ(proposal.operations.size(), 1U);

  // Re-deriving the stored actions from their calls.
  EXPECT_TRUE(
      state.validate_terminal_action(registry, call, *first.terminal_action, state_clock()).has_value());
  const auto finish_call = core::agent_tools::make_model_tool_call(
      "call-q", "finish_without_changes", Json::parse(R"({"status":"insufficient_context","reason":"?"})"));
  EXPECT_TRUE(state.validate_terminal_action(registry, finish_call, *paused.terminal_action, state_clock()));
  // A proposal cannot stand as the outcome of a finish_without_changes call.
  EXPECT_EQ(
      state.validate_terminal_action(registry, finish_call, *first.terminal_action, state_clock()).error(),
      DocumentAgentToolStateError::ToolStateInvalid);
  // Only the operations differ from the genuine proposal, which shows that the payload is compared
  // and not just the kind of action.
  terminal_action::SubmitProposal emptied = proposal;
  emptied.operations.clear();
  EXPECT_EQ(state.validate_terminal_action(registry, call, emptied, state_clock()).error(),
            DocumentAgentToolStateError::ToolStateInvalid);
  // A further edit gives the draft a second changed Block, so the stored proposal with its one
  // operation no longer matches what the call would yield. The edit needs a new call id because
  // "call-1" already belongs to the first one.
  ASSERT_EQ(result_of(run(state, "apply_draft_patch", replace_args(state, "b1", "also"),
                          "call-3"))["draftRevision"],
            2);
  EXPECT_EQ(state.validate_terminal_action(registry, call, *first.terminal_action, state_clock()).error(),
            DocumentAgentToolStateError::ToolStateInvalid);
}

TEST_F(ToolExecutorTest, SourceToolsRecordOneCandidatePerChunk) {
  const std::string big(50'000, 'q');
  const auto source = ready_source("big.txt", {big, big, big, "  Short chunk text \n"});
  // Stored like the first file but not passed to new_state, so it exists and is still outside the
  // task's scope.
  const auto other = ready_source("other.txt", {"elsewhere"});
  DocumentAgentToolState state = new_state(document_of({"alpha"}), {source});
  const auto ids = chunk_ids_of(source);

  // Three chunks of 50,000 characters are too much for one read, and the read fails as a whole:
  // not even the first chunk becomes a citation candidate.
  EXPECT_EQ(failure_of(state, "read_source_chunks", Json{{"chunkIds", {ids[0], ids[1], ids[2]}}}.dump()),
            "SOURCE_READ_UNAVAILABLE");
  EXPECT_TRUE(state.citation_candidates.empty());
  EXPECT_EQ(failure_of(state, "read_source_chunks", Json{{"chunkIds", {chunk_ids_of(other)[0]}}}.dump()),
            "OBJECT_NOT_IN_SCOPE");
  EXPECT_EQ(failure_of(state, "search_sources",
                       Json{{"query", "q"}, {"sourceFileIds", {other.id}}, {"limit", 5}}.dump()),
            "OBJECT_NOT_IN_SCOPE");

  // One big chunk and the short one fit. The short chunk is asked for first, so it becomes
  // candidate 0.
  const Json two = result_of(run(state, "read_source_chunks", Json{{"chunkIds", {ids[3], ids[0]}}}.dump()));
  ASSERT_EQ(two["chunks"].size(), 2U);
  EXPECT_EQ(two["chunks"][0].size(), 8U);
  EXPECT_TRUE(two["chunks"][0]["heading"].is_null());
  EXPECT_EQ(two["chunks"][0]["fileName"], "big.txt");
  ASSERT_EQ(state.citation_candidates.size(), 2U);
  // Excerpts are trimmed at both ends, and the 50,000 q's of the other chunk are cut to 240
  // characters.
  EXPECT_EQ(state.citation_candidates[0].excerpt, "Short chunk text");
  EXPECT_EQ(core::text::count_code_points(state.citation_candidates[1].excerpt), 240U);

  // Reading a chunk again returns the citation id it already has and adds no second candidate, so
  // ids the model was given earlier stay valid.
  const Json again = result_of(run(state, "read_source_chunks", Json{{"chunkIds", {ids[3]}}}.dump()));
  EXPECT_EQ(again["chunks"][0]["citationId"], two["chunks"][0]["citationId"]);
  EXPECT_EQ(state.citation_candidates.size(), 2U);
  EXPECT_TRUE(state.validate(kDefaultMaxDraftBytes, state_clock()).has_value());

  // Search ignores case as well; the other three chunks hold nothing but q's, so only the last one
  // can match.
  const Json hits =
      result_of(run(state, "search_sources",
                    Json{{"query", "SHORT"}, {"sourceFileIds", {source.id}}, {"limit", 5}}.dump()));
  EXPECT_EQ(hits["query"], "SHORT");
  ASSERT_EQ(hits["matches"].size(), 1U);
  EXPECT_EQ(hits["matches"][0]["chunkId"], ids[3]);

  // Candidates come back in the order asked for, not the order read.
  const std::vector<std::string> asked = {state.citation_candidates[1].citation_id,
                                          state.citation_candidates[0].citation_id};
  const auto selected = VALUE_OR_FAIL(state.selected_citation_candidates(asked));
  EXPECT_EQ(selected[0], state.citation_candidates[1]);
  EXPECT_EQ(state.selected_citation_candidates(std::vector<std::string>{"nobody"}).error(),
            DocumentAgentToolStateError::ObjectNotInScope);
  // Asking for no citations is allowed even where there are no candidates.
  EXPECT_TRUE(DocumentAgentToolState::authorize_citation_ids({}, {}).has_value());

  // A proposal citing what was read.
  ASSERT_EQ(result_of(run(state, "apply_draft_patch", replace_args(state, "b0", "cited")))["draftRevision"],
            1);
  // The patch above is required first: without a change in the draft the proposal would be refused
  // whatever it cites.
  const auto proposal =
      run(state, "submit_proposal", Json{{"summary", "s"}, {"citationIds", {asked[0]}}}.dump(), "call-p");
  EXPECT_EQ(result_of(proposal)["citationCount"], 1);
}

TEST_F(ToolExecutorTest, ResourceToolsNeedAProvider) {
  DocumentAgentToolState state = new_state(document_of({"alpha"}));
  // The arguments are complete for each tool, so the refusal comes from the null provider that the
  // fixture passes by default and not from the argument checks.
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"inspect_resources", R"({"limit":4})"},
      {"inspect_resource", R"({"resourceId":"r","limit":4})"},
      {"search_resources", R"({"query":"a","resourceIds":[],"limit":4})"},
      {"read_resource_fragments",
       R"({"fragments":[{"resourceId":"r","unitId":"u","fragmentId":"f","expectedFragmentHash":"sha256:0000000000000000000000000000000000000000000000000000000000000000"}]})"},
      {"submit_answer", R"({"answer":"a","citations":[]})"},
  };
  for (const auto& [tool, arguments] : calls) {
    EXPECT_EQ(failure_of(state, tool, arguments), "SOURCE_READ_UNAVAILABLE") << tool;
  }
  // This tool needs no provider: it takes the results from its arguments and answers with their
  // count.
  const Json maps = result_of(run(state, "finalize_coverage_units",
                                  Json{{"results",
                                        {{{"resourceId", "r"},
                                          {"unitId", "u"},
                                          {"status", "no_match"},
                                          {"summary", "nothing"},
                                          {"fragmentDigestIds", {"fd_" + std::string(64, 'a')}}}}}}
                                      .dump()));
  EXPECT_EQ(maps, (Json{{"resultCount", 1}, {"status", "coverage_units_finalized"}}));
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
