#include "core/gateway/sse_frame.h"

#include <algorithm>

namespace orvo::core::gateway {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_sse_event_end(std::string_view pending) {
  std::size_t lf = pending.find("\n\n");
  std::size_t crlf = pending.find("\r\n\r\n");
  std::size_t end = std::min(lf, crlf);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{end, end == lf ? std::size_t{2} : std::size_t{4}};
}

SseEvent parse_sse_event(std::string_view event) {
  SseEvent out;
  while (true) {
    std::size_t newline = event.find('\n');
    std::string_view line = event.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      out.name = std::string(trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (out.has_data) out.data.buffer() += '\n';
      out.data.buffer().append(rest);
      out.has_data = true;
    }
    if (newline == std::string_view::npos) break;
    event.remove_prefix(newline + 1);
  }
  return out;
}

}  // namespace orvo::core::gateway
