#pragma once
// Deciding the instance at start-up: take the instance lock and become the
// primary (binding the activation socket), or, when another process holds
// the lock, ask it to come forward and hand over. A second instance retries
// for 5 seconds in attempts of at most 100 ms (25 ms pause after a retryable
// failure), retaking the lock after each failed attempt in case the other
// instance has gone, and once more at the end.
// A running instance whose socket is gone has stopped listening: it is on
// its way out, still storing what it was doing (an import the person closed
// the window on). A second instance then waits for it to end, up to two
// minutes, and starts in its place, so that the files it was given are
// opened rather than dropped.

#include <chrono>
#include <filesystem>
#include <variant>
#include <vector>

#include "desktop/platform/instance/activation_protocol.h"
#include "desktop/platform/instance/activation_server.h"

namespace orvo::desktop::platform::instance {

// The running instance acknowledged the activation; this process exits 0.
struct HandedOver {};

using InstanceDecision = std::variant<ActivationServer::Primary, HandedOver>;

// How long a second instance tries (the defaults are the application's).
struct InstanceWaits {
  std::chrono::steady_clock::duration activation = kActivationTimeout;
  std::chrono::steady_clock::duration ending_instance = kEndingInstanceWait;
};

// `forward` holds the absolute Markdown paths to pass to the running
// instance after its acknowledgement. Errors end start-up.
[[nodiscard]] OsResult<InstanceDecision> decide_instance(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& socket_path,
                                                         const std::vector<std::filesystem::path>& forward,
                                                         InstanceWaits waits = {});

// One activation attempt against `socket_path` before `deadline`.
[[nodiscard]] OsResult<void> activate_running_instance(const std::filesystem::path& socket_path,
                                                       const std::vector<std::filesystem::path>& forward,
                                                       std::chrono::steady_clock::time_point deadline);

}  // namespace orvo::desktop::platform::instance
