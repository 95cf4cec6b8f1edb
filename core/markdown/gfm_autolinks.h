#pragma once
// Where a reader with GFM's autolink extension finds a link in a run of
// text that CommonMark reads as text: an address starting "http://",
// "https://" or "ftp://" (any case; no letter right before it) or "www."
// (at the run's start or after white space, "*", "_", "~" or "("), its host
// being letters, digits, "-" and "." with no "_" in its last two labels,
// running to the next white space and then losing trailing "?", "!", ".",
// ",", ":", "*", "_", "~", "'", '"', a closing ")" without its match and a
// trailing entity-like "&name;"; and the extended e-mail address
// ("name@host.example"). Such a reader takes an address's characters as
// written, escapes and all: only an address written as it is typed gives
// its link. A host is read 256 bytes far at most (no real one is longer),
// so that the work stays in proportion to the text. Pure functions; any
// thread may call them.

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvo::core::markdown {

struct GfmAutolink {
  std::size_t start = 0;  // byte range in the text
  std::size_t end = 0;
  // An e-mail address: found in the text as read, escapes resolved, so
  // its writing never changes it.
  bool email = false;
  // Where the address itself ran to, before its trailing punctuation was
  // taken off: the first white space or "<" after it, or the run's end.
  std::size_t run_end = 0;
  // The byte that, written with a backslash before it, keeps the reader
  // from taking the address for one (the ":" of "://" or the "." of
  // "www."), the same character to every CommonMark reader; none for an
  // e-mail address.
  std::size_t marker = 0;
};

// The addresses in `text`, in order, not overlapping. The text is one run,
// nothing before or after it known: its start counts as a line's.
[[nodiscard]] std::vector<GfmAutolink> gfm_autolinks(std::string_view text);

}  // namespace orvo::core::markdown
