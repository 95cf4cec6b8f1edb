#include "desktop/platform/instance/early_termination.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace orvo::desktop::platform::instance {
namespace {

// Written once before the handlers are installed, read only by them.
char g_socket_path[4096];
dev_t g_socket_device = 0;
ino_t g_socket_inode = 0;

// Async-signal-safe: lstat, unlink, sigaction and raise only.
void remove_and_end(int signal_number) {
  struct stat status {};
  if (::lstat(g_socket_path, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == g_socket_device &&
      status.st_ino == g_socket_inode) {
    (void)::unlink(g_socket_path);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal_number, &fallback, nullptr);
  (void)::raise(signal_number);
}

}  // namespace

void remove_socket_on_early_termination(const std::filesystem::path& socket_path) {
  const std::string& path = socket_path.native();
  struct stat status {};
  if (path.size() >= sizeof g_socket_path || ::lstat(path.c_str(), &status) != 0) return;
  std::memcpy(g_socket_path, path.c_str(), path.size() + 1);
  g_socket_device = status.st_dev;
  g_socket_inode = status.st_ino;
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  (void)::sigaction(SIGTERM, &action, nullptr);
  (void)::sigaction(SIGINT, &action, nullptr);
  (void)::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace orvo::desktop::platform::instance
