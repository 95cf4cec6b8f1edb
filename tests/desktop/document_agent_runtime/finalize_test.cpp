// Finalizing runs the loop brought to finalizing: proposals with their
// source citations, and full-coverage answers with resolved citations.

#include "desktop/document_agent_runtime/finalize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/document_agent_runtime/runner.h"
#include "storage/agent_run_repository/agent_run_store.h"
#include "tests/desktop/document_agent_runtime/runner_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

using Json = nlohmann::json;
using Step = ScriptedModelStep;

class FinalizeProposalTest : public RunnerTest {
 protected:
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
    begin();
    const auto chunks = chunk_ids_of(file);
    ScriptedDocumentAgentModel model(
        {Step::reply({call("c1", "read_source_chunks", {{"chunkIds", chunks}}),
                      call("c2", "apply_draft_patch", replace_arguments(1, "beta two"))})});
    model.responder =
        [](const core::agent_protocol::DocumentAgentModelRequest& request) -> std::optional<std::string> {
      std::vector<std::string> ids;
      for (const auto& message : request.messages) {
        if (message.role != core::agent_protocol::DocumentAgentModelRole::Tool || !message.content) continue;
        const Json result = Json::parse(*message.content, nullptr, false);
        if (!result.is_object() || !result.contains("result") || !result["result"].contains("chunks"))
          continue;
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
  ASSERT_TRUE(std::holds_alternative<run_outcome::ProposalReady>(propose()));
  const auto finalized = runner().finalize_proposal(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  EXPECT_EQ(finalized->run.run.state, core::agent_run::AgentRunState::AwaitingReview);
  const auto chunks = chunk_ids_of(file);
  EXPECT_EQ(sqlite("SELECT chunk_id || ':' || sequence FROM task_citations ORDER BY sequence"),
            chunks[1] + ":0\n" + chunks[0] + ":1");
  const auto block = block_ids()[1];
  EXPECT_EQ(sqlite("SELECT DISTINCT target_block_id FROM task_citations"), block);
  // An answer finalizer on a proposal run, and the wrong state.
  EXPECT_EQ(runner_error_name(runner().finalize_answer(*store, run_id).error()), "InvalidState");
}

TEST_F(FinalizeProposalTest, ACitedSourceFileDeletedBeforeFinalizingFailsTheRun) {
  ASSERT_TRUE(std::holds_alternative<run_outcome::ProposalReady>(propose()));
  // Removed as another program would, the chunks left behind.
  sqlite("PRAGMA foreign_keys = OFF; DELETE FROM source_files WHERE source_file_id = '" + file.id + "'");
  const auto finalized = runner().finalize_proposal(*store, run_id);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(runner_error_name(finalized.error()), "InvalidToolState");
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'"), "failed");
  // Once failed, finalizing again is refused and changes nothing.
  const std::string dump = sqlite(".dump");
  EXPECT_FALSE(runner().finalize_proposal(*store, run_id));
  EXPECT_EQ(sqlite(".dump"), dump);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
