#include "desktop/mcp_server/json_rpc.h"

#include <unistd.h>

#include <cerrno>

#include "core/json/json_writer.h"

namespace orvo::desktop::mcp_server {

std::string rpc_result(std::string_view id_json, std::string_view result_json) {
  core::json::JsonWriter out;
  out.begin_object().key("jsonrpc").string("2.0").key("id").raw(id_json).key("result").raw(result_json);
  out.end_object();
  return out.take();
}

std::string rpc_error(std::string_view id_json, int code, std::string_view message) {
  core::json::JsonWriter out;
  out.begin_object().key("jsonrpc").string("2.0").key("id").raw(id_json).key("error").begin_object();
  out.key("code").integer(code).key("message").string(message);
  out.end_object().end_object();
  return out.take();
}

std::optional<LineReader::Line> LineReader::next() {
  std::optional<OversizedMessage> skipped;  // the line over the limit, read as it passes
  // The line of the `length` bytes from m_start, whose LF (if any) follows.
  const auto take = [&](std::size_t length, std::size_t consumed) {
    std::string_view text(m_buffer.data() + m_start, length);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    Line line;
    if (skipped || text.size() > m_max) {
      if (!skipped) skipped.emplace();
      skipped->feed(text);
      line.oversized = std::move(skipped);
    } else {
      line.text = std::string(text);
    }
    m_start += consumed;
    return line;
  };
  for (;;) {
    // Only what no earlier search has seen: a line that arrives in many
    // small reads costs its size, not its size times the number of reads.
    if (const std::size_t end = m_buffer.find('\n', m_unsearched); end != std::string::npos) {
      m_searched += end + 1 - m_unsearched;
      m_unsearched = end + 1;
      return take(end - m_start, end + 1 - m_start);
    }
    m_searched += m_buffer.size() - m_unsearched;
    m_unsearched = m_buffer.size();
    // The lines taken go before the next read, in one move of what is left
    // (at most what one read brought).
    if (m_start > 0) {
      m_buffer.erase(0, m_start);
      m_unsearched -= m_start;
      m_start = 0;
    }
    if (m_buffer.size() > m_max) {
      // Read on to the end of the line without keeping it.
      if (!skipped) skipped.emplace();
      skipped->feed(m_buffer);
      m_buffer.clear();
      m_unsearched = 0;
    }
    if (m_eof) {
      if (m_buffer.empty() && !skipped) return std::nullopt;
      return take(m_buffer.size(), m_buffer.size());
    }
    char chunk[65536];
    const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      m_eof = true;
      continue;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

bool LineWriter::write_line(std::string_view text) {
  std::lock_guard hold(m_mutex);
  if (m_failed) return false;
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(m_fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      m_failed = true;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace orvo::desktop::mcp_server
