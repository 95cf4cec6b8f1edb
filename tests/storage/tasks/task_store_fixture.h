#pragma once
// Shared set-up of the task-store tests: an in-memory store on a clock the
// test moves, document d1 in the store's workspace, and tasks stored through
// the store's own insert.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "storage/profile_store/profile_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_store.h"
#include "tests/core/tasks/task_fixtures.h"
#include "tests/storage/first_value.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/storage/stored_documents.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {

using core::task::testing::kT0;
using core::task::testing::kT1;

class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    *clock.now = kT1;
    store = std::make_unique<ProfileStore>(MUST(ProfileStore::in_memory({}, clock.clock())));
    add_documents(*store, {{.id = "d1", .title = "One", .paragraphs = {"a"}}});
  }

  Database& db() { return store_database(*store); }

  // A queued task `id` of the store's workspace over `scope`, stored with its
  // first message (the scope's instruction).
  core::task::AgentTask add_task(
      std::string id, core::scope::TaskScope scope = core::task::testing::read_only_scope(),
      core::task::TaskPurpose purpose = core::task::TaskPurpose::Edit,
      std::optional<std::string> primary = std::string("d1"),
      core::task::TaskExecutionMode mode = core::task::TaskExecutionMode::FastEdit) {
    scope.task_id = id;
    auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, std::move(primary), std::move(scope), mode, purpose,
        clock.clock());
    if (!task) broken_invariant("task refused: " + task.error().message());
    const auto message = MUST(core::task::TaskMessage::create(task->id, 0, core::task::TaskMessageRole::User,
                                                              task->scope.instruction, clock.clock()));
    auto stored = store->tasks().insert_new_task(*task, message);
    if (!stored) broken_invariant("task not stored: " + stored.error().message());
    return *std::move(task);
  }

  // Runs SQL that must succeed.
  void sql(std::string_view text) { ASSERT_OK(db().execute(text)); }

  std::string body(std::string_view task_id) {
    auto detail = store->tasks().get_task(task_id);
    if (!detail) return "error: " + detail.error().message();
    auto text = detail->body();
    return text ? *text : "error: " + text.error().message;
  }

  TestClock clock;
  std::unique_ptr<ProfileStore> store;
};

}  // namespace orvo::storage::testing
