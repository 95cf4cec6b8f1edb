#pragma once
// A loopback HTTPS test double for the vendor services: cpp-httplib's OpenSSL
// server on 127.0.0.1 with a certificate from a test CA that `openssl` makes
// at test time. A test trusts the CA through SSL_CERT_FILE (TrustTestCa) and
// scripts each path: status, headers, body pieces with pauses, a hold before
// the head (a gate the test opens), a declared length that the body does not
// reach (dropped after committing), or a connection closed once the request
// was handled, before any byte of an answer. On request it also closes,
// unhandled and unanswered, every request that comes on a connection that
// served one before (as a server that timed out an idle connection would).
// Every request is logged with its method, path, headers, body and the
// client's port. Nothing listens beyond loopback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvo::testing {

// A CA and a 127.0.0.1 server certificate, made once per test process.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path certificate;
  std::filesystem::path key;
};
[[nodiscard]] const TestCertificates& test_certificates();

// Points SSL_CERT_FILE at the test CA for the object's lifetime.
class TrustTestCa {
 public:
  TrustTestCa();
  ~TrustTestCa();
  TrustTestCa(const TrustTestCa&) = delete;
  TrustTestCa& operator=(const TrustTestCa&) = delete;

 private:
  std::optional<std::string> m_previous;
};

// Sets (or with nullopt unsets) one environment variable for the object's lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};

// A one-shot gate: handlers wait on it, the test opens it. `wait_arrivals`
// lets the test wait until a handler has reached the gate.
class Gate {
 public:
  void open();
  // Waits until opened (or the double stops).
  void pass();
  // Waits until `count` handlers have reached the gate.
  void wait_arrivals(int count);

 private:
  friend class HttpsDouble;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_arrivals = 0;
};

// One part of a multipart/form-data request, as cpp-httplib's parser read it.
struct LoggedFormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  std::string target;                // the request target as sent: path and query
  std::vector<LoggedFormPart> form;  // a multipart POST's parts in order (its body stays empty)
  int remote_port = 0;               // the client's port: one per connection
  bool dropped = false;              // closed unhandled: it came on a reused connection (drop_reused)

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyPiece> body;
  bool chunked = false;  // else a Content-Length of declared_length or the body's size
  std::optional<std::uint64_t> declared_length;
  std::shared_ptr<Gate> hold;    // passed before the head is sent (or the connection closed)
  bool drop_after_head = false;  // close the connection once the head and body pieces are out
  // The request was handled (whatever building this reply did stays done),
  // then (past the hold) its connection closes before any byte of the answer.
  bool drop_before_head = false;

  [[nodiscard]] static ScriptedReply text(int status, std::string content_type, std::string body);
};

using ReplyHandler = std::function<ScriptedReply(const LoggedRequest&)>;

class HttpsDouble {
 public:
  HttpsDouble();
  ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  // "https://127.0.0.1:PORT"
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] int port() const { return m_port; }

  // The same reply to every request for `path` (any method). A path ending
  // in "*" matches every (decoded) path that starts with the text before it,
  // when no exact path matches.
  void script(const std::string& path, ScriptedReply reply);
  void handle(const std::string& path, ReplyHandler handler);

  [[nodiscard]] std::vector<LoggedRequest> log() const;
  // While set, a request that comes on a connection that already carried one
  // is logged as dropped and its connection closed before it is handled.
  void drop_reused(bool on);
  // Stops serving; held handlers are released.
  void stop();

  struct Server;

 private:
  std::unique_ptr<Server> m_server;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::map<std::string, ReplyHandler> m_handlers;
  std::vector<LoggedRequest> m_log;
  std::vector<std::shared_ptr<Gate>> m_gates;
  std::set<int> m_seen_ports;
  bool m_drop_reused = false;
  bool m_stopped = false;
};

}  // namespace orvo::testing
