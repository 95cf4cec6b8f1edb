#include "desktop/platform/instance/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/platform/instance/activation_internal.h"
#include "desktop/platform/instance/activation_protocol.h"

namespace orvo::desktop::platform::instance {
namespace {

using internal::Clock;
using internal::Fd;

bool retryable(OsErrc kind) {
  switch (kind) {
    case OsErrc::NotFound:
    case OsErrc::ConnectionRefused:
    case OsErrc::ConnectionReset:
    case OsErrc::NotConnected:
    case OsErrc::BrokenPipe:
    case OsErrc::WouldBlock:
    case OsErrc::TimedOut:
    case OsErrc::Interrupted:
    case OsErrc::UnexpectedEof: return true;
    default: return false;
  }
}

OsError timed_out() { return OsError{OsErrc::TimedOut, "existing instance activation timed out", ETIMEDOUT}; }

OsResult<InstanceDecision> become_primary(AppInstanceLock lock, const std::filesystem::path& socket_path) {
  auto primary = ActivationServer::bind_primary(std::move(lock), socket_path);
  if (!primary) return std::unexpected(primary.error());
  return InstanceDecision(std::move(*primary));
}

}  // namespace

OsResult<void> activate_running_instance(const std::filesystem::path& socket_path,
                                         const std::vector<std::filesystem::path>& forward,
                                         Clock::time_point deadline) {
  if (auto fits = internal::check_socket_path(socket_path); !fits) return std::unexpected(fits.error());
  if (auto ours = internal::check_socket_file(socket_path); !ours) return std::unexpected(ours.error());
  Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) return std::unexpected(OsError::from_errno(errno, "cannot create a socket"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  if (Clock::now() >= deadline) return std::unexpected(timed_out());
  while (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(OsError::from_errno(errno, "cannot connect to the running instance"));
  }
  if (auto peer = internal::check_peer_is_us(connection.get()); !peer) return std::unexpected(peer.error());
  if (auto sent = internal::write_all_until(connection.get(), kActivationRequest, deadline); !sent) {
    return std::unexpected(sent.error());
  }
  if (forward.empty()) ::shutdown(connection.get(), SHUT_WR);
  auto answer = internal::read_exactly_until(connection.get(), kActivationAcknowledgement.size(), deadline);
  if (!answer) return std::unexpected(answer.error());
  if (*answer != kActivationAcknowledgement) {
    return std::unexpected(
        OsError{OsErrc::InvalidData, "existing instance returned an invalid activation acknowledgement", 0});
  }
  if (!forward.empty()) {
    // The running instance reads these until we close our sending side; what
    // we wrote stays readable after we exit.
    (void)internal::write_all_until(connection.get(), encode_forwarded_paths(forward),
                                    Clock::now() + kForwardedPathsTimeout);
    ::shutdown(connection.get(), SHUT_WR);
  }
  return {};
}

OsResult<InstanceDecision> decide_instance(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& socket_path,
                                           const std::vector<std::filesystem::path>& forward,
                                           InstanceWaits waits) {
  auto lock = AppInstanceLock::acquire(data_dir);
  if (lock) return become_primary(std::move(*lock), socket_path);
  if (lock.error().kind != OsErrc::WouldBlock) return std::unexpected(lock.error());

  const Clock::time_point started = Clock::now();
  Clock::time_point overall = started + waits.activation;
  for (;;) {
    auto remaining = overall - Clock::now();
    if (remaining <= Clock::duration::zero()) break;
    Clock::time_point attempt_deadline =
        Clock::now() + std::min<Clock::duration>(remaining, std::chrono::milliseconds(100));
    auto attempt = activate_running_instance(socket_path, forward, attempt_deadline);
    if (attempt) return InstanceDecision(HandedOver{});

    auto retaken = AppInstanceLock::acquire(data_dir);
    if (retaken) return become_primary(std::move(*retaken), socket_path);
    if (retaken.error().kind != OsErrc::WouldBlock) return std::unexpected(retaken.error());
    if (!retryable(attempt.error().kind)) return std::unexpected(attempt.error());
    // The lock is held and nothing listens: the running instance is ending.
    if (attempt.error().kind == OsErrc::NotFound)
      overall = std::max(overall, started + waits.ending_instance);
    auto left = overall - Clock::now();
    if (left > Clock::duration::zero()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kActivationRetryPause));
    }
  }
  auto last = AppInstanceLock::acquire(data_dir);
  if (last) return become_primary(std::move(*last), socket_path);
  if (last.error().kind == OsErrc::WouldBlock) return std::unexpected(timed_out());
  return std::unexpected(last.error());
}

}  // namespace orvo::desktop::platform::instance
