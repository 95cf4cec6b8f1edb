/*
 * Builds an environment for a hidden start of the application, makes sure it names a display, and
 * spawns this same executable with it. The display is settled before anything is spawned, so a
 * missing one is reported as an error rather than as a child that dies later. Success says only
 * that the process exists; whoever needs the application's socket has to wait for it.
 */
#include "desktop/mcp_server/app_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/config/app_config.h"
#include "desktop/mcp_server/mcp_texts.h"
#include "desktop/platform/session_environment.h"

extern char** environ;

namespace orvo::desktop::mcp_server {
namespace {

bool has_display(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    // The sizes 8 and 16 are the lengths of the two prefixes, so a variable set to an empty value
    // does not count as a display.
    if ((entry.starts_with("DISPLAY=") && entry.size() > 8) ||
        (entry.starts_with("WAYLAND_DISPLAY=") && entry.size() > 16))
      return true;
  }
  return false;
}

core::local_agent::LocalAgentError cannot_start() {
  return core::local_agent::LocalAgentError{std::string(texts::kAppUnavailable),
                                            std::string(texts::kCannotStart)};
}

}  // namespace

core::local_agent::LocalAgentResult<void> start_application_hidden() {
  std::vector<std::string> environment;
  // The "=" keeps longer names with the same beginning from matching. An inherited marker is
  // dropped in the loop, so the child sees it once, with the value 1.
  const std::string marker = std::string(config::kStartHiddenVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(marker)) environment.emplace_back(*entry);
  }
  environment.push_back(marker + "1");
  if (!has_display(environment)) {
    for (std::string& entry : platform::user_manager_display_environment()) {
      // The name keeps its "=": "DISPLAY=:0" gives "DISPLAY=". An entry without "=" gives an empty
      // name, since npos + 1 is 0; that matches every existing entry, so it is skipped.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool present = false;
      for (const std::string& existing : environment) present = present || existing.starts_with(name);
      if (!present) environment.push_back(std::move(entry));
    }
    if (!has_display(environment)) return std::unexpected(cannot_start());
  }
  // These pointers lead into the strings of `environment`, which must not change until posix_spawn
  // has returned.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "orvo-plen";
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(cannot_start());
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(cannot_start());
  }
  for (int fd = 0; fd <= 2; ++fd)
    (void)posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // argv holds the program name alone, so main in the child finds no mode argument and starts the
  // desktop.
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(cannot_start());
  // The application usually outlives this process; one that ends first is
  // reaped here rather than left a zombie until this process ends.
  try {
    // The pid is captured by value because the thread outlives this call. If no thread can be
    // started, the application is running all the same, so the exception is swallowed and the
    // start still counts as a success.
    std::thread([pid] { (void)::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace orvo::desktop::mcp_server
