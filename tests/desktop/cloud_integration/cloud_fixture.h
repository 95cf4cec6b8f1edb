#pragma once
// The cloud library in process: u1's account profile installed in a real
// application state, the account runtime signed in at the account double, the
// cloud library double on the same loopback HTTPS server, and a cloud client
// on libcurl whose clock the test sets. `shell` runs the application's
// command table over that state.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/cloud_integration/cloud_integration_runtime.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/cloud_library_double.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::cloud_integration {

class CloudFixture : public account_runtime::AccountRuntimeFixture {
 public:
  CloudFixture() : cloud(double_) {
    auto installed = profile_installation::install_account_profile(data_dir(), "u1");
    database = installed.account_profile.database_path;
    sources = installed.account_profile.source_directory;
    state = std::shared_ptr<state::AppState>(std::move(installed.state));
    store_credentials();
    account_runtime::AccountRuntimeOptions options;
    options.profile_switch = [](std::string_view, const account_runtime::WorkspaceSyncContext&) {
      return CommandResult<void>{};
    };
    runtime = std::make_shared<account_runtime::AccountRuntime>(make_runtime(std::move(options)));
    EXPECT_TRUE(runtime->refresh_session());
    EXPECT_TRUE(account_runtime::activate_authenticated_workspace(*runtime, "u1"));
    state->set_account_runtime(runtime);
    client = std::make_shared<CloudIntegrationRuntime>(http::BlockingHttpTransport::create(),
                                                       [this] { return now; });
    state->install_cloud_integration_runtime(client);
  }

  // One client operation for u1, inside the account runtime's wrapper.
  template <class F>
  auto call(F operation) {
    auto result = runtime->with_active_cloud_integration_context(
        "u1", [&](account_runtime::CloudIntegrationContext& context) { return operation(*client, context); });
    EXPECT_TRUE(result.has_value());
    return *std::move(result);
  }

  std::string sql(const std::string& query) const {
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                          orvo::testing::shell_quote(query));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  core::Timestamp now = core::Timestamp::parse_rfc3339("2026-12-14T10:00:00Z").value();
  orvo::testing::CloudLibraryDouble cloud;
  std::filesystem::path database;
  std::filesystem::path sources;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<account_runtime::AccountRuntime> runtime;
  std::shared_ptr<CloudIntegrationRuntime> client;
};

}  // namespace orvo::desktop::cloud_integration
