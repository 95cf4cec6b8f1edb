#pragma once
// Public shares in process: a real application state over u1's account
// profile, the account runtime signed in at the account double and the
// engine at the sync double (both HTTPS with the test CA). The stores' clocks
// are held still and moved on by the tests; the stored rows are read with
// the sqlite3 shell and the requests from the double's log.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/document_shares/share_operations.h"
#include "desktop/document_shares/share_publishing.h"
#include "desktop/workspace_commands/block_update.h"
#include "desktop/workspace_commands/document_commands.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_store.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/sync_double.h"

namespace orvo::desktop::document_shares {

class DocumentShareTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  DocumentShareTest()
      : sync(double_, dir.path() / "sync-double"), m_sync_url("ORVO_PLEN_SYNC_URL", sync.origin()) {
    auto installed = profile_installation::install_account_profile(data_dir(), "u1");
    database = installed.account_profile.database_path;
    profile = installed.account_profile;
    state = std::move(installed.state);
    store_credentials();
    account_runtime::AccountRuntimeOptions options;
    options.profile_switch = [](std::string_view, const account_runtime::WorkspaceSyncContext&) {
      return CommandResult<void>{};
    };
    auto runtime = std::make_shared<account_runtime::AccountRuntime>(make_runtime(std::move(options)));
    EXPECT_TRUE(runtime->refresh_session());
    EXPECT_TRUE(account_runtime::activate_authenticated_workspace(*runtime, "u1"));
    state->set_account_runtime(runtime);
    hold_clock(*state);
  }

  // The clock every store of the test reads: held still, moved on by `pass`.
  void hold_clock(state::AppState& on) {
    auto repository = state::lock(on.repository(), state::kDocumentRepositoryLockName).value();
    (*repository)->set_clock([now = m_now] { return core::Timestamp::from_unix_millis(now->load()); });
  }
  void pass(std::chrono::seconds seconds) { *m_now += seconds.count() * 1000; }

  // The application ends (its in-memory state with it) and starts again on
  // the same files.
  void restart() {
    const auto runtime = state->account_runtime();
    state.reset();
    auto store = storage::ProfileStore::open_durable(database, storage::RecoverInterruptedWork::Yes).value();
    state = std::make_unique<state::AppState>(profile, std::move(store));
    state->set_account_runtime(runtime);
    hold_clock(*state);
  }

  std::string new_document(const std::string& title) {
    return workspace_commands::create_document(*state, title, std::nullopt).value().id;
  }
  std::string sql(const std::string& query) const {
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                          orvo::testing::shell_quote(query));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }
  std::string pending_row(const std::string& document_id) const {
    return sql(
        "SELECT operation_kind, ifnull(expected_generation, ''), ifnull(operation_id, '') FROM "
        "pending_share_revokes WHERE document_id = '" +
        document_id + "'");
  }
  std::string share_row(const std::string& document_id) const {
    return sql("SELECT status, published_revision FROM document_shares WHERE document_id = '" + document_id +
               "'");
  }
  // The share requests the double saw.
  std::vector<nlohmann::json> share_requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream log(sync.log_path());
    for (std::string line; std::getline(log, line);) {
      auto request = nlohmann::json::parse(line);
      if (request["target"].get<std::string>().starts_with("/v1/shares/")) out.push_back(std::move(request));
    }
    return out;
  }
  int share_calls(const std::string& method) const {
    int n = 0;
    for (const auto& request : share_requests()) n += request["method"].get<std::string>() == method ? 1 : 0;
    return n;
  }
  // The share requests of `method` that reached the service, those it closed
  // unhandled included.
  int arrived(const std::string& method) const {
    int n = 0;
    for (const auto& request : sync.server.log())
      n += request.method == method && request.path.starts_with("/v1/shares/") ? 1 : 0;
    return n;
  }
  void fault(const std::string& json) { sync.set_faults(nlohmann::json::parse(json)); }
  // Replaces the text of the document's first block, as typing would.
  void edit(const std::string& document_id, const std::string& text) {
    const auto [block_id, hash] = [&] {
      auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
      const core::model::Document document = (*repository)->get_document(document_id).value();
      return std::pair(document.blocks.front().id, document.blocks.front().content_hash);
    }();
    ASSERT_TRUE(workspace_commands::update_block(*state, document_id, block_id, text, hash));
  }
  static constexpr const char* kDeleteRefused =
      R"({"path": "/v1/shares/*", "method": "DELETE", "status": 503, "contentType": "text/plain", "body": "x"})";
  ShareOperationContext context(const ShareSession& session) {
    return ShareOperationContext{*state, session.engine, session.fence};
  }
  // Runs the share pass of a background round on `on` (this device when
  // null); `requests` counts what it sent.
  CommandResult<bool> recover(state::AppState* on = nullptr, int* requests = nullptr) {
    state::AppState& device = on != nullptr ? *on : *state;
    auto session = begin_share_session(device, "u1");
    if (!session) return std::unexpected(session.error());
    return recover_pending_document_share_operations(
        ShareOperationContext{device, session->engine, session->fence, requests});
  }
  // Another device of the same account: a store of its own bound to the same
  // sync workspace, signed in through the same account runtime, holding the
  // document `document_id` as a pull would have left it there.
  std::unique_ptr<state::AppState> other_device_with(const std::string& document_id) {
    auto installed = profile_installation::install_account_profile(
        dir.path() / ("device-" + std::to_string(++m_devices)), "u1");
    installed.state->set_account_runtime(state->account_runtime());
    core::model::Document document = [&] {
      auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
      return (*repository)->get_document(document_id).value();
    }();
    {
      auto repository =
          state::lock(installed.state->repository(), state::kDocumentRepositoryLockName).value();
      document.workspace_id = (*repository)->bootstrap_state().workspace_id;
      EXPECT_TRUE((*repository)->documents().write_document(document));
    }
    hold_clock(*installed.state);
    return std::move(installed.state);
  }
  // Whether a share record brings a round on at once: the store's local
  // work once everything else in it counts as synced.
  bool share_work_due() {
    sql("UPDATE documents SET sync_status = 'synced'; UPDATE changesets SET sync_status = 'synced'; "
        "DELETE FROM sync_outbox");
    auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    return (*repository)->sync().has_local_work().value();
  }
  // Whether the window, reading the document's share state, offers to turn it
  // off without offering a link: "active" without a URL or changes to publish.
  static bool offers_only_turning_off(const std::optional<workspace_commands::DocumentShareState>& shown) {
    return shown && shown->status == "active" && !shown->url && !shown->has_unpublished_changes;
  }
  // The share control's word for the document on `on` (this device when
  // null), as the window reads it: "已共享", "共享 · 有修改", "共享" or, while
  // the service's side is not confirmed, "处理中"; the same read makes it a
  // document the window shows, whose share the rounds follow.
  std::string word(const std::string& document_id, state::AppState* on = nullptr) {
    const auto shown = workspace_commands::get_document_share(on != nullptr ? *on : *state, document_id);
    EXPECT_TRUE(shown) << shown.error().message();
    if (!shown || !*shown || (*shown)->status != "active") return "共享";
    if ((*shown)->pending) return "处理中";
    return (*shown)->url && (*shown)->has_unpublished_changes ? "共享 · 有修改" : "已共享";
  }

  orvo::testing::SyncDouble sync;
  std::filesystem::path database;
  workspace_profiles::WorkspaceProfile profile;
  std::unique_ptr<state::AppState> state;

 private:
  orvo::testing::ScopedEnvironment m_sync_url;
  int m_devices = 0;
  // 2026-01-01T00:00:00Z.
  std::shared_ptr<std::atomic<std::int64_t>> m_now =
      std::make_shared<std::atomic<std::int64_t>>(1767225600000);
};

}  // namespace orvo::desktop::document_shares
