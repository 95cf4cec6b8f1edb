// The MCP server's line reader on messages that arrive in small reads: one
// line of n and 4n bytes sent in packets of 1 KiB over a Unix-domain
// SOCK_SEQPACKET pair (each read of the reader then takes one packet, as a
// slow writer's pipe gives it), beside a control of the same bytes and
// packets cut into lines of one packet each. Timed in one run with the
// counters of bench_growth.h: a reader that searches each byte once grows
// about 4 times like its control, one that searches its whole buffer again
// after each read about 16 times. Each time is the fastest of five
// iterations. ORVO_MCP_READER_BENCH_BYTES sets n (default 1 MiB; a line may
// have up to 16 MiB).

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "bench/bench_growth.h"
#include "desktop/mcp_server/json_rpc.h"
#include "desktop/mcp_server/mcp_session.h"

namespace {

constexpr std::size_t kPacket = 1024;

std::size_t base_bytes() {
  const char* text = std::getenv("ORVO_MCP_READER_BENCH_BYTES");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : std::size_t{1} << 20;
}

// `bytes` bytes of lines of `line` bytes each, a line feed ending each.
std::string lines_of(std::size_t bytes, std::size_t line) {
  std::string text(bytes, 'x');
  for (std::size_t end = line - 1; end < bytes; end += line) text[end] = '\n';
  text.back() = '\n';
  return text;
}

// Sends `text` in packets of kPacket bytes from a thread of its own while the
// reader takes every line; answers the bytes of the lines read.
std::size_t read_in_packets(const std::string& text) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  std::thread writer([&text, fd = pair[1]] {
    for (std::size_t at = 0; at < text.size(); at += kPacket) {
      const std::string_view packet = std::string_view(text).substr(at, kPacket);
      if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
        break;
    }
    ::close(fd);
  });
  orvo::desktop::mcp_server::LineReader reader(pair[0], orvo::desktop::mcp_server::kMaxMessageBytes);
  std::size_t bytes = 0;
  while (auto line = reader.next()) bytes += line->text.size();
  writer.join();
  ::close(pair[0]);
  return bytes;
}

void BM_McpLineReaderCost(benchmark::State& state) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<> inputs{
      .pattern_n = lines_of(n, n),
      .control_n = lines_of(n, kPacket),
      .pattern_4n = lines_of(4 * n, 4 * n),
      .control_4n = lines_of(4 * n, kPacket),
  };
  orvo::bench::measure_growth(state, inputs, read_in_packets);
}
BENCHMARK(BM_McpLineReaderCost)->Iterations(5)->UseManualTime();

}  // namespace
