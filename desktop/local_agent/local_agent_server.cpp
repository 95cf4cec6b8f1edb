#include "desktop/local_agent/local_agent_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/local_agent/broker_records.h"
#include "core/text/secret_text.h"
#include "desktop/local_agent/broker_internal.h"
#include "desktop/local_agent/broker_operations.h"
#include "desktop/local_agent/local_agent_texts.h"
#include "desktop/platform/local_socket/local_agent_socket.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/state/local_agent_runtime.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/local_agent_repository.h"

namespace orvo::desktop::local_agent {

namespace fs = std::filesystem;
using core::local_agent::BrokerRequest;
using platform::OsErrc;
using platform::OsError;
using platform::OsResult;

// What the accept thread and every connection thread share. The sink is
// detached when the server stops, under its mutex, so no event leaves after.
struct LocalAgentServer::Shared {
  std::shared_ptr<state::AppState> state;
  std::mutex events_mutex;
  LocalAgentEventSink events;
  std::atomic<unsigned> active{0};

  void emit(std::string_view event, std::string_view payload) {
    std::lock_guard hold(events_mutex);
    if (events) events(event, payload);
  }
  void detach_events() {
    std::lock_guard hold(events_mutex);
    events = nullptr;
  }
};

namespace {

using Shared = LocalAgentServer::Shared;

using detail::agent_error;

LocalAgentError invalid_request() {
  return agent_error(texts::kInvalidRequest, texts::kBrokerRequestInvalid);
}

LocalAgentError from_command_error(const CommandError& error) {
  return LocalAgentError{std::string(error.code()), error.message()};
}

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

// One admitted connection's slot, released exactly once on every path.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : m_shared(std::move(other.m_shared)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (m_shared) m_shared->active.fetch_sub(1, std::memory_order_acq_rel);
  }
  Shared& shared() { return *m_shared; }

 private:
  std::shared_ptr<Shared> m_shared;
};

bool admit(std::atomic<unsigned>& active) {
  unsigned current = active.load(std::memory_order_acquire);
  while (current < kMaxLocalAgentConnections) {
    if (active.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The checks after the frame was read, up to the dispatch; the task id of a
// stored proposal is put into `created_task`.
LocalAgentResult<nlohmann::json> run_request(state::AppState& state, BrokerRequest& request,
                                             std::optional<std::string>& created_task) {
  if (request.protocol_version != core::local_agent::kBrokerProtocolVersion)
    return std::unexpected(agent_error(texts::kProtocolVersionMismatch, texts::kBrokerVersionMismatch));
  if (!state.workspace_ready())
    return std::unexpected(agent_error(texts::kWorkspaceNotReady, texts::kBrokerWorkspaceNotReady));
  if (!core::local_agent::valid_local_agent_identifier(request.session_id) ||
      !core::local_agent::valid_local_agent_identifier(request.integration_id))
    return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidRequestId));
  if (!core::local_agent::secret_has_form(request.secret))
    return std::unexpected(agent_error(texts::kIntegrationRevoked, texts::kBrokerIntegrationRevoked));

  auto transition = state::read_lock(state.profile_transition(), state::kProfileTransitionLockName);
  if (!transition) return std::unexpected(from_command_error(transition.error()));
  auto profile = state::active_profile(state);
  if (!profile) return std::unexpected(from_command_error(profile.error()));
  auto repository = state::lock(state.repository(), state::kDocumentRepositoryLockName);
  if (!repository) return std::unexpected(from_command_error(repository.error()));
  if (!**repository)
    return std::unexpected(agent_error(texts::kLocalStateUnavailable, texts::kNoActiveProfile));
  storage::ProfileStore& store = ***repository;

  const std::string hash = core::hash::sha256_hex(request.secret);
  core::wipe(request.secret);
  auto stored = store.local_agents().get_local_agent_integration(request.integration_id);
  if (!stored)
    return std::unexpected(agent_error(texts::kIntegrationRevoked, texts::kBrokerIntegrationRevoked));
  if (stored->profile_id != profile->profile_id)
    return std::unexpected(agent_error(texts::kProfileMismatch, texts::kBrokerIntegrationOtherProfile));
  auto integration = store.local_agents().authenticate_local_agent_integration(request.integration_id,
                                                                               profile->profile_id, hash);
  if (!integration)
    return std::unexpected(agent_error(texts::kIntegrationRevoked, texts::kBrokerAuthenticationFailed));

  auto sessions = state::lock_unless_poisoned(state.local_agent_runtime()->sessions());
  if (!sessions)
    return std::unexpected(agent_error(texts::kLocalStateUnavailable, texts::kBrokerSessionsUnavailable));
  state::LocalAgentRuntime::Sessions& ledgers = **sessions;
  auto found = ledgers.find(request.session_id);
  if (found == ledgers.end()) {
    if (ledgers.size() >= kMaxLocalAgentSessions) ledgers.clear();
    found = ledgers
                .emplace(request.session_id,
                         core::local_agent::SessionLedger(profile->profile_id, integration->id))
                .first;
  }
  SessionLedger& ledger = found->second;
  if (ledger.profile_id() != profile->profile_id || ledger.integration_id() != integration->id)
    return std::unexpected(agent_error(texts::kProfileMismatch, texts::kBrokerSessionOtherProfile));

  const ProfileKind kind = profile->is_account() ? ProfileKind::Account : ProfileKind::Guest;
  auto outcome = dispatch_operation(store, ledger, *integration, kind, request.operation, request.arguments);
  if (outcome && request.operation == "propose_document_patch" && outcome->is_object()) {
    auto task = outcome->find("taskId");
    if (task != outcome->end() && task->is_string()) created_task = task->get<std::string>();
  }
  return outcome;
}

void handle_stream(ConnectionSlot slot, core::UniqueFd connection) {
  const int fd = connection.get();
  (void)platform::local_socket::set_io_timeouts(fd, platform::local_socket::kLocalAgentIoTimeout);
  LocalAgentResult<nlohmann::json> outcome = std::unexpected(invalid_request());
  std::optional<std::string> created_task;
  if (platform::local_socket::check_peer_is_us(fd)) {
    if (auto body = platform::local_socket::read_frame(fd)) {
      auto request = core::local_agent::read_broker_request(*body);
      core::wipe(*body);
      if (request) {
        outcome = run_request(*slot.shared().state, *request, created_task);
        core::wipe(request->secret);
      }
    }
  }
  if (created_task) {
    core::json::JsonWriter payload;
    payload.begin_object().key("taskId").string(*created_task).end_object();
    slot.shared().emit(texts::kTaskCreatedEvent, payload.text());
  }
  std::string response;
  try {
    response = outcome ? core::local_agent::broker_result_text(*outcome)
                       : core::local_agent::broker_error_text(outcome.error());
  } catch (const nlohmann::json::exception&) {
    return;  // a result that cannot be written is not sent
  }
  (void)platform::local_socket::write_frame(fd, response);
}

// Sleeps until a connection or the stop arrives; `wake` stays open until
// the thread has been joined.
void accept_loop(std::shared_ptr<Shared> shared, int wake, core::UniqueFd listener) {
  name_this_thread("orvo-plen-local-agent");
  for (;;) {
    pollfd waits[2] = {{listener.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (waits[1].revents != 0) return;
    core::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // A client that left before it was accepted is nothing; anything else
      // (out of descriptors) leaves the listener readable: wait before trying again.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // An accepted socket does not inherit the listener's non-blocking mode
    // on Linux; the timeouts bound each read and write instead.
    if (!admit(shared->active)) continue;  // closed without a frame
    ConnectionSlot slot(shared);
    try {
      std::thread([slot = std::move(slot), connection = std::move(connection)]() mutable {
        name_this_thread("orvo-plen-local-agent-request");
        handle_stream(std::move(slot), std::move(connection));
      }).detach();
    } catch (const std::system_error&) {
      // The slot and the connection were moved into the lambda, which is
      // destroyed with the failed thread object: both are released.
    }
  }
}

OsError unsafe_path() { return OsError{OsErrc::PermissionDenied, "local Agent socket path is unsafe", 0}; }

// Removes a leftover socket of ours; anything else at the path is refused.
OsResult<void> clear_socket_path(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(OsError::from_errno(errno, "cannot inspect the local Agent socket path"));
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected(unsafe_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(OsError::from_errno(errno, "cannot remove the stale local Agent socket"));
  return {};
}

OsResult<core::UniqueFd> bind_listener(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return std::unexpected(OsError{OsErrc::InvalidData, "local Agent socket path is too long", 0});
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(OsError::from_errno(errno, "cannot create the local Agent socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot bind the local Agent socket"));
  if (::listen(listener.get(), 64) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot listen on the local Agent socket"));
  return listener;
}

}  // namespace

OsResult<std::unique_ptr<LocalAgentServer>> LocalAgentServer::start(std::shared_ptr<state::AppState> state,
                                                                    LocalAgentEventSink events,
                                                                    const fs::path& data_dir) {
  fs::path path = TRY(platform::local_socket::local_agent_socket_path(data_dir));
  return start_at(std::move(state), std::move(events), std::move(path));
}

OsResult<std::unique_ptr<LocalAgentServer>> LocalAgentServer::start_at(std::shared_ptr<state::AppState> state,
                                                                       LocalAgentEventSink events,
                                                                       fs::path socket_path) {
  TRY(clear_socket_path(socket_path));
  core::UniqueFd listener = TRY(bind_listener(socket_path));
  if (::chmod(socket_path.c_str(), 0600) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot make the local Agent socket private"));
  TRY(platform::local_socket::check_private_socket(socket_path));
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot make the local Agent socket non-blocking"));
  auto shared = std::make_shared<Shared>();
  shared->state = std::move(state);
  shared->events = std::move(events);
  std::unique_ptr<LocalAgentServer> server(new LocalAgentServer(std::move(socket_path), shared));
  server->m_wake = core::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!server->m_wake)
    return std::unexpected(OsError::from_errno(errno, "cannot create the local Agent stop signal"));
  try {
    server->m_accept_thread = std::thread(accept_loop, shared, server->m_wake.get(), std::move(listener));
  } catch (const std::system_error& error) {
    return std::unexpected(OsError::from_errno(error.code().value(), "cannot start the local Agent thread"));
  }
  return server;
}

LocalAgentServer::~LocalAgentServer() { stop(); }

void LocalAgentServer::stop() {
  if (std::exchange(m_stopped, true)) return;
  if (m_accept_thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    m_accept_thread.join();
  }
  m_shared->detach_events();
  if (platform::local_socket::check_private_socket(m_socket_path)) (void)::unlink(m_socket_path.c_str());
}

}  // namespace orvo::desktop::local_agent
