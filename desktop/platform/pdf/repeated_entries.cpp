#include "desktop/platform/pdf/repeated_entries.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Each key, as a reader reads the name, with what its values were so
    // far; the names with "#" escapes decoded into `decoded`.
    std::unordered_map<std::string_view, Values> keys;
    std::deque<std::string> decoded;
    std::vector<std::pair<Span, const Values*>> later;  // every entry of a key seen before
    while (true) {
      skip_space();
      if (starts_with(">>")) {
        m_at += 2;
        // Repeats are dropped only where every value of their key is the
        // same: of different values a reader takes one (qpdf the last), and
        // dropping a copy of one of them could change which.
        for (const auto& [span, values] : later)
          if (values->same) repeats.push_back(span);
        return true;
      }
      if (m_at >= m_text.size() || m_text[m_at] != '/') return false;
      std::size_t entry_begin = m_at;
      if (!name()) return false;
      std::string_view key = m_text.substr(entry_begin + 1, m_at - entry_begin - 1);
      if (key.find('#') != std::string_view::npos) key = decoded.emplace_back(decoded_name(key));
      skip_space();
      std::size_t value_begin = m_at;
      if (!value(repeats, depth)) return false;
      std::string_view text = m_text.substr(value_begin, m_at - value_begin);
      auto [found, first] = keys.try_emplace(key, Values{text, {}, true});
      if (first) continue;
      Values& values = found->second;
      later.push_back({{entry_begin, m_at}, &values});
      if (!values.same) continue;
      // Each value's text is read once more here, the first value's once.
      if (values.tokens.empty()) values.tokens = tokens_of(values.first).value_or(std::string());
      const std::optional<std::string> tokens = tokens_of(text);
      if (values.tokens.empty() || !tokens || *tokens != values.tokens) values.same = false;
    }
  }

 private:
  // The values of one key in one dictionary.
  struct Values {
    std::string_view first;  // the text of its first value
    std::string tokens;      // its tokens, once a later value is compared (a value has one at least)
    bool same;               // every later value is the same as the first
  };

  static bool is_unsigned(std::string_view token) {
    return !token.empty() && std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; });
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A name's bytes as a reader reads them: "#" and two hexadecimal digits is
  // the byte they spell; any other "#" is itself.
  static std::string decoded_name(std::string_view raw) {
    std::string name;
    name.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '#' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
        name.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
        i += 2;
      } else {
        name.push_back(raw[i]);
      }
    }
    return name;
  }

  // The next token after whitespace and comments; empty at the end of the
  // text or where it is not PDF syntax.
  std::string_view next_token() {
    skip_space();
    const std::size_t begin = m_at;
    if (m_at >= m_text.size()) return {};
    const char c = m_text[m_at];
    bool read = true;
    if (starts_with("<<") || starts_with(">>"))
      m_at += 2;
    else if (c == '<')
      read = hex_string();
    else if (c == '(')
      read = literal_string();
    else if (c == '/')
      read = name();
    else if (c == '[' || c == ']' || c == '{' || c == '}')
      ++m_at;
    else if (is_regular(c))
      while (m_at < m_text.size() && is_regular(m_text[m_at])) ++m_at;
    else
      read = false;
    if (!read) return {};
    return m_text.substr(begin, m_at - begin);
  }

  // A value's tokens, byte for byte, each followed by one space: the same
  // object written the same way, whatever whitespace or comments lie
  // between its tokens. Values a reader reads alike but written otherwise
  // ("(a)" and "<61>", "1" and "1.0") differ, which only keeps an entry.
  static std::optional<std::string> tokens_of(std::string_view value) {
    Reader reader(value, 0);
    std::string tokens;
    while (true) {
      const std::string_view token = reader.next_token();
      if (token.empty()) {
        if (reader.at() < value.size()) return std::nullopt;
        return tokens;
      }
      tokens += token;
      tokens += ' ';
    }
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
  // An object listed twice is read once.
  std::vector<std::size_t> offsets = object_offsets(pdf);
  std::ranges::sort(offsets);
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  for (std::size_t offset : offsets) {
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
