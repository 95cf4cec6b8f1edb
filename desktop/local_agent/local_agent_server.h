#pragma once
// LocalAgentServer: the application's end of the local-agent broker socket.
// An MCP server process started by an external agent's host sends one framed
// request per connection; the broker checks the frame and the peer,
// authenticates the integration against the active profile, admits the MCP
// session's ledger and hands the operation to dispatch_operation, then
// answers one frame and closes.
//
// Threads: the accept thread "orvo-plen-local-agent" sleeps in poll on the
// non-blocking listener and the stop signal; each admitted connection (at most 32 at once; the
// 33rd is closed without a frame) is served on its own detached thread
// "orvo-plen-local-agent-request", which owns shared references to the state
// and the event sink it uses, so it may outlive the server. Stopping (or
// destroying) the server joins the accept thread and removes the socket file
// when it is still our private socket; the event sink is detached first, so a
// late connection thread sends nothing.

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

// At most this many connections are served at once.
inline constexpr unsigned kMaxLocalAgentConnections = 32;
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
  // The same at an explicit socket path (tests).
  [[nodiscard]] static platform::OsResult<std::unique_ptr<LocalAgentServer>> start_at(
      std::shared_ptr<state::AppState> state, LocalAgentEventSink events, std::filesystem::path socket_path);

  ~LocalAgentServer();
  LocalAgentServer(const LocalAgentServer&) = delete;
  LocalAgentServer& operator=(const LocalAgentServer&) = delete;

  // Idempotent; from the thread that owns the server.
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
  bool m_stopped = false;
};

}  // namespace orvo::desktop::local_agent
