#pragma once
// LocalAgentServer: the application's end of the local-agent broker socket.
// An MCP server process started by an external agent's host sends one framed
// request per connection; the broker checks the frame and the peer,
// authenticates the integration against the active profile, admits the MCP
// session's ledger and hands the operation to dispatch_operation, then
// answers one frame and closes.
//
// Threads: the accept thread "orvo-plen-local-agent" does all the socket
// I/O without blocking: it sleeps in poll on the listener, every connection
// and the stop signal, reads each request as it arrives and writes each
// answer as the peer takes it. A request must be whole within the request
// deadline from its connection's admission (else "INVALID_REQUEST"), and its
// answer taken within the same time after it is ready (else the connection
// is closed), however the bytes trickle in. At most 16 connections wait on
// one peer process (its requests being dispatched aside) and 128 are open in
// all: beyond, the oldest connection that waits on its peer (reading or
// writing) is closed without a frame, so idle or slow connections never keep
// a new request out. Whole requests go to
// one detached thread "orvo-plen-local-agent-request", which runs them one
// at a time (they hold the store for their whole run anyway) and owns
// shared references to the state and the event sink, so it may outlive the
// server. Stopping (or destroying) the server joins the accept thread and
// removes the socket file when it is still our private socket; the event
// sink is detached first, so a late request sends nothing.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "core/os/unique_fd.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::local_agent {

// Delivers an event to every window (any thread); failures are the sink's.
using LocalAgentEventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

// At most this many connections wait on one peer process (reading its request
// or writing its answer), and at most this many are open in all.
inline constexpr std::size_t kMaxLocalAgentConnectionsPerPeer = 16;
inline constexpr std::size_t kMaxLocalAgentConnections = 128;
// A request is read, and its answer written, each within this time.
inline constexpr std::chrono::milliseconds kLocalAgentRequestDeadline{15'000};
// At most this many session ledgers are kept; a new one beyond clears them all.
inline constexpr std::size_t kMaxLocalAgentSessions = 128;

class LocalAgentServer {
 public:
  struct Shared;

  // Binds the socket of `data_dir` (a leftover socket of ours is replaced;
  // anything else there fails with "local Agent socket path is unsafe"),
  // makes it 0600, checks it ("local Agent socket is not private") and
  // starts the accept thread.
  [[nodiscard]] static platform::OsResult<std::unique_ptr<LocalAgentServer>> start(
      std::shared_ptr<state::AppState> state, LocalAgentEventSink events,
      const std::filesystem::path& data_dir);
  // The same at an explicit socket path and request deadline (tests).
  [[nodiscard]] static platform::OsResult<std::unique_ptr<LocalAgentServer>> start_at(
      std::shared_ptr<state::AppState> state, LocalAgentEventSink events, std::filesystem::path socket_path,
      std::chrono::milliseconds deadline = kLocalAgentRequestDeadline);

  // Stops, then waits for a request being served to finish: the dispatch
  // thread holds the application state, whose stores must close before the
  // process ends.
  ~LocalAgentServer();
  LocalAgentServer(const LocalAgentServer&) = delete;
  LocalAgentServer& operator=(const LocalAgentServer&) = delete;

  // Idempotent; from the thread that owns the server. Does not wait for a
  // request being served (it may need the main loop the caller runs on).
  void stop();

  const std::filesystem::path& socket_path() const { return m_socket_path; }

 private:
  LocalAgentServer(std::filesystem::path socket_path, std::shared_ptr<Shared> shared)
      : m_socket_path(std::move(socket_path)), m_shared(std::move(shared)) {}

  std::filesystem::path m_socket_path;
  std::shared_ptr<Shared> m_shared;
  // Written once by stop(): the accept thread waits on it beside the listener,
  // so it sleeps until a connection or the stop arrives.
  core::UniqueFd m_wake;
  std::thread m_accept_thread;
  std::thread m_dispatch_thread;
  bool m_stopped = false;
};

}  // namespace orvo::desktop::local_agent
