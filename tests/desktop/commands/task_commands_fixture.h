#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "desktop/task_runtime/task_jobs.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/scripted_model_context.h"

namespace orvo::desktop::testing {

// What the task commands' tests share: the account profile of "u1", signed in with its
// workspace active, a task runtime whose attempts talk to `model`, and an in-process shell
// with a main window serving both.
class TaskCommandsFixture : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override {
    app = open_account_test_state(dir.path() / "profile", "u1");
    store_credentials();
    runtime = std::make_shared<account_runtime::AccountRuntime>(make_runtime());
    ASSERT_TRUE(runtime->refresh_session());
    {
      auto session = runtime->lock_session().value();
      session->active_workspace = account_runtime::WorkspaceMarker{"u1", session->generation};
    }
    app->set_account_runtime(runtime);
    tasks = std::make_shared<task_runtime::TaskRuntimeState>();
    tasks->set_model_factory([this](task_runtime::AttemptModelSetup) {
      return std::make_unique<orvo::testing::BorrowedModelContext>(model);
    });
    m_shell = std::make_unique<CommandShell>(std::vector<ipc::CommandDefinition>{},
                                             [this](platform::shell::Shell& shell) {
                                               shell.manage(app);
                                               shell.manage(tasks);
                                             });
    platform::shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(m_shell->shell.create_window(main).has_value());
  }
  void TearDown() override { m_shell.reset(); }

  CommandShell& command_shell() { return *m_shell; }

  std::shared_ptr<state::AppState> app;
  std::shared_ptr<account_runtime::AccountRuntime> runtime;
  std::shared_ptr<task_runtime::TaskRuntimeState> tasks;
  orvo::testing::ScriptedModelContext model;

 private:
  std::unique_ptr<CommandShell> m_shell;
};

}  // namespace orvo::desktop::testing
