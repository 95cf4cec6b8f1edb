#pragma once
// How list items nest in Markdown text, shared by the import and the export
// so that what one writes the other reads back. A CommonMark reader nests an
// item under the open item whose text starts at or left of its marker: two
// columns past a "- " item's marker, three past "1. ", four past "10. " (a
// to-do's box is text to such a reader, so a to-do's text starts after
// "- "). The export writes each nested item exactly there; the import reads
// an item's level from the items open before it: one more than the nearest
// whose text starts at or left of its marker, plus one for every two further
// spaces (a depth jump the document holds), or, with none open, half its
// indentation. A list of "- " items indented two spaces a level reads as it
// always did. What opens an item for nesting: a list item whose text is on
// one line and is more than blanks (a to-do always: its box is text), and
// not an ordered item of more than nine digits, which such readers take for
// a paragraph's text. Any block other than a list item closes every open
// item. Plain data; one instance per text, on one thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvo::core::markdown {

// The deepest level a list item's "indent" holds.
inline constexpr std::uint64_t kMaxListLevel = 6;
// The most digits of an ordered item's number that CommonMark readers take
// for a list marker.
inline constexpr std::size_t kMaxListOrdinalDigits = 9;

class ListNesting {
 public:
  // The import: the level of an item whose marker stands after `spaces`
  // spaces.
  [[nodiscard]] std::uint64_t read(std::size_t spaces) {
    while (!m_open.empty() && m_open.back().text > spaces) m_open.pop_back();
    const std::uint64_t level =
        m_open.empty() ? spaces / 2 : m_open.back().level + 1 + (spaces - m_open.back().text) / 2;
    return std::min(level, kMaxListLevel);
  }

  // The export: the spaces before the marker of an item of `level`, which
  // `read` gives back as that level.
  [[nodiscard]] std::size_t write(std::uint64_t level) {
    close_from(level);
    if (m_open.empty()) return static_cast<std::size_t>(2 * level);
    return m_open.back().text + static_cast<std::size_t>(2 * (level - m_open.back().level - 1));
  }

  // The level an item of `level` nests at for a CommonMark reader: at most
  // one below the nearest open item less deep than it, and at the top with
  // none open (a deeper one reads as code there). For writing it so.
  [[nodiscard]] std::uint64_t as_readers_nest(std::uint64_t level) {
    close_from(level);
    return m_open.empty() ? 0 : std::min(level, m_open.back().level + 1);
  }

  // An item just read or written at `level` whose text starts at column
  // `text`, which later items may nest under.
  void open(std::uint64_t level, std::size_t text) { m_open.push_back({level, text}); }

  void close_all() { m_open.clear(); }

  // Whether an item whose marker (with its space) is `marker` and whose text
  // is `text` opens for nesting; `todo` for a to-do.
  [[nodiscard]] static bool opens(std::string_view marker, std::string_view text, bool todo) {
    if (todo) return true;
    const std::size_t digits = marker.find_first_not_of("0123456789");
    if (digits != std::string_view::npos && digits > kMaxListOrdinalDigits) return false;
    return text.find_first_not_of(" \t") != std::string_view::npos;
  }

 private:
  void close_from(std::uint64_t level) {
    while (!m_open.empty() && m_open.back().level >= level) m_open.pop_back();
  }

  struct Open {
    std::uint64_t level = 0;
    std::size_t text = 0;  // the column where its text starts
  };
  std::vector<Open> m_open;
};

}  // namespace orvo::core::markdown
