#pragma once
// The framing of server-sent events shared by every streamed model reply:
// where the next event ends in the pending bytes, and the event's name and
// "data:" lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/secret_text.h"

namespace orvo::core::gateway {

// One event of the stream: its name (the last "event:" line, trimmed) and its
// "data:" lines, leading blanks removed, joined with "\n".
struct SseEvent {
  std::optional<std::string> name;
  SecretText data;
  bool has_data = false;
};

// Where the next event of `pending` ends (the first "\n\n" or "\r\n\r\n")
// and how long its separator is; nothing while no separator has arrived.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find_sse_event_end(std::string_view pending);
// The lines of one event (separator excluded); a "\r" before a "\n" is dropped.
[[nodiscard]] SseEvent parse_sse_event(std::string_view event);

}  // namespace orvo::core::gateway
