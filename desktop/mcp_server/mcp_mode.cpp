#include "desktop/mcp_server/mcp_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "desktop/mcp_server/mcp_bridge.h"
#include "desktop/mcp_server/mcp_session.h"
#include "desktop/mcp_server/mcp_texts.h"
#include "desktop/platform/session_environment.h"

namespace orvo::desktop::mcp_server {
namespace {

void write_stderr(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

int serve(const std::string& grant_id) {
  // A client that closes its end while an answer is written ends the
  // session with an exit status, never with a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // A host that strips the environment leaves no session bus address; the
  // keyring lives on the user's bus.
  platform::default_session_bus_address();
  auto bridge = McpBridge::create(grant_id);
  if (!bridge) {
    write_stderr(bridge.error().code + ": " + bridge.error().message + "\n");
    return 1;
  }
  return serve_mcp_session(*bridge, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace

std::optional<int> run_mcp_if_requested(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[1] != "mcp") return std::nullopt;
  if (arguments.size() == 3 && arguments[2] == "--version") {
    write_stderr(texts::kVersionLine);
    return 0;
  }
  if (arguments.size() == 4 && arguments[2] == "--integration") return serve(arguments[3]);
  write_stderr(texts::kUsageLine);
  return 2;
}

}  // namespace orvo::desktop::mcp_server
