#pragma once
// ActivationServer: the running instance's side of the activation exchange.
// Bound when this process became the primary instance, started as the last
// step of set-up, stopped at exit (removing its socket file).
//
// The listener thread ("orvo-plen-activation") accepts and checks requests,
// many side by side: it polls the listening socket and every connection still
// sending (at most kMaxPendingActivationRequests), each with its own 100 ms
// deadline, so idle or slow clients never hold up a real one. The peer must
// be the same user and send exactly the request bytes. Each valid request is
// handed to a short worker thread (at most kMaxActivationWorkers at once)
// that completes it on the main thread (restore the main window, then
// acknowledge), then reads the Markdown paths a second instance forwards and
// hands them to the shell as a "files opened" run event. Wrong bytes and
// foreign peers are dropped silently.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/os/unique_fd.h"
#include "desktop/platform/instance/app_instance_lock.h"
#include "desktop/platform/instance/forwarded_paths.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::platform::instance {

class ActivationServer {
 public:
  struct Primary;

  // Binds the socket for the instance that holds `lock`: a leftover socket
  // file of ours is removed first; one of another user fails. The socket is
  // listening, non-blocking and mode 0600. On failure the lock is released.
  [[nodiscard]] static OsResult<Primary> bind_primary(AppInstanceLock lock,
                                                      std::filesystem::path socket_path);

  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  // Restores the main window on the main thread; a failure sends no
  // acknowledgement.
  using RestoreMainWindow = std::function<OsResult<void>()>;

  // Starts the listener thread. Fails with "listener already started"
  // (AlreadyExists) the second time. REQUIRES: `shell` outlives stop().
  [[nodiscard]] OsResult<void> start(shell::Shell& shell, RestoreMainWindow restore);

  // Stops accepting, removes the socket file when it is still a socket of
  // ours, and joins the listener. Never fails; a second call does nothing.
  void stop();

  const std::filesystem::path& socket_path() const { return m_socket_path; }

 private:
  ActivationServer(std::filesystem::path socket_path, int listener)
      : m_socket_path(std::move(socket_path)), m_listener(listener) {}
  // A thread completing one accepted request; `finished` is set as its last act.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void listen_loop(shell::Shell& shell, RestoreMainWindow restore);
  void serve(const std::shared_ptr<core::UniqueFd>& connection,
             std::chrono::steady_clock::time_point deadline, shell::Shell& shell,
             const RestoreMainWindow& restore);

  std::filesystem::path m_socket_path;
  std::atomic<bool> m_stop{false};
  std::shared_ptr<std::mutex> m_activation_lock = std::make_shared<std::mutex>();
  std::mutex m_listener_mutex;
  int m_listener = -1;  // present from binding until stop
  bool m_started = false;
  std::mutex m_thread_mutex;
  std::thread m_thread;
};

struct ActivationServer::Primary {
  AppInstanceLock lock;
  std::unique_ptr<ActivationServer> server;
};

}  // namespace orvo::desktop::platform::instance
