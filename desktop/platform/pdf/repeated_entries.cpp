#include "desktop/platform/pdf/repeated_entries.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::desktop::platform::pdf {
namespace {

// Dictionaries and arrays nest at most this deep; deeper is not read.
constexpr int kMaxDepth = 64;

bool is_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}

bool is_regular(char c) { return !is_white(c) && !is_delimiter(c); }

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Reads PDF objects from `text` at a position; every read answers false when
// the text ends or is not the syntax it expects.
class Reader {
 public:
  Reader(std::string_view text, std::size_t at) : m_text(text), m_at(at) {}

  [[nodiscard]] std::size_t at() const { return m_at; }

  // Whitespace and comments.
  void skip_space() {
    while (m_at < m_text.size()) {
      char c = m_text[m_at];
      if (is_white(c)) {
        ++m_at;
      } else if (c == '%') {
        while (m_at < m_text.size() && m_text[m_at] != '\n' && m_text[m_at] != '\r') ++m_at;
      } else {
        return;
      }
    }
  }

  // A run of regular characters (a number or a keyword), after whitespace.
  std::string_view token() {
    skip_space();
    std::size_t begin = m_at;
    while (m_at < m_text.size() && is_regular(m_text[m_at])) ++m_at;
    return m_text.substr(begin, m_at - begin);
  }

  bool starts_with(std::string_view prefix) const {
    return m_at <= m_text.size() && m_text.substr(m_at).starts_with(prefix);
  }

  // One value; the entries of each dictionary inside it that repeat an
  // earlier entry of theirs go to `repeats`.
  bool value(std::vector<Span>& repeats, int depth) {
    skip_space();
    if (m_at >= m_text.size() || depth > kMaxDepth) return false;
    char c = m_text[m_at];
    if (starts_with("<<")) return dictionary(repeats, depth + 1);
    if (c == '<') return hex_string();
    if (c == '[') return array(repeats, depth + 1);
    if (c == '(') return literal_string();
    if (c == '/') return name();
    if (!is_regular(c)) return false;
    std::string_view first = token();
    // "12 0 R" is one value.
    if (is_unsigned(first)) {
      std::size_t after_first = m_at;
      if (is_unsigned(token()) && token() == "R") return true;
      m_at = after_first;
    }
    return true;
  }

  bool dictionary(std::vector<Span>& repeats, int depth) {
    m_at += 2;  // "<<"
    // Each key with the text of the value it was first given.
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    while (true) {
      skip_space();
      if (starts_with(">>")) {
        m_at += 2;
        return true;
      }
      if (m_at >= m_text.size() || m_text[m_at] != '/') return false;
      std::size_t entry_begin = m_at;
      if (!name()) return false;
      std::string_view key = m_text.substr(entry_begin, m_at - entry_begin);
      skip_space();
      std::size_t value_begin = m_at;
      if (!value(repeats, depth)) return false;
      std::string_view text = m_text.substr(value_begin, m_at - value_begin);
      auto earlier = std::ranges::find(entries, key, &std::pair<std::string_view, std::string_view>::first);
      if (earlier == entries.end()) {
        entries.emplace_back(key, text);
      } else if (same_value(earlier->second, text)) {
        repeats.push_back({entry_begin, m_at});
      }
    }
  }

 private:
  static bool is_unsigned(std::string_view token) {
    return !token.empty() && std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; });
  }

  // Equal but for the amount of whitespace between their tokens.
  static bool same_value(std::string_view a, std::string_view b) {
    auto squeeze = [](std::string_view text) {
      std::string out;
      bool space = false;
      for (char c : text) {
        if (is_white(c)) {
          space = true;
          continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(c);
      }
      return out;
    };
    return squeeze(a) == squeeze(b);
  }

  bool name() {
    ++m_at;  // "/"
    while (m_at < m_text.size() && is_regular(m_text[m_at])) ++m_at;
    return true;
  }

  bool hex_string() {
    std::size_t end = m_text.find('>', m_at + 1);
    if (end == std::string_view::npos) return false;
    m_at = end + 1;
    return true;
  }

  bool literal_string() {
    int open = 0;
    while (m_at < m_text.size()) {
      char c = m_text[m_at++];
      if (c == '\\') {
        if (m_at < m_text.size()) ++m_at;
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        return true;
      }
    }
    return false;
  }

  bool array(std::vector<Span>& repeats, int depth) {
    ++m_at;  // "["
    while (true) {
      skip_space();
      if (m_at < m_text.size() && m_text[m_at] == ']') {
        ++m_at;
        return true;
      }
      if (!value(repeats, depth)) return false;
    }
  }

  std::string_view m_text;
  std::size_t m_at;
};

std::optional<std::size_t> offset_of(std::string_view token) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// The offsets of the objects in use that the last cross-reference table lists;
// none when there is no such table.
std::vector<std::size_t> object_offsets(std::string_view pdf) {
  std::size_t marker = pdf.rfind("startxref");
  if (marker == std::string_view::npos) return {};
  Reader tail(pdf, marker + std::string_view("startxref").size());
  std::optional<std::size_t> table = offset_of(tail.token());
  if (!table || *table >= pdf.size()) return {};
  Reader reader(pdf, *table);
  if (reader.token() != "xref") return {};
  std::vector<std::size_t> offsets;
  while (true) {
    std::string_view first = reader.token();
    if (first == "trailer") return offsets;
    std::optional<std::size_t> start = offset_of(first);
    std::optional<std::size_t> count = offset_of(reader.token());
    if (!start || !count) return {};
    for (std::size_t entry = 0; entry < *count; ++entry) {
      std::optional<std::size_t> offset = offset_of(reader.token());
      std::optional<std::size_t> generation = offset_of(reader.token());
      std::string_view kind = reader.token();
      if (!offset || !generation || (kind != "n" && kind != "f")) return {};
      if (kind == "n" && *offset < pdf.size()) offsets.push_back(*offset);
    }
  }
}

}  // namespace

std::size_t drop_repeated_entries(std::string& pdf) {
  std::vector<Span> dropped;
  for (std::size_t offset : object_offsets(pdf)) {
    Reader reader(pdf, offset);
    if (!offset_of(reader.token()) || !offset_of(reader.token()) || reader.token() != "obj") continue;
    reader.skip_space();
    if (!reader.starts_with("<<")) continue;
    std::vector<Span> repeats;
    if (reader.dictionary(repeats, 1)) dropped.insert(dropped.end(), repeats.begin(), repeats.end());
  }
  for (const Span& span : dropped) std::fill(pdf.begin() + span.begin, pdf.begin() + span.end, ' ');
  return dropped.size();
}

}  // namespace orvo::desktop::platform::pdf
