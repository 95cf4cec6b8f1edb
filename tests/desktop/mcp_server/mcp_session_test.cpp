#include "desktop/mcp_server/mcp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/local_socket/local_agent_socket.h"
#include "tests/support/temp_directory.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::mcp_server {
namespace {

using namespace std::chrono_literals;
namespace socket_io = platform::local_socket;

// Generous: a busy CI machine, not the code, decides how long these take.
constexpr auto kSessionWait = 60s;

// A broker standing in for the application: it takes `expected` calls and
// holds each one until told to answer it, or until it is destroyed.
class HeldBroker {
 public:
  HeldBroker(const std::filesystem::path& path, std::size_t expected) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    m_listener = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(::listen(m_listener.get(), 16), 0);
    m_thread = std::thread([this, expected] {
      for (std::size_t i = 0; i < expected; ++i) {
        core::UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        auto frame = socket_io::read_frame(connection.get());
        std::lock_guard hold(m_mutex);
        if (frame) {
          m_held.push_back(std::move(connection));
        } else {
          ++m_closed_unwritten;
        }
        m_changed.notify_all();
      }
    });
  }
  ~HeldBroker() {
    ::shutdown(m_listener.get(), SHUT_RDWR);
    m_thread.join();
  }

  bool wait_for_calls(std::size_t count) {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, ::orvo::testing::scaled(kSessionWait),
                              [&] { return m_held.size() >= count; });
  }

  // Waits until `count` connections closed before a whole frame arrived.
  bool wait_for_unwritten(std::size_t count) {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, ::orvo::testing::scaled(kSessionWait),
                              [&] { return m_closed_unwritten >= count; });
  }

  void answer_all() {
    std::lock_guard hold(m_mutex);
    for (std::size_t i = 0; i < m_held.size(); ++i) {
      const std::string body = R"({"result":{"n":)" + std::to_string(i) + "}}";
      EXPECT_TRUE(socket_io::write_frame(m_held[i].get(), body).has_value());
    }
  }

 private:
  core::UniqueFd m_listener;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<core::UniqueFd> m_held;
  std::size_t m_closed_unwritten = 0;
  std::thread m_thread;
};

// Reads JSON lines from `fd` until `count` arrived or the wait ran out.
std::vector<nlohmann::json> read_lines(int fd, std::size_t count) {
  std::vector<nlohmann::json> lines;
  std::string buffer;
  const auto deadline = ::orvo::testing::deadline_in(kSessionWait);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(nlohmann::json::parse(buffer.substr(0, end)));
      buffer.erase(0, end + 1);
    }
  }
  return lines;
}

// A bridge to the broker socket at `socket_path`, with a launcher that
// starts nothing.
McpBridge test_bridge(const std::filesystem::path& socket_path) {
  McpBridge bridge;
  bridge.integration_id = "agent-1";
  bridge.secret = core::SecretText(std::string(64, 'a'));
  bridge.session_id = "session";
  bridge.socket_path = socket_path;
  bridge.launch = [] { return core::local_agent::LocalAgentResult<void>{}; };
  return bridge;
}

// The session's standard input and output.
struct SessionPipes {
  core::UniqueFd input_read, input_write, output_read, output_write;
  static SessionPipes open() {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    return {core::UniqueFd(input[0]), core::UniqueFd(input[1]), core::UniqueFd(output[0]),
            core::UniqueFd(output[1])};
  }
};

std::string call_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"workspace_status"}})" + "\n";
}

// Three calls in flight when the input closes get three answers: their
// results when the application answers within the grace period, "Connection
// closed" when it does not; the session ends with status 0 either way.
TEST(McpSessionTest, CallsInFlightWhenInputEndsAreAllAnswered) {
  for (const bool broker_answers : {true, false}) {
    SCOPED_TRACE(broker_answers ? "the broker answers" : "the broker stays silent");
    orvo::testing::TempDirectory directory;
    const std::filesystem::path socket_path = directory / "broker.sock";
    HeldBroker broker(socket_path, 3);
    const McpBridge bridge = test_bridge(socket_path);
    auto [input_read, input_write, output_read, output_write] = SessionPipes::open();
    const auto grace = broker_answers ? std::chrono::milliseconds(kSessionWait) : 200ms;
    int status = -1;
    std::thread serving(
        [&] { status = serve_mcp_session(bridge, input_read.get(), output_write.get(), grace); });

    std::string lines =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n";
    for (int id = 1; id <= 3; ++id) lines += call_line(id);
    ASSERT_EQ(::write(input_write.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(broker.wait_for_calls(3));
    input_write.reset();
    if (broker_answers) broker.answer_all();

    const std::vector<nlohmann::json> answers = read_lines(output_read.get(), 4);
    serving.join();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(answers.size(), 4u);
    std::map<int, nlohmann::json> by_id;
    for (const nlohmann::json& answer : answers) by_id[answer.at("id").get<int>()] = answer;
    for (int id = 1; id <= 3; ++id) {
      ASSERT_TRUE(by_id.contains(id)) << id;
      if (broker_answers) {
        EXPECT_EQ(by_id[id]["result"]["isError"], false) << by_id[id];
      } else {
        EXPECT_EQ(by_id[id]["error"], (nlohmann::json{{"code", -32000}, {"message", "Connection closed"}}));
      }
    }
  }
}

// Lines over the limit are answered as the same messages of a size the
// application cannot take: a tool call with its id as a call over one frame
// to the application (connected, nothing written), an unknown tool as such,
// a ping as a ping, unreadable text as unreadable; the next line is read
// whole.
TEST(McpSessionTest, LinesOverTheLimitAreAnsweredWithTheirIds) {
  const orvo::testing::TempDirectory dir;
  HeldBroker broker(dir.file("broker.sock"), 1);
  const McpBridge bridge = test_bridge(dir.file("broker.sock"));
  auto [input_read, input_write, output_read, output_write] = SessionPipes::open();
  int status = -1;
  std::thread serving(
      [&] { status = serve_mcp_session(bridge, input_read.get(), output_write.get(), 200ms); });

  const std::string filler(kMaxMessageBytes, 'x');
  const std::string lines =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"method":"tools/call","params":{"name":"create_draft","arguments":{"requestId":"r","title":"T",)"
      R"("markdown":")" +
      filler +
      R"("}},"jsonrpc":"2.0","id":"big"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no_such_tool","pad":")" +
      filler +
      "\"}}\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" +
      filler +
      "\"}}\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping","params":")" +
      filler +
      "}\n"
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
      "\n";
  std::thread writing([&] {
    std::string_view rest = lines;
    while (!rest.empty()) {
      const ssize_t wrote =
          ::write(input_write.get(), rest.data(), std::min<std::size_t>(rest.size(), 1 << 20));
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    input_write.reset();
  });
  const std::vector<nlohmann::json> answers = read_lines(output_read.get(), 6);
  writing.join();
  serving.join();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(answers.size(), 6u);
  // The tool call is answered on a thread of its own: its answer may come
  // in any place.
  std::map<std::string, nlohmann::json> by_id;
  for (const nlohmann::json& answer : answers) by_id[answer["id"].dump()] = answer;
  const nlohmann::json unsendable = {{"code", "APP_UNAVAILABLE"}, {"message", "无法发送 Orvo Plen 请求。"}};
  EXPECT_EQ(by_id["\"big\""]["result"]["isError"], true);
  EXPECT_EQ(by_id["\"big\""]["result"]["structuredContent"], unsendable);
  EXPECT_TRUE(broker.wait_for_unwritten(1));
  EXPECT_EQ(by_id["2"], (nlohmann::json{{"jsonrpc", "2.0"},
                                        {"id", 2},
                                        {"error", {{"code", -32602}, {"message", "tool not found"}}}}));
  EXPECT_EQ(by_id["3"],
            (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", nlohmann::json::object()}}));
  EXPECT_EQ(by_id["null"], (nlohmann::json{{"jsonrpc", "2.0"},
                                           {"id", nullptr},
                                           {"error", {{"code", -32700}, {"message", "Parse error"}}}}));
  EXPECT_TRUE(by_id.contains("5"));
}

}  // namespace
}  // namespace orvo::desktop::mcp_server
