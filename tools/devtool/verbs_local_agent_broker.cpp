// `local-agent-broker DATA_DIR STORE_PATH`: the application's local-agent
// broker over a store file, without a window, for the socket checks. The
// state is the application state over that store (profile id "broker"). It
// prints "listening SOCKET_PATH" once the socket is bound, then one line
// "event NAME PAYLOAD" per event the broker sends to the windows, and reads
// commands from standard input, one a line: "ready" settles the workspace
// (requests before it are answered WORKSPACE_NOT_READY), "invalidate"
// forgets every session ledger. Each command is acknowledged with "ok".
// The end of standard input stops the broker. A start failure is the
// verb's error.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/local_agent/local_agent_server.h"
#include "desktop/state/app_state.h"
#include "desktop/state/local_agent_runtime.h"
#include "storage/profile_store/profile_store.h"
#include "tools/devtool/devtool.h"
#include "tools/verb_program/verb_program.h"

namespace orvo::devtool {
namespace {

desktop::workspace_profiles::WorkspaceProfile broker_profile_of(const std::filesystem::path& store_path) {
  desktop::workspace_profiles::WorkspaceProfile profile;
  profile.profile_id = "broker";
  profile.directory = std::filesystem::absolute(store_path).parent_path();
  profile.database_path = std::filesystem::absolute(store_path);
  profile.source_directory = profile.directory / "sources";
  return profile;
}

std::mutex g_broker_output;

void print_line(const std::string& line) {
  std::lock_guard hold(g_broker_output);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

VerbResult local_agent_broker(std::span<const std::string_view> args, std::string_view input,
                              std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("local-agent-broker takes DATA_DIR STORE_PATH"));
  const std::filesystem::path store_path{std::string(args[1])};
  auto store = storage::ProfileStore::open_durable(store_path, storage::RecoverInterruptedWork::Yes);
  if (!store) return std::unexpected("cannot open the store: " + store.error().message());
  auto state = std::make_shared<desktop::state::AppState>(broker_profile_of(store_path), *std::move(store));
  auto server = desktop::local_agent::LocalAgentServer::start(
      state,
      [](std::string_view event, std::string_view payload) {
        print_line("event " + std::string(event) + " " + std::string(payload));
      },
      std::filesystem::path(std::string(args[0])));
  if (!server) return std::unexpected(server.error().message);
  print_line("listening " + (*server)->socket_path().string());
  auto command = [&](const std::string& line) {
    if (line == "ready") state->set_workspace_ready();
    if (line == "invalidate") state->local_agent_runtime()->invalidate_sessions();
    print_line("ok");
  };
  if (std::istream* live = streamed_input()) {
    for (std::string line; std::getline(*live, line);) command(line);
  } else {
    std::string lines(input);
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t end = std::min(lines.find('\n', at), lines.size());
      command(lines.substr(at, end - at));
      at = end + 1;
    }
  }
  (*server)->stop();
  out.clear();
  return {};
}

const VerbRegistration kLocalAgentBroker{{"local-agent-broker", "DATA_DIR STORE_PATH",
                                          "the local-agent broker over the store until standard input ends "
                                          "(commands: ready, invalidate)",
                                          local_agent_broker},
                                         VerbInput::Streamed};

}  // namespace
}  // namespace orvo::devtool
