/*
 * Runs a scripted HTTPS server inside the test process, on a loopback port with a certificate
 * signed by a CA made for the run. A request is logged first, then matched to a handler by path;
 * the handler's reply may wait at a gate, lose its connection before or after the head, or go out
 * in paced pieces. Server threads and the test share handlers, log, seen ports and gates under one
 * mutex, which is released while a handler runs or a gate blocks. Stopping opens the gates before
 * it joins the server thread, since a request still held would keep the join waiting.
 */
#include "tests/support/https_double.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvo::testing {
namespace {

void run_or_throw(const std::string& command) {
  // The openssl commands send their stderr to /dev/null, so the exception carries the command line
  // as the one clue to what failed.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The folder lives as long as the test process: removed by a static's
// destructor at normal exit, so a suite of thousands of runs leaves no trail.
struct CertificateFolder {
  std::filesystem::path path;
  ~CertificateFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

TestCertificates make_certificates() {
  static CertificateFolder folder;
  std::string pattern = (std::filesystem::temp_directory_path() / "orvo-test-ca-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string; it then
  // holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path dir = pattern;
  // Set before the first openssl call, so the folder is removed at exit even when a later step
  // throws.
  folder.path = dir;
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::string d = dir.string();
  // With -nodes the keys are written without a passphrase; otherwise openssl would stop and ask
  // for one.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_or_throw("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
               "/ca.pem -days 2 -subj '/CN=Orvo Plen Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
               " -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null");
  run_or_throw("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
               "/server.csr -subj '/CN=127.0.0.1' 2>/dev/null");
  {
    std::FILE* ext = std::fopen((d + "/server.ext").c_str(), "w");
    if (ext == nullptr) throw std::runtime_error("cannot write server.ext");
    std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", ext);
    std::fclose(ext);
  }
  run_or_throw("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + d +
               "/server.pem 2>/dev/null");
  return out;
}

// Closes, before a byte of answer, the server's side of the connection a
// request came in on: the socket whose own port is the server's and whose
// peer's is the request's. cpp-httplib then writes its reply into a closed
// socket, which must not kill the test with SIGPIPE.
void drop_connection(int server_port, int remote_port) {
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in self{};
    sockaddr_in peer{};
    socklen_t self_length = sizeof self;
    socklen_t peer_length = sizeof peer;
    // The folder lists all open descriptors of the process; files and pipes fail here and are
    // skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_length) != 0 ||
        self.sin_family != AF_INET)
      continue;
    // A listening socket has the server's port too but no peer, so it drops out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    // A client in this same process has the mirrored pair. With server port 40000 and client port
    // 50001, the server's side reads 40000/50001 and the client's 50001/40000, so checking both in
    // this order picks the server's side.
    if (ntohs(self.sin_port) == server_port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const TestCertificates& test_certificates() {
  // The static runs openssl on the first call and shares the result with later ones; concurrent
  // first calls wait for that one run.
  static const TestCertificates certificates = make_certificates();
  return certificates;
}

TrustTestCa::TrustTestCa() {
  // Copied before setenv, which may invalidate the pointer getenv returned. A variable that was
  // set but empty is kept as an empty string, so the destructor can tell it from one that was
  // unset.
  if (const char* value = std::getenv("SSL_CERT_FILE")) m_previous = value;
  ::setenv("SSL_CERT_FILE", test_certificates().ca_file.c_str(), 1);
}

TrustTestCa::~TrustTestCa() {
  if (m_previous) {
    ::setenv("SSL_CERT_FILE", m_previous->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : m_name(std::move(name)) {
  if (const char* old = std::getenv(m_name.c_str())) m_previous = old;
  if (value) {
    ::setenv(m_name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (m_previous) {
    ::setenv(m_name.c_str(), m_previous->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

void Gate::open() {
  std::lock_guard lock(m_mutex);
  // Never set back to false: once open, later arrivals pass straight through, though they are
  // still counted.
  m_open = true;
  m_changed.notify_all();
}

void Gate::pass() {
  std::unique_lock lock(m_mutex);
  ++m_arrivals;
  // Announces the arrival before blocking, which wakes wait_arrivals(). Both kinds of waiter share
  // one condition variable, hence notify_all here and in open().
  m_changed.notify_all();
  m_changed.wait(lock, [this] { return m_open; });
}

void Gate::wait_arrivals(int count) {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_arrivals >= count; });
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact and the log stores names in lower case, so ask for
    // "idempotency-key", not "Idempotency-Key". Of repeated headers, the first logged one is
    // returned.
    if (key == name) return value;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::text(int status, std::string content_type, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  if (!content_type.empty()) reply.headers.emplace_back("Content-Type", std::move(content_type));
  // An empty body adds no piece, which lets the server answer with a head alone, as for a 204.
  if (!body.empty()) reply.body.push_back({std::move(body), {}});
  return reply;
}

struct HttpsDouble::Server {
  httplib::SSLServer server;
  std::thread thread;
  Server(const char* cert, const char* key) : server(cert, key) {}
};

HttpsDouble::HttpsDouble() {
  const TestCertificates& certificates = test_certificates();
  m_server = std::make_unique<Server>(certificates.certificate.c_str(), certificates.key.c_str());
  if (!m_server->server.is_valid()) throw std::runtime_error("the test double's TLS set-up failed");
  auto serve_with = [this](const httplib::Request& request, httplib::Response& response,
                           std::vector<LoggedFormPart> form) {
    LoggedRequest logged{request.method, request.path, {}, request.body, request.target, std::move(form)};
    logged.remote_port = request.remote_port;
    for (const auto& [name, value] : request.headers) {
      // cpp-httplib adds these four itself; the client did not send them, so they stay out of the
      // log.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      logged.headers.emplace_back(lower(name), value);
    }
    ReplyHandler handler;
    {
      std::lock_guard lock(m_mutex);
      // The client's port identifies its connection: a port already in the set means a further
      // request over a kept-alive connection.
      const bool reused = !m_seen_ports.insert(logged.remote_port).second;
      if (reused && m_drop_reused) {
        logged.dropped = true;
        m_log.push_back(logged);
        drop_connection(m_port, logged.remote_port);
        return;
      }
      m_log.push_back(logged);
      if (auto it = m_handlers.find(request.path); it != m_handlers.end()) {
        handler = it->second;
      } else {
        for (const auto& [pattern, prefix_handler] : m_handlers) {
          if (pattern.ends_with('*') && request.path.starts_with(pattern.substr(0, pattern.size() - 1)))
            handler = prefix_handler;
        }
      }
    }
    // Called on a copy and without the lock, because a handler may call script() or handle(),
    // which take the same mutex; the overview variant control does so.
    ScriptedReply reply = handler ? handler(logged) : ScriptedReply::text(404, "text/plain", "no script");
    if (reply.hold) {
      {
        std::lock_guard lock(m_mutex);
        m_gates.push_back(reply.hold);
        // If stop() has already gone through the gates, nobody would open this one, and the join
        // in stop() would wait for this request without end.
        if (m_stopped) reply.hold->open();
      }
      reply.hold->pass();
    }
    if (reply.drop_before_head) {
      drop_connection(m_port, logged.remote_port);
      return;
    }
    response.status = reply.status;
    std::string content_type;
    for (const auto& [name, value] : reply.headers) {
      if (lower(name) == "content-type") {
        content_type = value;
      } else {
        response.headers.emplace(name, value);
      }
    }
    // cpp-httplib calls the content provider after this handler has returned, so the pieces are
    // owned by the closure and not by the local reply.
    auto pieces = std::make_shared<std::vector<BodyPiece>>(std::move(reply.body));
    bool drop = reply.drop_after_head;
    std::uint64_t total = 0;
    for (const BodyPiece& piece : *pieces) total += piece.bytes.size();
    auto write_pieces = [pieces, drop](httplib::DataSink& sink) {
      for (const BodyPiece& piece : *pieces) {
        if (piece.pause_before.count() > 0) std::this_thread::sleep_for(piece.pause_before);
        if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
      }
      // Returning false makes cpp-httplib end the connection, which cuts the reply off after the
      // pieces already written.
      return !drop;
    };
    if (reply.chunked) {
      response.set_chunked_content_provider(content_type,
                                            [write_pieces](std::size_t, httplib::DataSink& sink) {
                                              if (!write_pieces(sink)) return false;
                                              // Writes the closing chunk. A dropped reply returns
                                              // before this, so its client sees an unfinished
                                              // stream.
                                              sink.done();
                                              return true;
                                            });
    } else if (total > 0 || reply.declared_length || drop) {
      // A declared length above the total makes a truncated reply. The gateway's "close" step
      // declares 64 with no pieces and a drop: the head promises 64 bytes, none follow, and the
      // connection ends.
      std::uint64_t length = reply.declared_length.value_or(total);
      response.set_content_provider(
          static_cast<std::size_t>(length), content_type,
          [write_pieces, sent = false](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
            // The provider is called again while fewer bytes than the declared length were
            // written; failing the second call prevents the pieces from being sent twice.
            if (sent) return false;
            sent = true;
            return write_pieces(sink);
          });
    } else if (!content_type.empty()) {
      response.set_header("Content-Type", content_type);
    }
  };
  auto serve = [serve_with](const httplib::Request& request, httplib::Response& response) {
    serve_with(request, response, {});
  };
  // A POST's body is read here: a multipart form by cpp-httplib's own form
  // parser, its parts logged in the order they came; any other body as is.
  auto serve_post = [serve_with](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
    // With a content reader the body is not yet in the request, which is const, so it is collected
    // in a copy.
    httplib::Request read = request;
    std::vector<LoggedFormPart> form;
    if (request.is_multipart_form_data()) {
      reader(
          [&form](const httplib::MultipartFormData& part) {
            form.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&form](const char* data, std::size_t length) {
            // The part's header callback runs before its content arrives, possibly in several
            // chunks, so the last entry is the one being filled.
            form.back().content.append(data, length);
            return true;
          });
    } else {
      reader([&read](const char* data, std::size_t length) {
        read.body.append(data, length);
        return true;
      });
    }
    serve_with(read, response, std::move(form));
  };
  auto& server = m_server->server;
  server.Get(".*", serve);
  server.Post(".*", serve_post);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.set_payload_max_length(64ull << 20);
  // A stopped double waits for its idle keep-alive connections; keep that short.
  server.set_keep_alive_timeout(1);
  m_port = server.bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("the test double could not bind");
  m_server->thread = std::thread([this] { m_server->server.listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!m_server->server.is_running()) std::this_thread::yield();
}

HttpsDouble::~HttpsDouble() { stop(); }

std::string HttpsDouble::origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void HttpsDouble::script(const std::string& path, ScriptedReply reply) {
  // Each request gets a copy of the reply, but copies share the gate in `hold`: opening it once
  // releases them all, later requests included.
  handle(path, [reply](const LoggedRequest&) { return reply; });
}

void HttpsDouble::handle(const std::string& path, ReplyHandler handler) {
  std::lock_guard lock(m_mutex);
  m_handlers[path] = std::move(handler);
}

void HttpsDouble::drop_reused(bool on) {
  std::lock_guard lock(m_mutex);
  m_drop_reused = on;
}

std::vector<LoggedRequest> HttpsDouble::log() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

void HttpsDouble::stop() {
  {
    std::lock_guard lock(m_mutex);
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (m_stopped) return;
    m_stopped = true;
    for (auto& gate : m_gates) gate->open();
  }
  // Outside the lock, since requests still finishing need the mutex to reach their end.
  m_server->server.stop();
  if (m_server->thread.joinable()) m_server->thread.join();
}

}  // namespace orvo::testing
