#pragma once
// JSON-RPC 2.0 over a pair of byte streams, one compact message per line
// (a CR before the LF is accepted): the line reader and the one writer, and
// the texts of answers. The reader never holds more than one line (and the
// rest of the read that brought it) and searches each byte for its line feed
// once; a line over the limit is read as it passes (OversizedMessage) but not
// kept.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/mcp_server/oversized_message.h"

namespace orvo::desktop::mcp_server {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// {"jsonrpc":"2.0","id":ID,"result":RESULT}; `id_json` and `result_json` are
// JSON texts.
[[nodiscard]] std::string rpc_result(std::string_view id_json, std::string_view result_json);
// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}}
[[nodiscard]] std::string rpc_error(std::string_view id_json, int code, std::string_view message);

class LineReader {
 public:
  // A line of more than `max_line_bytes` is answered as an oversized line.
  LineReader(int fd, std::size_t max_line_bytes) : m_fd(fd), m_max(max_line_bytes) {}

  struct Line {
    std::string text;  // without the LF and a CR before it; empty when over the limit
    // For a line over the limit: what was read of it as it passed.
    std::optional<OversizedMessage> oversized;
  };
  // The next line; none at the end of input (a last line without LF
  // included) or on a read error.
  [[nodiscard]] std::optional<Line> next();

  // The bytes searched for a line feed so far: each byte once, however the
  // reads cut the lines.
  [[nodiscard]] std::size_t bytes_searched() const { return m_searched; }

 private:
  int m_fd;
  std::size_t m_max;
  std::string m_buffer;
  std::size_t m_start = 0;       // where the next line begins in m_buffer
  std::size_t m_unsearched = 0;  // the first byte of m_buffer not yet searched for a line feed
  bool m_eof = false;
  std::size_t m_searched = 0;
};

// The one writer of the output stream: whole lines, one at a time.
class LineWriter {
 public:
  explicit LineWriter(int fd) : m_fd(fd) {}
  // False once a write failed (the reader has gone); nothing is written after.
  [[nodiscard]] bool write_line(std::string_view text);

 private:
  std::mutex m_mutex;
  int m_fd;
  bool m_failed = false;
};

}  // namespace orvo::desktop::mcp_server
