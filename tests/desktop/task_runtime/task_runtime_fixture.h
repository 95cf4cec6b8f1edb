#pragma once
// The application state of one profile over a real store file in a private
// directory, with helpers that store a document, source files with chunks
// and tasks that read them, for the task-runtime tests.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scope/task_scope.h"
#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "desktop/state/app_state.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::testing {

class TaskRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state = open_test_state(m_directory.path());
    auto guard = state::lock(state->repository(), state::kDocumentRepositoryLockName);
    ASSERT_TRUE(guard.has_value());
    storage::ProfileStore& store = ***guard;
    m_workspace_id = store.bootstrap_state().workspace_id;
    auto created = store.notebooks().create_document_in_notebook(m_workspace_id, "Notes", std::nullopt);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    m_document = *std::move(created);
  }

  // Runs `work` on the state's store under its mutex.
  template <class Work>
  auto with_store(Work&& work) {
    auto guard = state::lock(state->repository(), state::kDocumentRepositoryLockName);
    if (!guard) throw std::runtime_error("store lock refused");
    return work(***guard);
  }

  // A ready source file named `name` with one chunk per text, each chunk on
  // page ordinal + 1 under the heading "Part".
  core::source::SourceFile add_source(const std::string& name, const std::vector<std::string>& texts,
                                      std::int64_t byte_size = 3) {
    return with_store([&](storage::ProfileStore& store) {
      auto pending = storage::testing::pending_source(store, name);
      pending.byte_size = byte_size;
      core::source::SourceFile file = MUST(store.sources().create_source_file(pending));
      std::vector<core::source::SourceChunk> chunks;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        chunks.push_back(MUST(core::source::SourceChunk::create(file.id, static_cast<std::int64_t>(i), "Part",
                                                                static_cast<std::int64_t>(i) + 1, texts[i])));
      }
      return MUST(store.sources().replace_source_chunks(
          file.id, std::move(chunks), core::source::SourceExtractionStrategy::ChunkedRetrieval));
    });
  }

  // A queued task `id` reading the document and `sources`, stored.
  std::string add_source_task(const std::string& id, const std::vector<core::source::SourceFile>& sources) {
    auto scope = MUST(core::scope::TaskScope::for_document_read(id, "Summarise", m_document));
    scope = MUST(std::move(scope).with_source_files(sources));
    auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        m_workspace_id, m_document.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
        core::task::TaskPurpose::Edit, core::system_utc_clock()));
    const auto message = MUST(core::task::TaskMessage::create(
        task.id, 0, core::task::TaskMessageRole::User, task.scope.instruction, core::system_utc_clock()));
    with_store(
        [&](storage::ProfileStore& store) { return MUST(store.tasks().insert_new_task(task, message)); });
    return id;
  }

  // What the sqlite3 program prints for `sql` on the store file.
  std::string cli(const std::string& sql) {
    const auto result = orvo::testing::run_command(
        "sqlite3 " + orvo::testing::shell_quote(database().string()) + " " + orvo::testing::shell_quote(sql));
    EXPECT_EQ(result.exit_code, 0) << sql;
    return result.out;
  }

  // The runtime begins attempts; the sqlite3 program stands in for it here.
  void begin_attempt(const std::string& task_id) {
    cli("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = '" + task_id + "'");
  }
  int stored_route_count(const std::string& task_id) {
    return std::stoi(cli("SELECT count(*) FROM task_model_routes WHERE task_id = '" + task_id + "'"));
  }

  // Poisons the store mutex as a holder that failed would.
  void poison_store() {
    try {
      auto guard = state::lock(state->repository(), state::kDocumentRepositoryLockName);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  std::filesystem::path database() const { return m_directory.path() / "workspace.sqlite3"; }
  const core::model::Document& document() const { return m_document; }

 private:
  orvo::testing::TempDirectory m_directory;
  std::string m_workspace_id;
  core::model::Document m_document;

 protected:
  std::shared_ptr<state::AppState> state;
};

}  // namespace orvo::desktop::testing
