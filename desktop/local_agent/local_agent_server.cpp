/*
 * Serves framed requests from local processes over a Unix domain socket, with one thread for the
 * socket I/O and one for the work. start_at binds the socket and starts both; ConnectionLoop then
 * takes a connection from Reading through Dispatching to Writing and closes it after one answer.
 * Whole bodies cross to dispatch_loop as jobs, are checked and run by run_request, and come back
 * as answers matched by connection number. Shared holds what both threads touch, under one mutex
 * for the event sink and one for the queues. stop joins the accept thread first, so nothing queues
 * a job afterwards.
 */
#include "desktop/local_agent/local_agent_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// What the accept thread and the dispatch thread share. The sink is detached
// when the server stops, under its mutex, so no event leaves after. The
// dispatch thread takes whole requests from `jobs` and leaves each answer in
// `answers`, then wakes the accept thread through `answered`.
struct LocalAgentServer::Shared {
  struct Job {
    std::uint64_t connection = 0;
    std::string body;
  };
  // Names its connection by number, not by pointer, so the accept thread looks it up again and
  // drops the answer if the connection is gone.
  struct Answer {
    std::uint64_t connection = 0;
    std::optional<std::string> response;  // none: nothing is sent
  };

  std::shared_ptr<state::AppState> state;
  std::mutex events_mutex;
  LocalAgentEventSink events;

  // Guards `jobs`, `answers` and `stopping`; `queue_changed` waits on it.
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<Job> jobs;
  std::deque<Answer> answers;
  bool stopping = false;
  core::UniqueFd answered;  // eventfd

  // The sink runs with the mutex held, so detach_events waits for a call in progress. The mutex is
  // not recursive: a sink that called emit or detach_events on the same thread would deadlock.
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

// Linux allows a thread name of 15 characters and a terminator, and pthread_setname_np refuses
// longer ones, hence the cut. Both threads here therefore show as "orvo-plen-local".
void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

// The checks after the frame was read, up to the dispatch; the task id of a
// stored proposal is put into `created_task`.
LocalAgentResult<nlohmann::json> run_request(state::AppState& state, BrokerRequest& request,
                                             std::optional<std::string>& created_task) {
  // The version comes first, so a client of another version is told so even while the workspace is
  // not ready.
  if (request.protocol_version != core::local_agent::kBrokerProtocolVersion)
    return std::unexpected(agent_error(texts::kProtocolVersionMismatch, texts::kBrokerVersionMismatch));
  if (!state.workspace_ready())
    return std::unexpected(agent_error(texts::kWorkspaceNotReady, texts::kBrokerWorkspaceNotReady));
  if (!core::local_agent::valid_local_agent_identifier(request.session_id) ||
      !core::local_agent::valid_local_agent_identifier(request.integration_id))
    return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidRequestId));
  // A secret of the wrong form is refused before any lock is taken or the store is read.
  if (!core::local_agent::secret_has_form(request.secret))
    return std::unexpected(agent_error(texts::kIntegrationRevoked, texts::kBrokerIntegrationRevoked));

  // The guards for the transition, the repository and later the sessions are taken in this order
  // and live until the function returns, so the operation runs under all three. Code that takes
  // more than one of them needs the same order to avoid a deadlock.
  auto transition = state::read_lock(state.profile_transition(), state::kProfileTransitionLockName);
  if (!transition) return std::unexpected(from_command_error(transition.error()));
  auto profile = state::active_profile(state);
  if (!profile) return std::unexpected(from_command_error(profile.error()));
  auto repository = state::lock(state.repository(), state::kDocumentRepositoryLockName);
  if (!repository) return std::unexpected(from_command_error(repository.error()));
  // The lock can succeed while there is no store behind it, so this is tested apart from the lock
  // error.
  if (!**repository)
    return std::unexpected(agent_error(texts::kLocalStateUnavailable, texts::kNoActiveProfile));
  storage::ProfileStore& store = ***repository;

  // The store is only given the hash. The plain secret is wiped as soon as the hash exists, before
  // the first store call.
  const std::string hash = core::hash::sha256_hex(request.secret);
  core::wipe(request.secret);
  // Each refusal says what is wrong: an unknown or revoked integration,
  // another profile's (which the person must configure again), or a secret
  // that does not authenticate. Only the same user reaches the socket, and
  // that user can read the store itself, so the texts hide nothing from it.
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
    // Not an eviction of the oldest: with 128 ledgers held, the 129th session id empties the whole
    // map, and the other sessions start a fresh ledger on their next request. Clearing invalidates
    // iterators, so `found` is taken anew from emplace.
    if (ledgers.size() >= kMaxLocalAgentSessions) ledgers.clear();
    found = ledgers
                .emplace(request.session_id,
                         core::local_agent::SessionLedger(profile->profile_id, integration->id))
                .first;
  }
  SessionLedger& ledger = found->second;
  // A session id stays bound to the profile and integration that first used it. The same id sent
  // by another integration is refused here too, with the same profile mismatch code.
  if (ledger.profile_id() != profile->profile_id || ledger.integration_id() != integration->id)
    return std::unexpected(agent_error(texts::kProfileMismatch, texts::kBrokerSessionOtherProfile));

  const ProfileKind kind = profile->is_account() ? ProfileKind::Account : ProfileKind::Guest;
  auto outcome = dispatch_operation(store, ledger, *integration, kind, request.operation, request.arguments);
  // Only this operation reports a task. The id goes out through `created_task` so that
  // answer_request can send the event after the guards above are released, and a sink that needs
  // one of those locks does not deadlock.
  if (outcome && request.operation == "propose_document_patch" && outcome->is_object()) {
    auto task = outcome->find("taskId");
    if (task != outcome->end() && task->is_string()) created_task = task->get<std::string>();
  }
  return outcome;
}

// The answer to a whole request, on the dispatch thread: the event of a new
// proposal is sent before the answer is handed back. None when the result
// cannot be written.
std::optional<std::string> answer_request(Shared& shared, std::string& body) {
  // Starts as the refusal, which stands when the body cannot be read as a request.
  LocalAgentResult<nlohmann::json> outcome = std::unexpected(invalid_request());
  std::optional<std::string> created_task;
  auto request = core::local_agent::read_broker_request(body);
  // The body carried the secret in plain text, so it is wiped whether or not it could be read.
  core::wipe(body);
  if (request) {
    outcome = run_request(*shared.state, *request, created_task);
    // Covers the early returns of run_request, which leave before it wipes the secret itself.
    core::wipe(request->secret);
  }
  if (created_task) {
    core::json::JsonWriter payload;
    payload.begin_object().key("taskId").string(*created_task).end_object();
    shared.emit(texts::kTaskCreatedEvent, payload.text());
  }
  // nlohmann::json throws when it writes a string that is not valid UTF-8. The caller still queues
  // the empty answer, which makes take_answers close the connection without a frame.
  try {
    return outcome ? core::local_agent::broker_result_text(*outcome)
                   : core::local_agent::broker_error_text(outcome.error());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Serves whole requests one at a time (the operations hold the store for
// their whole run anyway) until the server stops.
void dispatch_loop(std::shared_ptr<Shared> shared) {
  name_this_thread("orvo-plen-local-agent-request");
  for (;;) {
    Shared::Job job;
    {
      std::unique_lock hold(shared->queue_mutex);
      // The predicate is tested before sleeping, so a job or a stop that came before the wait is
      // not missed.
      shared->queue_changed.wait(hold, [&] { return shared->stopping || !shared->jobs.empty(); });
      if (shared->stopping) return;
      job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    std::optional<std::string> response;
    // An exception must still end in an answer: a connection in Dispatching has no deadline, so
    // without one it would stay open until the server stops.
    try {
      response = answer_request(*shared, job.body);
    } catch (const std::exception&) {
      response = core::local_agent::broker_error_text(invalid_request());
    }
    std::lock_guard hold(shared->queue_mutex);
    // stop may have run while the request was served without the lock; the accept thread is then
    // gone and nobody would take the answer.
    if (shared->stopping) return;
    shared->answers.push_back(Shared::Answer{job.connection, std::move(response)});
    // Adds one to the eventfd counter, which makes it readable and ends the accept thread's poll.
    const std::uint64_t one = 1;
    (void)!::write(shared->answered.get(), &one, sizeof one);
  }
}

using Clock = std::chrono::steady_clock;

// One accepted connection, served by the accept thread without blocking:
// its request is read as it arrives, handed to the dispatch thread whole,
// and its answer written as the peer takes it, each within the deadline.
struct Connection {
  // Reading goes to Dispatching once the body is whole, or straight to Writing when the request is
  // refused. Only Reading and Writing have a deadline and are polled.
  enum class Phase : std::uint8_t { Reading, Dispatching, Writing };

  // Once finish has closed it, an empty descriptor marks the entry as done until run erases it, so
  // code that walks the map has to test it.
  core::UniqueFd fd;
  std::uint64_t number = 0;  // admission order
  pid_t peer = 0;
  bool peer_is_us = false;
  Phase phase = Phase::Reading;
  Clock::time_point deadline;
  // The length prefix may arrive in pieces, so it is gathered here, with `head_filled` counting
  // the bytes so far.
  std::array<unsigned char, 4> head{};
  std::size_t head_filled = 0;
  std::size_t expected = 0;  // the announced body length, once the head is read
  std::string bytes;         // the body while reading, the frame while writing
  std::size_t written = 0;

  // Waiting on its peer, and so dropped first when a bound is reached.
  bool waits_on_peer() const { return phase != Phase::Dispatching; }
};

// Puts the length prefix in front of the body. The length has to fit 32 bits; take_answers drops
// answers above the frame limit before they get here.
std::string frame_of(std::string_view body) {
  const auto prefix = core::local_agent::frame_length_prefix(static_cast<std::uint32_t>(body.size()));
  std::string frame(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  frame.append(body);
  return frame;
}

class ConnectionLoop {
 public:
  ConnectionLoop(std::shared_ptr<Shared> shared, int wake, core::UniqueFd listener,
                 std::chrono::milliseconds deadline)
      : m_shared(std::move(shared)), m_wake(wake), m_listener(std::move(listener)), m_deadline(deadline) {}

  void run() {
    for (;;) {
      // The first three slots are fixed: listener, stop signal, answers. Connections follow, so
      // waits[i] belongs to numbers[i - 3], and a slot added in front must change that offset.
      std::vector<pollfd> waits = {
          {m_listener.get(), POLLIN, 0}, {m_wake, POLLIN, 0}, {m_shared->answered.get(), POLLIN, 0}};
      std::vector<std::uint64_t> numbers;
      for (const auto& [number, connection] : m_connections) {
        // poll reports a hang-up even when no event is asked for, so a peer that left during its
        // dispatch would wake the loop again and again if it were listed.
        if (connection.phase == Connection::Phase::Dispatching) continue;
        const short events = connection.phase == Connection::Phase::Reading ? POLLIN : POLLOUT;
        waits.push_back(pollfd{connection.fd.get(), events, 0});
        numbers.push_back(number);
      }
      if (::poll(waits.data(), waits.size(), timeout_ms()) < 0) {
        // An interrupted poll is retried at once. The pause keeps any other, possibly lasting,
        // error from turning into a busy loop.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // The stop is looked at before anything else, so pending answers and new connections are
      // left alone once it is set. The signal is not read, so it stays set.
      if (waits[1].revents != 0) return;
      if (waits[2].revents != 0) take_answers();
      for (std::size_t i = 3; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        auto found = m_connections.find(numbers[i - 3]);
        if (found == m_connections.end() || !found->second.fd) continue;
        if (found->second.phase == Connection::Phase::Reading) {
          read_from(found->second);
        } else if (found->second.phase == Connection::Phase::Writing) {
          write_to(found->second);
        }
      }
      expire();
      // New connections come last, after finished and expired ones have freed their places.
      if (waits[0].revents != 0) accept_all();
      // Erasing waits until here because expire and drop_oldest_waiting call finish while they
      // walk the map, and callers still hold references to the entry.
      for (std::uint64_t number : m_finished) m_connections.erase(number);
      m_finished.clear();
    }
  }

 private:
  // Gives poll the time to the nearest deadline, or -1 to sleep without limit when no connection
  // has one.
  int timeout_ms() const {
    std::optional<Clock::time_point> next;
    for (const auto& [number, connection] : m_connections) {
      if (!connection.fd || connection.phase == Connection::Phase::Dispatching) continue;
      if (!next || connection.deadline < *next) next = connection.deadline;
    }
    if (!next) return -1;
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down would give 0 and spin
    // until the deadline. A deadline already past becomes 0, and a long wait is cut to 60 seconds,
    // after which the loop just computes it again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  void finish(Connection& connection) {
    connection.fd.reset();
    m_finished.push_back(connection.number);
  }

  // Turns the connection to Writing with a fresh deadline, so the time spent reading or
  // dispatching does not shorten the time to take the answer. Writing starts at once, as a short
  // answer often fits the socket buffer without another poll. The connection may be finished on
  // return.
  void respond(Connection& connection, std::string_view body) {
    connection.bytes = frame_of(body);
    connection.written = 0;
    connection.phase = Connection::Phase::Writing;
    connection.deadline = Clock::now() + m_deadline;
    write_to(connection);
  }

  void refuse(Connection& connection) {
    // What has arrived so far may already include the secret; respond then reuses the buffer for
    // the frame.
    core::wipe(connection.bytes);
    respond(connection, core::local_agent::broker_error_text(invalid_request()));
  }

  // Reads until the socket has no more for now or the request is whole. Each recv asks for no more
  // than the current part still lacks, so prefix and body never mix in one chunk. With 3 prefix
  // bytes in, it asks for 1; for a body of 70000 bytes it asks for 65536 and, if all of that came,
  // then for 4464.
  void read_from(Connection& connection) {
    for (;;) {
      char chunk[65536];
      std::size_t want = sizeof chunk;
      if (connection.head_filled == connection.head.size())
        want = std::min(want, connection.expected - connection.bytes.size());
      else
        want = connection.head.size() - connection.head_filled;
      const ssize_t got = ::recv(connection.fd.get(), chunk, want, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The peer left or stopped sending before the request was whole.
      if (got <= 0) return refuse(connection);
      const auto count = static_cast<std::size_t>(got);
      if (connection.head_filled < connection.head.size()) {
        std::memcpy(connection.head.data() + connection.head_filled, chunk, count);
        connection.head_filled += count;
        if (connection.head_filled < connection.head.size()) continue;
        const std::uint32_t length = core::local_agent::frame_length_of(connection.head);
        // Checked before any body byte is read or buffer space is reserved.
        if (!core::local_agent::frame_length_allowed(length)) return refuse(connection);
        connection.expected = length;
        // The buffer grows with what arrives, not with what is announced.
        connection.bytes.reserve(std::min<std::size_t>(length, sizeof chunk));
        continue;
      }
      connection.bytes.append(chunk, count);
      ::explicit_bzero(chunk, count);
      if (connection.bytes.size() < connection.expected) continue;
      connection.phase = Connection::Phase::Dispatching;
      // The body is moved to the job, so from here on the dispatch thread owns it and wipes it.
      // The phase is already Dispatching, which takes the connection out of poll and the
      // deadlines.
      std::lock_guard hold(m_shared->queue_mutex);
      m_shared->jobs.push_back(Shared::Job{connection.number, std::move(connection.bytes)});
      connection.bytes.clear();
      m_shared->queue_changed.notify_one();
      return;
    }
  }

  // Sends from where the last call stopped and returns when the socket buffer is full, to be
  // called again on POLLOUT. Both success and failure end in finish, as a connection carries one
  // answer.
  void write_to(Connection& connection) {
    while (connection.written < connection.bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
      // process by default.
      const ssize_t sent = ::send(connection.fd.get(), connection.bytes.data() + connection.written,
                                  connection.bytes.size() - connection.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (sent <= 0) return finish(connection);
      connection.written += static_cast<std::size_t>(sent);
    }
    finish(connection);
  }

  void take_answers() {
    // The read sets the counter back to zero and may cover several answers. It has to come before
    // the swap: an answer queued in between is then still taken, while in the other order its wake
    // would be lost and it would lie there until the next one.
    std::uint64_t count = 0;
    (void)!::read(m_shared->answered.get(), &count, sizeof count);
    std::deque<Shared::Answer> answers;
    {
      std::lock_guard hold(m_shared->queue_mutex);
      answers.swap(m_shared->answers);
    }
    for (Shared::Answer& answer : answers) {
      auto found = m_connections.find(answer.connection);
      if (found == m_connections.end() || !found->second.fd) continue;
      // No answer, or one too long for a frame, closes the connection without a word to the peer.
      if (!answer.response || answer.response->size() > core::local_agent::kMaxBrokerFrameBytes) {
        finish(found->second);
        continue;
      }
      respond(found->second, *answer.response);
      core::wipe(*answer.response);
    }
  }

  // A request not whole by its deadline is refused; an answer not taken by
  // its deadline is abandoned.
  void expire() {
    const auto now = Clock::now();
    for (auto& [number, connection] : m_connections) {
      // The refusal sets a new deadline for its own writing. With 15 seconds, a request still
      // incomplete after 15 is refused, and a refusal not taken is dropped after about 30.
      if (!connection.fd || connection.phase == Connection::Phase::Dispatching || connection.deadline > now)
        continue;
      if (connection.phase == Connection::Phase::Reading) {
        refuse(connection);
      } else {
        finish(connection);
      }
    }
  }

  // Drops the oldest connection that waits on its peer among those `in`
  // selects; false when every one of them is being dispatched.
  template <class In>
  bool drop_oldest_waiting(In in) {
    // Keys are handed out in rising order and the map is sorted by them, so the first match is the
    // oldest.
    for (auto& [number, connection] : m_connections) {
      if (!connection.fd || !connection.waits_on_peer() || !in(connection)) continue;
      finish(connection);
      return true;
    }
    return false;
  }

  // Takes connections until none is pending, which relies on the non-blocking listener set up in
  // start_at; a blocking one would hold up every other connection here.
  void accept_all() {
    for (;;) {
      core::UniqueFd accepted(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!accepted) {
        // A client that left before it was accepted is nothing; anything else
        // (out of descriptors) leaves the listener readable: wait before trying again.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      admit(std::move(accepted));
    }
  }

  void admit(core::UniqueFd accepted) {
    Connection connection;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel recorded these credentials when the peer connected. If they cannot be read,
    // `peer_is_us` stays false and the connection is refused.
    if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
      connection.peer = credentials.pid;
      connection.peer_is_us = credentials.uid == ::geteuid();
    }
    // A peer's requests being dispatched do not count against it: only the
    // connections that wait on it do.
    std::size_t of_peer = 0, open = 0;
    for (const auto& [number, existing] : m_connections) {
      // Finished entries stay in the map until the end of the round, so they are skipped.
      if (!existing.fd) continue;
      ++open;
      if (existing.peer == connection.peer && existing.waits_on_peer()) ++of_peer;
    }
    // Over a bound, the oldest connection still waiting on its peer makes
    // room; when every one is being dispatched, the new one is closed
    // without a frame.
    if (of_peer >= kMaxLocalAgentConnectionsPerPeer &&
        !drop_oldest_waiting([&](const Connection& c) { return c.peer == connection.peer; }))
      return;
    if (open >= kMaxLocalAgentConnections && !drop_oldest_waiting([](const Connection&) { return true; }))
      return;
    connection.fd = std::move(accepted);
    // Numbers start at 1 and are not reused, so a late answer cannot reach a newer connection.
    connection.number = ++m_admitted;
    connection.deadline = Clock::now() + m_deadline;
    auto [entry, inserted] = m_connections.emplace(connection.number, std::move(connection));
    // Another user's process is refused at once, unread.
    if (!entry->second.peer_is_us) return refuse(entry->second);
    // A client usually writes its request right after connecting.
    read_from(entry->second);
  }

  std::shared_ptr<Shared> m_shared;
  int m_wake;
  core::UniqueFd m_listener;
  std::chrono::milliseconds m_deadline;
  std::map<std::uint64_t, Connection> m_connections;  // oldest first
  std::vector<std::uint64_t> m_finished;
  std::uint64_t m_admitted = 0;
};

// Sleeps until a connection, an answer or the stop arrives; `wake` stays
// open until the thread has been joined.
void accept_loop(std::shared_ptr<Shared> shared, int wake, core::UniqueFd listener,
                 std::chrono::milliseconds deadline) {
  name_this_thread("orvo-plen-local-agent");
  ConnectionLoop(std::move(shared), wake, std::move(listener), deadline).run();
}

OsError unsafe_path() { return OsError{OsErrc::PermissionDenied, "local Agent socket path is unsafe", 0}; }

// Removes a leftover socket of ours; anything else at the path is refused.
OsResult<void> clear_socket_path(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at the path is itself looked at and refused
  // as not being a socket.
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
  // The path and its terminator must both fit. On Linux sun_path has 108 bytes, so 107 is the
  // longest path taken.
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
  return start_at(std::move(state), std::move(events), std::move(path), kLocalAgentRequestDeadline);
}

OsResult<std::unique_ptr<LocalAgentServer>> LocalAgentServer::start_at(std::shared_ptr<state::AppState> state,
                                                                       LocalAgentEventSink events,
                                                                       fs::path socket_path,
                                                                       std::chrono::milliseconds deadline) {
  TRY(clear_socket_path(socket_path));
  core::UniqueFd listener = TRY(bind_listener(socket_path));
  // bind creates the file with a mode that depends on the umask, so it can only be narrowed after
  // it exists. Both threads start later, so nothing is accepted before the mode is set and
  // checked.
  if (::chmod(socket_path.c_str(), 0600) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot make the local Agent socket private"));
  TRY(platform::local_socket::check_private_socket(socket_path));
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot make the local Agent socket non-blocking"));
  auto shared = std::make_shared<Shared>();
  shared->state = std::move(state);
  shared->events = std::move(events);
  // Non-blocking, so that take_answers cannot hang in its read.
  shared->answered = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // From here on a failed return destroys the server, whose destructor runs stop and so also sees
  // to the socket file.
  std::unique_ptr<LocalAgentServer> server(new LocalAgentServer(std::move(socket_path), shared));
  server->m_wake = core::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!server->m_wake || !shared->answered)
    return std::unexpected(OsError::from_errno(errno, "cannot create the local Agent stop signal"));
  try {
    server->m_dispatch_thread = std::thread(dispatch_loop, shared);
    server->m_accept_thread =
        std::thread(accept_loop, shared, server->m_wake.get(), std::move(listener), deadline);
  } catch (const std::system_error& error) {
    // If the second thread failed to start, the first is already waiting for jobs. stop tells it
    // to end, and the destructor joins it as `server` goes out of scope.
    server->stop();
    return std::unexpected(OsError::from_errno(error.code().value(), "cannot start the local Agent thread"));
  }
  return server;
}

LocalAgentServer::~LocalAgentServer() {
  stop();
  if (m_dispatch_thread.joinable()) m_dispatch_thread.join();
}

void LocalAgentServer::stop() {
  // The destructor calls stop again, and this makes the second call do nothing. The flag is not
  // atomic, so calls from several threads need their own locking.
  if (std::exchange(m_stopped, true)) return;
  if (m_accept_thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    m_accept_thread.join();
  }
  {
    std::lock_guard hold(m_shared->queue_mutex);
    // Set under the lock, so the dispatch thread cannot miss it between testing its predicate and
    // going to sleep. Jobs not yet begun are dropped unanswered; one in progress runs to its end.
    m_shared->stopping = true;
    m_shared->jobs.clear();
  }
  m_shared->queue_changed.notify_all();
  m_shared->detach_events();
  if (platform::local_socket::check_private_socket(m_socket_path)) (void)::unlink(m_socket_path.c_str());
}

}  // namespace orvo::desktop::local_agent
