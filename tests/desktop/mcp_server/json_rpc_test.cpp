// The MCP server's line reader: lines arriving in reads of any size, many at
// once or one in many pieces, with CR LF endings, a last line without LF and
// lines over the limit; every byte is searched for its line feed once.

#include "desktop/mcp_server/json_rpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::desktop::mcp_server {
namespace {

struct ReadLines {
  std::vector<std::string> lines;  // "<over the limit>" for a line not kept
  std::vector<OversizedMessage::Kind> oversized;
  std::size_t searched = 0;
};

// Everything `reader` reads from `input` sent in packets of `packet` bytes
// over a SOCK_SEQPACKET pair, so that each read takes one packet.
ReadLines read_in_packets(std::string_view input, std::size_t packet, std::size_t max_line) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::thread writer([input, packet, fd = pair[1]] {
    for (std::size_t at = 0; at < input.size(); at += packet) {
      const std::string_view piece = input.substr(at, packet);
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    ::close(fd);
  });
  ReadLines read;
  LineReader reader(pair[0], max_line);
  while (auto line = reader.next()) {
    if (line->oversized) {
      read.lines.emplace_back("<over the limit>");
      read.oversized.push_back(line->oversized->kind());
    } else {
      read.lines.push_back(std::move(line->text));
    }
  }
  read.searched = reader.bytes_searched();
  writer.join();
  ::close(pair[0]);
  return read;
}

TEST(LineReaderTest, LinesComeWholeInEveryCutAndEachByteIsSearchedOnce) {
  const std::string long_line(1 << 20, 'x');
  const std::string many_lines = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "{\"id\":" + std::to_string(i) + "}\n";
    return text;
  }();
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("{\"id\":" + std::to_string(i) + "}");
  struct Case {
    std::string name;
    std::string input;
    std::size_t packet;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a long line in small reads", long_line + "\n{}\n", 1024, {long_line, "{}"}},
      {"many lines in one read", many_lines, 60000, many},
      {"many lines in reads that cut them", many_lines, 7, many},
      {"CR LF, an empty line and a last line without LF", "a\r\n\nb\r\nc", 2, {"a", "", "b", "c"}},
      {"a CR alone stays", "a\rb\n", 1, {"a\rb"}},
      {"nothing", "", 1, {}},
  };
  for (const Case& c : cases) {
    const ReadLines read = read_in_packets(c.input, c.packet, std::size_t{4} << 20);
    EXPECT_EQ(read.lines, c.lines) << c.name;
    EXPECT_TRUE(read.oversized.empty()) << c.name;
    EXPECT_EQ(read.searched, c.input.size()) << c.name;
  }
}

// A line over the limit is read as it passes, in any cut, and the lines
// after it come whole.
TEST(LineReaderTest, LinesOverTheLimitPassInEveryCut) {
  const std::string over = "{\"id\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}";
  const std::string input = "{}\n" + over + "\r\n[" + std::string(3000, '1') + "]\n{\"id\":2}\nlast";
  for (const std::size_t packet : {std::size_t{1}, std::size_t{100}, std::size_t{1000}, std::size_t{60000}}) {
    const ReadLines read = read_in_packets(input, packet, 1000);
    EXPECT_EQ(read.lines,
              (std::vector<std::string>{"{}", "<over the limit>", "<over the limit>", "{\"id\":2}", "last"}))
        << packet;
    EXPECT_EQ(read.oversized,
              (std::vector{OversizedMessage::Kind::Object, OversizedMessage::Kind::NotObject}))
        << packet;
    EXPECT_LE(read.searched, input.size()) << packet;
  }
}

}  // namespace
}  // namespace orvo::desktop::mcp_server
