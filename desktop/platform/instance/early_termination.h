#pragma once
// The activation socket is bound before the shell's loop exists, and only the
// loop turns SIGTERM, SIGHUP and SIGINT into an orderly exit that removes it.
// A signal in between (a session that ends while the application starts, a
// supervisor's stop) would end the process with the socket left behind.
// Until the shell installs its own handling, these signals remove the socket
// (when the path still names the very socket bound) and then end the process
// as they would have.

#include <filesystem>

namespace orvo::desktop::platform::instance {

// Installs the handlers for SIGTERM, SIGHUP and SIGINT. The shell's signal
// sources replace them once its loop is built. Call once, on the primary
// instance, right after the socket was bound.
void remove_socket_on_early_termination(const std::filesystem::path& socket_path);

}  // namespace orvo::desktop::platform::instance
