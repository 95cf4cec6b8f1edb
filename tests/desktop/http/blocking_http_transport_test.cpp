/*
 * Runs a blocking HTTPS transport against a scripted server that lives in the test process, and
 * pins what a caller gets back for each kind of exchange. A test first scripts a reply or handler
 * for a path, then executes a prepared request, then compares the response or error with the
 * server's log of what arrived. The log matters as much as the response: it shows requests that
 * were sent twice, sent on the wrong connection or not sent at all. Where timing counts, a gate
 * holds the reply, and the test opens it after the exchange has ended. Body limits, kept headers,
 * streaming to a sink, environment settings and the sorting of failures are all checked this way.
 */
#include "desktop/http/blocking_http_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/tinyproxy.h"

namespace orvo::desktop::http {
namespace {

using orvo::testing::BodyPiece;
using orvo::testing::Gate;
using orvo::testing::HttpsDouble;
using orvo::testing::ScriptedReply;

// 256 KiB, the body limit a request gets unless its test lowers it. The limit is inclusive:
// 262,144 bytes pass and 262,145 fail.
constexpr std::uint64_t kLimit = 262'144;

// Members are built in the order declared and destroyed in reverse, so the trust object exists
// before the server and the transport and outlives both.
class TransportTest : public ::testing::Test {
 protected:
  // Builds a request with the defaults that tests then change field by field. The parsed URL is
  // dereferenced unchecked, so `path` must give a valid URL when appended to the origin. A path
  // with a query also needs `allow_query`, which is not set here.
  PreparedHttpRequest request(const std::string& path, HttpMethod method = HttpMethod::Get) {
    PreparedHttpRequest out;
    out.url = *core::url::parse(server.origin() + path);
    out.timeout = std::chrono::seconds(15);
    out.max_response_bytes = kLimit;
    out.method = method;
    return out;
  }

  orvo::testing::TrustTestCa trust;
  HttpsDouble server;
  std::shared_ptr<BlockingHttpTransport> transport = BlockingHttpTransport::create();
};

// The target of the redirect is scripted to answer 200, so following it would succeed and show as
// a second log entry. The single entry is what proves the 302 was handed back as it came.
TEST_F(TransportTest, RepliesOfEveryStatusComeBackAndRedirectsAreNotFollowed) {
  ScriptedReply moved = ScriptedReply::text(302, "text/plain", "moved");
  moved.headers.emplace_back("Location", server.origin() + "/elsewhere");
  server.script("/moved", moved);
  server.script("/elsewhere", ScriptedReply::text(200, "text/plain", "followed"));
  auto response = transport->execute(request("/moved"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body.view(), "moved");
  ASSERT_EQ(server.log().size(), 1u);
  EXPECT_EQ(server.log()[0].path, "/moved");
}

TEST_F(TransportTest, BodiesAreHeldToTheLimitWhetherDeclaredOrChunked) {
  // `size` counts the bytes really sent, `declared` sets a length that may differ from them, and
  // an empty `error` means the body must arrive whole.
  struct Row {
    std::string name;
    std::uint64_t size;
    bool chunked;
    std::optional<std::uint64_t> declared;
    std::optional<HttpTransportError> error;
  };
  // The second row sends no byte at all, so the declared length alone must cause the refusal. The
  // chunked rows declare no length, so there the limit has to be found by counting what arrives.
  const std::vector<Row> rows = {
      {"declared over", kLimit + 1, false, std::nullopt, HttpTransportError::TooLarge},
      {"declared over, no body sent", 0, false, kLimit + 1, HttpTransportError::TooLarge},
      {"declared at the limit", kLimit, false, std::nullopt, std::nullopt},
      {"chunked over", kLimit + 1, true, std::nullopt, HttpTransportError::TooLarge},
      {"chunked at the limit", kLimit, true, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    ScriptedReply reply;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.chunked = row.chunked;
    reply.declared_length = row.declared;
    // Pieces, so a chunked body arrives in several chunks.
    for (std::uint64_t sent = 0; sent < row.size; sent += 50'000) {
      // The last piece carries the remainder: 262,145 bytes go as five pieces of 50,000 and one of
      // 12,145. A size of 0 pushes no piece.
      reply.body.push_back({std::string(std::min<std::uint64_t>(50'000, row.size - sent), 'x'), {}});
    }
    // Each turn scripts the same path again, so the newest reply has to replace the one before it.
    server.script("/body", reply);
    auto response = transport->execute(request("/body"));
    if (row.error) {
      ASSERT_FALSE(response.has_value()) << row.name;
      EXPECT_EQ(response.error(), *row.error) << row.name;
    } else {
      ASSERT_TRUE(response.has_value()) << row.name << ": " << error_name(response.error());
      EXPECT_EQ(response->body.size(), row.size) << row.name;
    }
  }
}

TEST_F(TransportTest, KeptHeadersMustBeShortVisibleAscii) {
  struct Row {
    std::string name;
    std::string header;
    std::string value;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"request id of 512 bytes", "X-Request-Id", std::string(512, 'r'), true},
      {"request id of 513 bytes", "X-Request-Id", std::string(513, 'r'), false},
      {"request id with DEL", "X-Request-Id", "abc\x7f", false},
      {"request id with 0x80", "X-Request-Id", "abc\x80", false},
      {"request id with a tab", "X-Request-Id", "a\tb", true},
      {"pragma of 513 bytes", "Pragma", std::string(513, 'p'), false},
      {"an unkept header may be long", "X-Other", std::string(2000, 'o'), true},
  };
  for (const Row& row : rows) {
    ScriptedReply reply = ScriptedReply::text(200, "application/json", "{}");
    reply.headers.emplace_back(row.header, row.value);
    server.script("/h", reply);
    auto response = transport->execute(request("/h"));
    EXPECT_EQ(response.has_value(), row.accepted) << row.name;
    // The error is read only when there is one. A row that was wrongly accepted has already failed
    // the check above, and the loop goes on to the next row.
    if (!row.accepted && !response) {
      EXPECT_EQ(response.error(), HttpTransportError::Invalid) << row.name;
    }
  }
  // The second half checks that each accepted value lands in its own field of the response,
  // unchanged.
  ScriptedReply reply = ScriptedReply::text(200, "application/json", "{}");
  reply.headers.emplace_back("Cache-Control", "private, no-store");
  reply.headers.emplace_back("Pragma", "no-cache");
  reply.headers.emplace_back("X-Request-Id", "req-1");
  server.script("/kept", reply);
  auto response = transport->execute(request("/kept"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content_type, "application/json");
  EXPECT_EQ(response->cache_control, "private, no-store");
  EXPECT_EQ(response->pragma, "no-cache");
  EXPECT_EQ(response->request_id, "req-1");
}

TEST_F(TransportTest, RequestsCarryTheirHeadersInOrderAndNothingLibcurlWouldAdd) {
  server.script("/echo", ScriptedReply::text(200, "application/json", "{}"));
  PreparedHttpRequest post = request("/echo", HttpMethod::Post);
  post.headers.push_back({"accept", core::SecretText("application/json")});
  post.headers.push_back({"x-orvo-extra", core::SecretText("one")});
  // A body with no content type of its own: libcurl would label such a POST as form data by
  // itself, which the check for an absent content-type below would catch.
  post.body = core::SecretText("a=1");
  ASSERT_TRUE(transport->execute(post).has_value());
  PreparedHttpRequest put = request("/echo", HttpMethod::Put);
  put.headers.push_back({"content-type", core::SecretText("application/json")});
  put.body = core::SecretText(std::string(70'000, 'b'));  // large enough for libcurl to want "Expect"
  ASSERT_TRUE(transport->execute(put).has_value());
  ASSERT_TRUE(transport->execute(request("/echo", HttpMethod::Delete)).has_value());
  // Each execute returns before the next one starts, so the log entries stand in the order of the
  // calls: POST, PUT, DELETE.
  auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "a=1");
  EXPECT_EQ(log[0].header("content-type"), std::nullopt);
  EXPECT_EQ(log[0].header("x-orvo-extra"), "one");
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  EXPECT_EQ(log[1].header("expect"), std::nullopt);
  EXPECT_EQ(log[1].body.size(), 70'000u);
  EXPECT_EQ(log[2].method, "DELETE");
  EXPECT_EQ(log[2].body, "");
}

// libcurl sends a request again, on a new connection, when a reused
// connection closes before any byte of the answer. A read may go twice; a
// request that changes something goes once, on a connection of its own, so a
// lost answer reaches the caller instead of a copy's answer.
TEST_F(TransportTest, ReadsReuseConnectionsAndAChangeIsSentOnceOnAConnectionOfItsOwn) {
  using orvo::testing::LoggedRequest;
  // Counts the runs of the handler, that is, how often a change took effect on the server,
  // whatever the caller was told about it.
  int applied = 0;
  server.handle("/change", [&applied](const LoggedRequest&) {
    ++applied;
    ScriptedReply reply = ScriptedReply::text(200, "application/json", "{}");
    reply.drop_before_head = true;  // applied, then the answer is lost
    return reply;
  });
  server.script("/answered", ScriptedReply::text(200, "application/json", "{}"));
  server.script("/read", ScriptedReply::text(200, "application/json", "{}"));
  // Counts are compared before and after each request, because the methods share a path and the
  // log keeps growing: the first change takes it from 0 to 1, the fourth from 3 to 4.
  auto count = [&](const std::string& path) {
    int n = 0;
    for (const LoggedRequest& logged : server.log()) n += logged.path == path ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(transport->execute(request("/read")).has_value());
  ASSERT_TRUE(transport->execute(request("/read")).has_value());
  // The client's port stands for the connection: two requests from the same port came over the
  // same one.
  const int read_port = server.log()[0].remote_port;
  EXPECT_EQ(server.log()[1].remote_port, read_port);  // the second read reused the connection

  for (HttpMethod method : {HttpMethod::Put, HttpMethod::Post, HttpMethod::Delete, HttpMethod::Patch}) {
    const std::string name(method_name(method));
    PreparedHttpRequest change = request("/change", method);
    change.body = core::SecretText("{\"a\":1}");
    const int before = count("/change");
    auto lost = transport->execute(change);
    EXPECT_FALSE(lost.has_value()) << name;
    EXPECT_EQ(count("/change"), before + 1) << name;
    // The last entry is the change just sent. A port other than the reads' shows that it did not
    // use their kept connection, where a loss could have led libcurl to send it again.
    EXPECT_NE(server.log().back().remote_port, read_port) << name;
  }
  // One run for each of the four methods. A fifth would mean that a change whose answer was lost
  // had been applied twice.
  EXPECT_EQ(applied, 4);

  // A server that closes a connection it had kept: a read sent on it goes
  // again on a new one; a change never met it.
  server.drop_reused(true);
  ASSERT_TRUE(transport->execute(request("/read")).has_value());
  auto log = server.log();
  // The size is unsigned, so with fewer than two entries `size() - 2` would wrap round to a huge
  // index. The last two entries are the read that was dropped on the old port and its second
  // sending.
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].dropped);
  EXPECT_EQ(log[log.size() - 2].remote_port, read_port);
  EXPECT_FALSE(log.back().dropped);
  EXPECT_EQ(log.back().path, "/read");
  // Dropping of reused connections is still on, so a change sent over a kept connection would show
  // as dropped or be logged twice. One undropped entry for each method shows that it had a fresh
  // one.
  for (HttpMethod method : {HttpMethod::Put, HttpMethod::Post, HttpMethod::Delete}) {
    const std::string name(method_name(method));
    const int before = count("/answered");
    PreparedHttpRequest change = request("/answered", method);
    change.body = core::SecretText("{}");
    auto answered = transport->execute(change);
    ASSERT_TRUE(answered.has_value()) << name;
    EXPECT_EQ(answered->status, 200) << name;
    EXPECT_EQ(count("/answered"), before + 1) << name;
    EXPECT_FALSE(server.log().back().dropped) << name;
  }
}

TEST_F(TransportTest, OnlyHttpsServiceUrlsAreSent) {
  server.script("/x", ScriptedReply::text(200, "text/plain", "x"));
  // Each URL breaks one rule: plain http, user information, a fragment, and a query that the
  // request did not allow. All of them name the running server's port, so the refusals are not due
  // to a missing listener.
  for (std::string url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/x",
                          "https://user@127.0.0.1:" + std::to_string(server.port()) + "/x",
                          server.origin() + "/x#f", server.origin() + "/x?q=1"}) {
    PreparedHttpRequest r = request("/x");
    r.url = *core::url::parse(url);
    auto response = transport->execute(r);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error(), HttpTransportError::Invalid) << url;
  }
  // The refusals must come before anything is sent, hence the empty log. The same path with its
  // query then succeeds once `allow_query` is set, so the flag is what decides.
  EXPECT_TRUE(server.log().empty());
  PreparedHttpRequest with_query = request("/x?q=1");
  with_query.allow_query = true;
  EXPECT_TRUE(transport->execute(with_query).has_value());
}

TEST_F(TransportTest, AStopEndsAnExchangeThatWaitsForItsHead) {
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::text(200, "text/plain", "late");
  held.hold = gate;
  server.script("/held", held);
  std::stop_source stop;
  PreparedHttpRequest waiting = request("/held");
  waiting.stop = stop.get_token();
  // Waiting for the arrival puts the stop in the middle of the exchange and not before it. The
  // thread is declared after the gate and the stop source it refers to, so it is joined before
  // they are destroyed.
  std::jthread stopper([&] {
    gate->wait_arrivals(1);
    stop.request_stop();
  });
  // Without the stop the exchange would wait for its 15 s time-out.
  auto stopped = transport->execute(waiting);
  // Opened only after the exchange has returned, so that the held reply cannot arrive first and
  // turn the stop into a success.
  gate->open();
  ASSERT_FALSE(stopped.has_value());
  // The exact error is left open. It only must not be Timeout, which would mean that the stop had
  // no effect and the exchange ran out its time.
  EXPECT_NE(stopped.error(), HttpTransportError::Timeout);
}

TEST_F(TransportTest, FailuresAreSortedByWhenTheyStruck) {
  // A held head: the request's time-out before any reply.
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::text(200, "text/plain", "late");
  held.hold = gate;
  server.script("/held", held);
  PreparedHttpRequest slow = request("/held");
  // The gate stays shut until execute returns, so no reply can beat the 300 ms.
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = transport->execute(slow);
  gate->open();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), HttpTransportError::Timeout);

  // A body cut short after the head was committed.
  ScriptedReply dropped;
  dropped.headers.emplace_back("Content-Type", "application/json");
  // The head promises 100 bytes and 11 are sent before the connection drops. As the head had
  // already arrived, the failure counts as Body and not as Connect.
  dropped.declared_length = 100;
  dropped.body.push_back({"{\"partial\":", {}});
  dropped.drop_after_head = true;
  server.script("/dropped", dropped);
  auto cut = transport->execute(request("/dropped"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), HttpTransportError::Body);

  // Nobody listening.
  PreparedHttpRequest closed = request("/x");
  // Finds a port without a listener. Binding to port 0 lets the system pick a free one,
  // getsockname tells which, and closing the socket leaves it with nobody behind it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  closed.url = *core::url::parse("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  auto refused = transport->execute(closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), HttpTransportError::Connect);
}

TEST_F(TransportTest, AnUntrustedCertificateIsAConnectionFailure) {
  server.script("/x", ScriptedReply::text(200, "text/plain", "x"));
  // The transport was created by the fixture before this variable changed, so the test relies on
  // the CA file being looked up when the request runs. The failed handshake is reported like a
  // refused connection.
  orvo::testing::ScopedEnvironment no_ca("SSL_CERT_FILE", "/nonexistent/ca.pem");
  auto response = transport->execute(request("/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), HttpTransportError::Connect);
}

TEST_F(TransportTest, AnEventStreamGoesToTheSinkPieceByPieceAndEverythingElseIsBuffered) {
  ScriptedReply stream;
  // The charset parameter is there on purpose: the type must still be recognised as an event
  // stream.
  stream.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  stream.chunked = true;
  stream.body = {
      {"event: delta\n", {}}, {std::string(20'000, 'd'), std::chrono::milliseconds(5)}, {"\n\n", {}}};
  server.script("/stream", stream);
  std::string received;
  std::size_t largest = 0;
  BodySink sink = [&](std::string_view piece) {
    received += piece;
    largest = std::max(largest, piece.size());
    return SinkVerdict::Continue;
  };
  auto response = transport->execute_stream(request("/stream", HttpMethod::Post), sink);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(received.size(), 13u + 20'000u + 2u);
  // The scripted piece of 20,000 bytes must therefore reach the sink in at least three calls.
  // Pieces at the sink do not match the pieces the server sent, so a sink must not expect whole
  // events.
  EXPECT_LE(largest, 8192u);

  // Over the limit in total, and a sink that stops the exchange.
  PreparedHttpRequest small = request("/stream", HttpMethod::Post);
  // The stream is 13 + 20,000 + 2 = 20,015 bytes long, 15 over this limit. No single piece comes
  // near it, so the total has to be counted across the calls.
  small.max_response_bytes = 20'000;
  auto too_large = transport->execute_stream(small, [](std::string_view) { return SinkVerdict::Continue; });
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), HttpTransportError::TooLarge);
  // A verdict other than Continue from the sink ends the exchange, and the caller sees it as a
  // Body error.
  auto stopped = transport->execute_stream(request("/stream"),
                                           [](std::string_view) { return SinkVerdict::ProtocolViolation; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), HttpTransportError::Body);

  // A refusal with a JSON body is buffered; the sink sees nothing.
  server.script("/refused", ScriptedReply::text(409, "application/json", "{\"error\":{}}"));
  bool called = false;
  // This reply differs from a stream in both status and content type, so the test does not tell
  // which of the two sends it to the buffer.
  auto refused = transport->execute_stream(request("/refused"), [&](std::string_view) {
    called = true;
    return SinkVerdict::Continue;
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body.view(), "{\"error\":{}}");
  EXPECT_FALSE(called);
}

// A proxy named by the environment never sees the traffic. The same proxy is
// first shown to work with the curl program, so its empty log means something.
TEST_F(TransportTest, EnvironmentProxiesAreIgnored) {
  if (!orvo::testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  orvo::testing::TempDirectory dir;
  orvo::testing::Tinyproxy tinyproxy(dir.path(), server.port());
  ASSERT_TRUE(tinyproxy.started());
  server.script("/x", ScriptedReply::text(200, "text/plain", "x"));
  std::string proxy = tinyproxy.url();
  // Several spellings are set because libcurl reads proxies from more than one variable. They must
  // be in place before the request, and they are restored when the test ends.
  orvo::testing::ScopedEnvironment https_proxy("https_proxy", proxy);
  orvo::testing::ScopedEnvironment upper("HTTPS_PROXY", proxy);
  orvo::testing::ScopedEnvironment all("ALL_PROXY", proxy);
  auto response = transport->execute(request("/x"));
  ASSERT_TRUE(response.has_value());
  // Reads the log afresh at each call, since the curl run below adds to it after the first check.
  auto read_log = [&] { return tinyproxy.log(); };
  // The readiness probe above shows as a bare connection; a proxied request
  // would show its request line.
  const std::string request_line = "CONNECT 127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(read_log().find(request_line), std::string::npos) << read_log();
  // Where curl is not installed at this path, the control is skipped and only the absence of the
  // request line is checked. The CA file is passed by hand so that curl accepts the test
  // certificate and exits with 0.
  if (::access("/usr/bin/curl", X_OK) == 0) {
    auto control = orvo::testing::run_command(
        "curl -s -o /dev/null --proxy " + proxy + " --cacert " +
        orvo::testing::shell_quote(orvo::testing::test_certificates().ca_file.string()) + " " +
        server.origin() + "/x");
    EXPECT_EQ(control.exit_code, 0);
    EXPECT_NE(read_log().find(request_line), std::string::npos) << read_log();
  }
}

}  // namespace
}  // namespace orvo::desktop::http
