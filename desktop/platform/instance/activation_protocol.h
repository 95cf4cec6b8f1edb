#pragma once
// The activation exchange between a second instance and the running one, on
// a private Unix-domain stream socket in the per-user temporary directory:
//   client → server  "TAWVJWLX-YFYYRHUZ-6"   (19 bytes)
//   server → client  "QVXBVFUQ-DNIBKCADS-6"  (20 bytes, after the main window was restored)
// A second instance launched with Markdown files then forwards them, after
// the acknowledgement, as records of a 4-byte big-endian length (1 to 4096)
// and the absolute path's bytes, and closes its sending side. A client with
// nothing to forward closes its sending side right after the request.
// The peer of every connection must be the same user (SO_PEERCRED).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::instance {

inline constexpr std::string_view kActivationRequest = "TAWVJWLX-YFYYRHUZ-6";
inline constexpr std::string_view kActivationAcknowledgement = "QVXBVFUQ-DNIBKCADS-6";
inline constexpr std::size_t kMaxForwardedPathBytes = 4096;
inline constexpr std::size_t kMaxForwardedPaths = 256;
inline constexpr std::chrono::milliseconds kActivationRequestTimeout{100};
inline constexpr std::chrono::milliseconds kForwardedPathsTimeout{1000};
inline constexpr std::chrono::seconds kActivationTimeout{5};
// How long a second instance waits for a running one that has stopped
// listening (it is ending) to let go of the instance lock.
inline constexpr std::chrono::seconds kEndingInstanceWait{120};
inline constexpr std::chrono::milliseconds kActivationRetryPause{25};
// Connections the listener reads requests from at once; more wait in the
// backlog until one finishes or reaches its deadline.
inline constexpr std::size_t kMaxPendingActivationRequests = 128;
// Valid requests being completed at once; one more is dropped and its client
// tries again.
inline constexpr std::size_t kMaxActivationWorkers = 4;

// "orvo-plen-" + 24 lower-case hex digits of SHA-256(data_dir bytes) + "-" +
// ".app-instance.sock", inside `temp_dir`.
[[nodiscard]] std::filesystem::path activation_socket_path(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& temp_dir);

}  // namespace orvo::desktop::platform::instance
