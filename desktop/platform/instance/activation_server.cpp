#include "desktop/platform/instance/activation_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "desktop/diagnostic_sink.h"
#include "desktop/platform/instance/activation_internal.h"
#include "desktop/platform/instance/activation_protocol.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::platform::instance {
namespace {

using internal::Clock;
using internal::Fd;

void record_background(std::string_view event_code) {
  (void)record_diagnostic(DiagnosticReport{"app_instance", event_code, kSourceNativeBackground,
                                           kSeverityError, DiagnosticFacts{}});
}

// Where the listener waits for the main thread to finish one activation. A
// completion task dropped unrun (the loop ended) still marks it done.
struct Completion {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool acknowledged = false;
  void finish(bool ack) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    acknowledged = ack;
    done_changed.notify_all();
  }
};

class CompletionTask {
 public:
  CompletionTask(std::shared_ptr<Completion> completion, std::move_only_function<bool()> work)
      : m_completion(std::move(completion)), m_work(std::move(work)) {}
  CompletionTask(CompletionTask&&) noexcept = default;
  CompletionTask& operator=(CompletionTask&&) noexcept = default;
  ~CompletionTask() {
    if (m_completion) m_completion->finish(false);
  }
  void operator()() {
    auto completion = std::move(m_completion);
    completion->finish(m_work());
  }

 private:
  std::shared_ptr<Completion> m_completion;
  std::move_only_function<bool()> m_work;
};

// A connection that has not yet sent its whole request.
struct PendingRequest {
  Fd connection;
  Clock::time_point deadline;
  std::string bytes;
};

// Reads what `pending` has sent so far. True while it should stay pending;
// false when it is done: complete (`bytes` then holds the request) or failed.
bool read_request_bytes(PendingRequest& pending) {
  for (;;) {
    char buffer[kActivationRequest.size()];
    const std::size_t want = kActivationRequest.size() - pending.bytes.size();
    const ssize_t got = ::recv(pending.connection.get(), buffer, want, MSG_DONTWAIT);
    if (got > 0) {
      pending.bytes.append(buffer, static_cast<std::size_t>(got));
      if (pending.bytes.size() == kActivationRequest.size()) return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    pending.bytes.clear();  // closed early or failed
    return false;
  }
}

}  // namespace

OsResult<ActivationServer::Primary> ActivationServer::bind_primary(AppInstanceLock lock,
                                                                   std::filesystem::path socket_path) {
  // Any early return drops `lock`, which releases it.
  if (auto fits = internal::check_socket_path(socket_path); !fits) return std::unexpected(fits.error());
  struct stat info {};
  if (::lstat(socket_path.c_str(), &info) == 0) {
    if (auto ours = internal::check_socket_file(socket_path); !ours) return std::unexpected(ours.error());
    // A socket left behind by an instance that ended without stopping.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(OsError::from_errno(errno, "cannot remove the stale app activation socket"));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(OsError::from_errno(errno, "cannot inspect the app activation socket"));
  }

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener)
    return std::unexpected(OsError::from_errno(errno, "cannot create the app activation socket"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  // The socket file is created without group or other bits, then set to 0600.
  mode_t previous = ::umask(077);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bind_error = errno;
  ::umask(previous);
  if (bound != 0)
    return std::unexpected(OsError::from_errno(bind_error, "cannot bind the app activation socket"));
  if (::listen(listener.get(), SOMAXCONN) != 0 || ::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0) {
    OsError error = OsError::from_errno(errno, "cannot listen on the app activation socket");
    ::unlink(socket_path.c_str());
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<ActivationServer> server(new ActivationServer(std::move(socket_path), listener.release()));
  return Primary{std::move(lock), std::move(server)};
}

ActivationServer::~ActivationServer() {
  stop();
  std::lock_guard lock(m_listener_mutex);
  if (m_listener >= 0) ::close(m_listener);
  m_listener = -1;
}

OsResult<void> ActivationServer::start(shell::Shell& shell, RestoreMainWindow restore) {
  std::lock_guard lock(m_listener_mutex);
  if (m_started || m_listener < 0) {
    return std::unexpected(OsError{OsErrc::AlreadyExists, "listener already started", 0});
  }
  m_started = true;
  std::lock_guard thread_lock(m_thread_mutex);
  try {
    m_thread = std::thread(
        [this, &shell, restore = std::move(restore)]() mutable { listen_loop(shell, std::move(restore)); });
  } catch (const std::system_error& error) {
    m_started = false;
    return std::unexpected(OsError::from_errno(error.code().value(), "cannot start the activation listener"));
  }
  ::pthread_setname_np(m_thread.native_handle(), "orvo-plen-activ");
  return {};
}

// Connections are served side by side: the listener polls the listening
// socket and every connection still sending its request, each with its own
// deadline, so a client that connects and stays silent delays nobody. A valid
// request is completed on a worker thread of its own (waiting for the main
// thread, then for forwarded paths), a few at most.
void ActivationServer::listen_loop(shell::Shell& shell, RestoreMainWindow restore) {
  std::vector<PendingRequest> pending;
  std::vector<Worker> workers;
  auto reap_workers = [&workers](bool all) {
    std::erase_if(workers, [all](Worker& worker) {
      if (!all && !worker.finished->load(std::memory_order_acquire)) return false;
      worker.thread.join();
      return true;
    });
  };
  bool failed = false;
  while (!failed && !m_stop.load(std::memory_order_acquire)) {
    reap_workers(false);
    const Clock::time_point now = Clock::now();
    std::erase_if(pending, [now](const PendingRequest& p) { return p.deadline <= now; });

    std::vector<pollfd> polled;
    const bool accepting = pending.size() < kMaxPendingActivationRequests;
    polled.push_back(pollfd{accepting ? m_listener : -1, POLLIN, 0});
    Clock::time_point wake = now + kActivationRetryPause;  // so that stop() is noticed
    for (const PendingRequest& p : pending) {
      polled.push_back(pollfd{p.connection.get(), POLLIN, 0});
      wake = std::min(wake, p.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(wait.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      record_background("activation_listener_failed");
      break;
    }

    // Requests first: the connections polled are pending[0 .. n).
    std::vector<PendingRequest> complete;
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (polled[i + 1].revents == 0) continue;
      if (read_request_bytes(pending[i])) continue;
      if (!pending[i].bytes.empty()) complete.push_back(std::move(pending[i]));
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (PendingRequest& request : complete) {
      // The peer is checked once its request is in, so that a foreign client
      // sees its bytes taken and the connection closed, like wrong bytes.
      if (request.bytes != kActivationRequest || !internal::check_peer_is_us(request.connection.get()) ||
          m_stop.load(std::memory_order_acquire)) {
        continue;
      }
      if (workers.size() >= kMaxActivationWorkers) continue;  // dropped; the client tries again
      auto finished = std::make_shared<std::atomic<bool>>(false);
      auto connection = std::make_shared<Fd>(std::move(request.connection));
      try {
        workers.push_back(
            Worker{std::thread([this, &shell, &restore, finished, connection, deadline = request.deadline] {
                     serve(connection, deadline, shell, restore);
                     finished->store(true, std::memory_order_release);
                   }),
                   finished});
      } catch (const std::system_error&) {
        record_background("activation_dispatch_failed");
      }
    }

    if (!accepting || (polled[0].revents & POLLIN) == 0) continue;
    while (pending.size() < kMaxPendingActivationRequests) {
      const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        record_background("activation_listener_failed");
        failed = true;
        break;
      }
      pending.push_back(PendingRequest{Fd(connection), Clock::now() + kActivationRequestTimeout, {}});
    }
  }
  reap_workers(true);
}

void ActivationServer::serve(const std::shared_ptr<internal::Fd>& connection, Clock::time_point deadline,
                             shell::Shell& shell, const RestoreMainWindow& restore) {
  auto completion = std::make_shared<Completion>();
  bool posted =
      shell.post(CompletionTask(completion, [this, connection, deadline, &shell, &restore]() -> bool {
        std::lock_guard lock(*m_activation_lock);
        // An application on its way out restores no window and takes no files:
        // unanswered, the second instance waits until this one has ended and
        // starts in its place.
        if (m_stop.load(std::memory_order_acquire) || shell.exit_requested() || Clock::now() >= deadline)
          return false;
        if (!restore()) {
          record_background("main_window_restore_failed");
          return false;
        }
        return internal::write_all_until(connection->get(), kActivationAcknowledgement, deadline).has_value();
      }));
  if (!posted) {
    record_background("activation_dispatch_failed");
    return;
  }
  {
    std::unique_lock lock(completion->mutex);
    while (!completion->done && !m_stop.load(std::memory_order_acquire)) {
      completion->done_changed.wait_for(lock, kActivationRetryPause);
    }
    if (!completion->acknowledged) return;
  }
  // After the acknowledgement a second instance may forward Markdown paths.
  auto forwarded =
      internal::read_to_end_until(connection->get(), kMaxForwardedPaths * (4 + kMaxForwardedPathBytes),
                                  Clock::now() + kForwardedPathsTimeout);
  if (!forwarded || forwarded->empty()) return;
  std::optional<std::vector<std::filesystem::path>> paths = parse_forwarded_paths(*forwarded);
  if (!paths) {
    record_background("activation_paths_invalid");
    return;
  }
  if (!shell.post_run_event(shell::RunEvent{shell::RunEventKind::FilesOpened, std::move(*paths)})) {
    record_background("activation_dispatch_failed");
  }
}

void ActivationServer::stop() {
  {
    std::lock_guard lock(*m_activation_lock);
    m_stop.store(true, std::memory_order_release);
    struct stat info {};
    if (::lstat(m_socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) {
      ::unlink(m_socket_path.c_str());
    }
  }
  std::lock_guard lock(m_thread_mutex);
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
    return;
  }
  m_thread.join();
}

}  // namespace orvo::desktop::platform::instance
