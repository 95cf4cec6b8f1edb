#pragma once
// The executor's tests: a real store file holding task "t" (and its source
// files with their chunks), a target document "d1" whose Blocks the task's
// scope reads and writes, the tool state of a run over it, and one tool call
// at a time through DocumentAgentToolState::execute with every tool offered.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/agent_tools/tool_catalogue.h"
#include "core/agent_tools/tool_registry.h"
#include "core/source/source_records.h"
#include "desktop/document_agent_runtime/source_reader.h"
#include "desktop/document_agent_runtime/tool_state.h"
#include "storage/sources/source_store.h"
#include "tests/core/agent_draft/agent_draft_fixtures.h"
#include "tests/storage/tasks/task_store_fixture.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_agent_runtime::testing {

// Frozen at 1,800,000,000 s; every check runs 100 s later.
inline const core::UtcClock& state_clock() { return core::agent_draft::testing::kDraftClock; }

// Document "d1" at revision 7 with Blocks "b0", "b1", ... holding `texts`.
inline core::model::Document document_of(const std::vector<std::string>& texts) {
  core::model::Document d;
  d.id = "d1";
  d.workspace_id = "w";
  d.title = "T";
  d.revision = 7;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    d.blocks.push_back(core::agent_draft::testing::draft_test_block("b" + std::to_string(i), texts[i]));
  }
  return d;
}

// Task "t" reading every Block of `d`, writing them ("editBlocks"), inserting
// next to them.
inline core::scope::TaskScope edit_scope_over(const core::model::Document& d) {
  std::vector<std::string> ids;
  for (const auto& b : d.blocks) ids.push_back(b.id);
  core::scope::TaskScope s = MUST(core::scope::TaskScope::for_document_blocks(
      "t", "edit", d, ids, core::agent_draft::testing::kDraftFreezeClock));
  s.write_scope.block_ids = ids;
  s.write_scope.allow_insert_adjacent = true;
  s.document_write_mode = core::scope::DocumentWriteMode::EditBlocks;
  return s;
}

inline core::agent_tools::DocumentAgentToolRegistry every_tool() {
  const auto tools = core::agent_tools::all_tools();
  return {.tools = {tools.begin(), tools.end()}};
}

class ToolStateStoreTest : public storage::testing::TaskStoreTest {
 protected:
  void SetUp() override {
    *clock.now = core::task::testing::kT1;
    store = std::make_unique<storage::ProfileStore>(MUST(storage::ProfileStore::open_durable(
        dir.path() / "profile.sqlite", storage::RecoverInterruptedWork::No, {}, clock.clock())));
    storage::testing::add_documents(*store, {{.id = "d1", .title = "One", .paragraphs = {"a"}}});
    reader = std::make_unique<RepositoryDocumentAgentSourceReader>(*store);
  }
  void TearDown() override {
    reader.reset();
    store.reset();
  }

  // A ready source file whose chunks hold `texts`, in order.
  core::source::SourceFile ready_source(std::string name, const std::vector<std::string>& texts) {
    storage::SourceStore sources = store->sources();
    core::source::SourceFile file = MUST(sources.create_source_file(storage::testing::pending_source(
        *store, std::move(name), core::source::SourceLifecycle::Temporary, core::task::testing::kT0)));
    std::vector<core::source::SourceChunk> chunks;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      chunks.push_back(MUST(core::source::SourceChunk::create(file.id, static_cast<std::int64_t>(i),
                                                              std::nullopt, std::nullopt, texts[i])));
    }
    return MUST(sources.replace_source_chunks(file.id, std::move(chunks),
                                              core::source::SourceExtractionStrategy::ChunkedRetrieval));
  }

  std::vector<std::string> chunk_ids_of(const core::source::SourceFile& file) {
    std::vector<std::string> ids;
    for (const auto& c : MUST(store->sources().list_source_chunks(file.id))) ids.push_back(c.id);
    return ids;
  }

  // The state of a run of task "t" over `d` (the task stored with the
  // scope's source files added to it).
  DocumentAgentToolState new_state(const core::model::Document& d,
                                   const std::vector<core::source::SourceFile>& files = {}) {
    core::scope::TaskScope scope = edit_scope_over(d);
    for (const auto& f : files) {
      scope.read_scope.source_file_ids.push_back(f.id);
      scope.read_scope.frozen_source_files.push_back(core::scope::FrozenSourceFile::from_source(f));
    }
    // A document-agent task, stored with its source snapshot.
    add_task("t", scope, core::task::TaskPurpose::Edit, std::string("d1"),
             core::task::TaskExecutionMode::DocumentLoopV1);
    return MUST(
        DocumentAgentToolState::from_frozen_document("t", scope, d, kDefaultMaxDraftBytes, state_clock()));
  }

  // One call of `tool` with `arguments` (JSON text) on `state`.
  DocumentAgentToolExecution run(DocumentAgentToolState& state, std::string_view tool,
                                 std::string_view arguments, std::string call_id = "call-1",
                                 std::string argument_hash = std::string(64, 'a'),
                                 std::size_t result_limit = kDefaultMaxToolResultBytes,
                                 DocumentAgentResourceProvider* resources = nullptr) {
    return state.execute(
        every_tool(),
        core::agent_tools::make_model_tool_call(std::move(call_id), std::string(tool),
                                                nlohmann::json::parse(arguments), std::move(argument_hash)),
        kDefaultMaxDraftBytes, result_limit, *reader, resources, state_clock());
  }

  static std::string text_of(const DocumentAgentToolState& state) { return MUST(tool_state_json(state)); }

  // The result object of a call that succeeded.
  static nlohmann::json result_of(const DocumentAgentToolExecution& execution) {
    const auto envelope = nlohmann::json::parse(execution.envelope);
    EXPECT_EQ(envelope.value("ok", false), true) << execution.envelope;
    return envelope.value("result", nlohmann::json());
  }

  // The code of a call that failed; the state must be byte for byte as it was.
  std::string failure_of(DocumentAgentToolState& state, std::string_view tool, std::string_view arguments,
                         DocumentAgentResourceProvider* resources = nullptr) {
    const std::string before = text_of(state);
    const DocumentAgentToolExecution execution =
        run(state, tool, arguments, "call-f", std::string(64, 'f'), kDefaultMaxToolResultBytes, resources);
    EXPECT_EQ(text_of(state), before) << tool << " " << arguments;
    EXPECT_FALSE(execution.terminal_action.has_value());
    const auto envelope = nlohmann::json::parse(execution.envelope);
    if (envelope.value("ok", true)) return "ok";
    return envelope["error"]["code"].get<std::string>();
  }

  ::orvo::testing::TempDirectory dir;
  std::unique_ptr<RepositoryDocumentAgentSourceReader> reader;
};

}  // namespace orvo::desktop::document_agent_runtime::testing
