#include "desktop/platform/shell/kept_answers.h"

#include <algorithm>

namespace orvo::desktop::platform::shell {

void KeptAnswers::keep(std::string token, std::string window_label, std::string json, Clock::time_point now) {
  std::erase_if(m_answers, [&](const auto& entry) { return now - entry.second.kept_at > m_lifetime; });
  m_answers.insert_or_assign(std::move(token), Answer{std::move(json), 0, std::move(window_label), now});
}

std::string KeptAnswers::next_piece(std::string_view window_label, std::string_view token) {
  auto kept = m_answers.find(token);
  if (kept == m_answers.end() || kept->second.window_label != window_label) return "x";
  Answer& answer = kept->second;
  const std::size_t limit = std::min(answer.json.size(), answer.read + m_piece_bytes);
  // Back to the first byte of the character the limit falls in (at most
  // three bytes in valid UTF-8); a piece shorter than one character is
  // impossible unless the text is not UTF-8, and then it is cut where it is.
  std::size_t end = limit;
  while (end < answer.json.size() && end > answer.read &&
         (static_cast<unsigned char>(answer.json[end]) & 0xC0) == 0x80) {
    --end;
  }
  if (end == answer.read) end = limit;
  const bool last = end == answer.json.size();
  std::string piece;
  piece.reserve(end - answer.read + 1);
  piece.push_back(last ? 'e' : 'c');
  piece.append(answer.json, answer.read, end - answer.read);
  answer.read = end;
  if (last) m_answers.erase(kept);
  return piece;
}

void KeptAnswers::drop_window(std::string_view window_label) {
  std::erase_if(m_answers, [&](const auto& entry) { return entry.second.window_label == window_label; });
}

}  // namespace orvo::desktop::platform::shell
