// `sync-once PROFILE_DIR`: one real sync round on the profile's store
// (PROFILE_DIR/workspace.sqlite3) through the real client, so that two-store
// and crash tests can sync without a window. The sync origin comes from
// ORVO_PLEN_SYNC_URL as in the application; the account on standard input:
// {"accountUrl", "accessToken", "refreshToken", "userId", "deviceId",
// "workspaceId"} (tokens on standard input, never in the arguments). Prints
// the round's summary, or the failure's IPC code.

#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop/account_client/account_client.h"
#include "desktop/http/blocking_http_transport.h"
#include "desktop/workspace_sync/sync_engine.h"
#include "storage/profile_store/profile_store.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using namespace orvo::desktop;

VerbResult sync_once_verb(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("sync-once takes PROFILE_DIR"));
  auto config = nlohmann::json::parse(input, nullptr, false);
  const char* keys[] = {"accountUrl", "accessToken", "refreshToken", "userId", "deviceId", "workspaceId"};
  if (!config.is_object()) return std::unexpected(std::string("sync-once reads a JSON object on stdin"));
  for (const char* key : keys) {
    if (!config.contains(key) || !config[key].is_string())
      return std::unexpected(std::string("sync-once needs the text \"") + key + "\" on stdin");
  }
  auto store = storage::ProfileStore::open_durable(std::filesystem::path(args[0]) / "workspace.sqlite3",
                                                   storage::RecoverInterruptedWork::No);
  if (!store) return std::unexpected("store: " + store.error().message());
  auto client_config = account::AccountClientConfig::create(config["accountUrl"].get<std::string>(),
                                                            "https://gateway.invalid/");
  if (!client_config) return std::unexpected(std::string("accountUrl is not a usable origin"));
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto credentials = account::StoredCredentials::with_refresh_state(
      core::SecretText(config["accessToken"].get<std::string>()),
      core::SecretText(config["refreshToken"].get<std::string>()), now + 3600, now + 86'400,
      std::string(account::kFullScope), true, std::nullopt);
  if (!credentials) return std::unexpected(std::string("the tokens were refused"));
  auto tokens = std::make_shared<account::MemoryTokenStore>();
  if (!tokens->store(*credentials)) return std::unexpected(std::string("the tokens could not be held"));
  auto client = account::AccountClient::with_transport(
      *client_config, tokens, http::BlockingHttpTransport::create(),
      account::AccountClock{[now]() -> account::AccountResult<std::uint64_t> { return now; }});
  auto engine = workspace_sync::WorkspaceSyncEngine::from_environment(
      client, config["userId"].get<std::string>(), config["deviceId"].get<std::string>());
  if (!engine) return std::unexpected(workspace_sync::sync_error_code(engine.error()));
  workspace_sync::BorrowedWorkspaceSyncRepository access(*store);
  auto summary = engine->sync_once_with_access(access, config["workspaceId"].get<std::string>());
  if (!summary) {
    // The store's own text helps a developer; the application never shows it.
    const auto& error = summary.error();
    return std::unexpected(workspace_sync::sync_error_code(error) +
                           (error.storage ? ": " + error.storage->message() : std::string()));
  }
  out += nlohmann::json{{"uploaded", summary->uploaded},
                        {"applied", summary->applied},
                        {"skipped", summary->skipped},
                        {"lastPulledServerSeq", summary->last_pulled_server_seq},
                        {"lastAckedServerSeq", summary->last_acked_server_seq}}
             .dump() +
         "\n";
  return {};
}

const VerbRegistration kSyncOnce{
    {"sync-once", "PROFILE_DIR",
     "one sync round on PROFILE_DIR/workspace.sqlite3 against ORVO_PLEN_SYNC_URL; the account on stdin: "
     "{accountUrl, accessToken, refreshToken, userId, deviceId, workspaceId}",
     sync_once_verb}};

}  // namespace
}  // namespace orvo::devtool
