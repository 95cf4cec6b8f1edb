#pragma once
// The application's command table on an in-process shell over a real store
// file in a private directory: the application state of one profile
// ("sources" beside the store is its source directory) and the queue of
// Markdown files opened from the system.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "desktop/state/app_state.h"
#include "desktop/system_file_open/pending_markdown_open_state.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::testing {

inline workspace_profiles::WorkspaceProfile test_profile(const std::filesystem::path& directory) {
  workspace_profiles::WorkspaceProfile profile;
  profile.profile_id = "test-profile";
  profile.directory = directory;
  profile.database_path = directory / "workspace.sqlite3";
  profile.source_directory = directory / "sources";
  return profile;
}

inline std::shared_ptr<state::AppState> open_test_state(const std::filesystem::path& directory) {
  workspace_profiles::WorkspaceProfile profile = test_profile(directory);
  std::filesystem::create_directories(profile.source_directory);
  auto store =
      storage::ProfileStore::open_durable(profile.database_path, storage::RecoverInterruptedWork::Yes);
  if (!store) ADD_FAILURE() << store.error().message();
  return std::make_shared<state::AppState>(std::move(profile), *std::move(store));
}

// As open_test_state, for an account's profile: the installed record names
// an account and the store is bound to `user_id`, as a signed-in start
// leaves it.
inline std::shared_ptr<state::AppState> open_account_test_state(const std::filesystem::path& directory,
                                                                const std::string& user_id) {
  workspace_profiles::WorkspaceProfile profile = test_profile(directory);
  profile.subject_hash = "subject-" + user_id;
  std::filesystem::create_directories(profile.source_directory);
  auto store =
      storage::ProfileStore::open_durable(profile.database_path, storage::RecoverInterruptedWork::Yes);
  if (!store) ADD_FAILURE() << store.error().message();
  auto bound = store->guest_claims().bind_account_profile(user_id, "ws-" + user_id, 1);
  if (!bound) ADD_FAILURE() << bound.error().message();
  return std::make_shared<state::AppState>(std::move(profile), *std::move(store));
}

class WorkspaceShell {
 public:
  // `before_run` manages more of the window's state (what a drag offered, the clipboard).
  explicit WorkspaceShell(std::function<void(platform::shell::Shell&)> before_run = nullptr)
      : state(open_test_state(m_directory.path())),
        pending(std::make_shared<system_file_open::PendingMarkdownOpenState>()),
        m_shell({}, [this, &before_run](platform::shell::Shell& shell) {
          shell.manage(state);
          shell.manage(pending);
          if (before_run) before_run(shell);
        }) {}

  platform::shell::IpcAnswer call(std::string_view command, std::string_view arguments) {
    return m_shell.call(command, arguments);
  }
  platform::shell::InProcessShell& shell() { return m_shell.shell; }
  platform::shell::IpcAnswer call_raw(std::string_view command, std::string bytes) {
    return m_shell.shell.invoke_raw("main", command, std::move(bytes)).get();
  }
  // The answer of a call that must succeed, parsed.
  nlohmann::json ok(std::string_view command, const nlohmann::json& arguments) {
    platform::shell::IpcAnswer answer = call(command, arguments.dump());
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return nlohmann::json::parse(answer.json, nullptr, false);
  }
  // The error object of a call that must fail.
  nlohmann::json error(std::string_view command, const nlohmann::json& arguments) {
    platform::shell::IpcAnswer answer = call(command, arguments.dump());
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
    return nlohmann::json::parse(answer.json, nullptr, false);
  }
  std::string workspace_id() {
    return ok("bootstrap_workspace", nlohmann::json::object())["workspace"]["id"];
  }

  const std::filesystem::path& directory() const { return m_directory.path(); }
  std::filesystem::path sources() const { return m_directory.path() / "sources"; }
  std::filesystem::path database() const { return m_directory.path() / "workspace.sqlite3"; }

 private:
  orvo::testing::TempDirectory m_directory;

 public:
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<system_file_open::PendingMarkdownOpenState> pending;

 private:
  CommandShell m_shell;
};

}  // namespace orvo::desktop::testing
