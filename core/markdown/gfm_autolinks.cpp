#include "core/markdown/gfm_autolinks.h"

#include <array>
#include <cstring>
#include <optional>

#include "core/commonmark/unicode_tables.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_case) {
  if (text.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_case[i]) return false;
  return true;
}

// A character a host may hold, read at one byte as the reader reads it: not
// white space and not punctuation. A byte inside a character of several
// bytes reads as nothing valid, so a host ends there.
bool is_host_char(std::string_view text, std::size_t at) {
  // Letters, digits and ASCII punctuation answer at once.
  if (is_alnum(text[at])) return true;
  if (text[at] == ' ' || (text[at] > ' ' && text[at] < 0x7f)) return false;
  const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(text, at);
  if (!decoded) return false;
  return !is_commonmark_whitespace(decoded->code_point) && !is_unicode_punctuation(decoded->code_point);
}

// A host is read this far at most: no real one is longer (a DNS name holds
// at most 253 bytes), and a run of candidates ("_www.a_b_www.a_b…") each
// read to its run's end would cost the run's length squared.
constexpr std::size_t kMaxHostBytes = 256;

// The length of the host at the start of `text` (its first byte not
// looked at, as the reader does), or 0 when its last two labels hold "_"
// or, without `allow_short`, when it holds no ".".
std::size_t host_length(std::string_view text, bool allow_short) {
  std::size_t i = 1;
  std::size_t dots = 0;
  std::size_t underscores_before = 0;
  std::size_t underscores = 0;
  for (; i + 1 < text.size() && i < kMaxHostBytes; ++i) {
    const char c = text[i];
    if (c == '_') {
      ++underscores;
    } else if (c == '.') {
      underscores_before = underscores;
      underscores = 0;
      ++dots;
    } else if (c != '-' && !is_host_char(text, i)) {
      break;
    }
  }
  if (underscores_before > 0 || underscores > 0) return 0;
  return allow_short || dots > 0 ? i : 0;
}

// Where a link of `text` that runs to `end` ends once its trailing
// punctuation is left out: at its first "<", then without a trailing
// "?!.,:*_~'\"", an entity-like "&name;" or a ")" that has no "(" to match.
std::size_t delimited_end(std::string_view text, std::size_t end) {
  end = std::min(text.substr(0, end).find('<'), end);
  // The parentheses before `end`, counted once and kept as it moves back.
  std::size_t opening = 0;
  std::size_t closing = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '(') ++opening;
    if (text[i] == ')') ++closing;
  }
  const auto drop = [&](std::size_t to) {
    for (; end > to; --end) {
      if (text[end - 1] == '(') --opening;
      if (text[end - 1] == ')') --closing;
    }
  };
  while (end > 0) {
    const char last = text[end - 1];
    if (std::strchr("?!.,:*_~'\"", last) != nullptr) {
      drop(end - 1);
    } else if (last == ';') {
      // "&name;" goes whole, any other ";" alone.
      std::size_t start = end >= 2 ? end - 2 : 0;
      while (start > 0 && is_alpha(text[start])) --start;
      drop(end >= 2 && start < end - 2 && text[start] == '&' ? start : end - 1);
    } else if (last == ')') {
      if (closing <= opening) break;
      drop(end - 1);
    } else {
      break;
    }
  }
  return end;
}

// The address's run: to the first white space, or to the text's end.
std::size_t run_end_from(std::string_view text, std::size_t from) {
  while (from < text.size() && !is_space(text[from])) ++from;
  return from;
}

// An "http://", "https://" or "ftp://" address whose ":" is at `colon`.
std::optional<GfmAutolink> url_at(std::string_view text, std::size_t colon) {
  if (text.substr(colon, 3) != "://" || colon + 3 >= text.size()) return std::nullopt;
  std::size_t start = colon;
  while (start > 0 && is_alpha(text[start - 1])) --start;
  const std::string_view scheme = text.substr(start, colon - start);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https") &&
      !equals_ignoring_case(scheme, "ftp"))
    return std::nullopt;
  const std::size_t host = colon + 3;
  if (!is_host_char(text, host)) return std::nullopt;
  if (host_length(text.substr(host), true) == 0) return std::nullopt;
  const std::size_t run = run_end_from(text, host);
  const std::size_t end = colon + delimited_end(text.substr(colon), run - colon);
  if (end <= host) return std::nullopt;
  return GfmAutolink{start, end, false, std::min(text.substr(0, run).find('<', colon), run), colon};
}

// A "www." address at `at`.
std::optional<GfmAutolink> www_at(std::string_view text, std::size_t at) {
  if (at > 0 && !is_space(text[at - 1]) && std::strchr("*_~(", text[at - 1]) == nullptr) return std::nullopt;
  if (text.substr(at, 4) != "www." || text.size() - at < 4) return std::nullopt;
  if (host_length(text.substr(at), false) == 0) return std::nullopt;
  const std::size_t run = run_end_from(text, at);
  const std::size_t end = at + delimited_end(text.substr(at), run - at);
  if (end <= at) return std::nullopt;
  return GfmAutolink{at, end, false, std::min(text.substr(0, run).find('<', at), run), at + 3};
}

// An e-mail address around the "@" at `at`: a local part of letters,
// digits and ".+-_", then a domain of letters, digits, "-", "_" and inner
// dots, ending in a letter or ".".
std::optional<GfmAutolink> email_at(std::string_view text, std::size_t at, std::size_t from) {
  std::size_t start = at;
  while (start > from && (is_alnum(text[start - 1]) || std::strchr(".+-_", text[start - 1]) != nullptr))
    --start;
  if (start == at) return std::nullopt;
  std::size_t end = at;
  std::size_t ats = 0;
  std::size_t dots = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (is_alnum(c)) continue;
    if (c == '@') {
      // A second "@" makes no address: read no further.
      if (++ats > 1) return std::nullopt;
    } else if (c == '.' && end + 1 < text.size() && is_alnum(text[end + 1])) {
      ++dots;
    } else if (c != '-' && c != '_') {
      break;
    }
  }
  const std::size_t length = end - at;
  if (length < 2 || ats != 1 || dots == 0 || (!is_alpha(text[end - 1]) && text[end - 1] != '.'))
    return std::nullopt;
  const std::size_t delimited = at + delimited_end(text.substr(at), length);
  if (delimited == at) return std::nullopt;
  return GfmAutolink{start, delimited, true, end, at};
}

}  // namespace

std::vector<GfmAutolink> gfm_autolinks(std::string_view text) {
  std::vector<GfmAutolink> links;
  // The addresses a reader meets reading on; e-mail addresses are looked
  // for afterwards in the text between them, as that reader does.
  std::size_t text_from = 0;
  const auto emails_before = [&](std::size_t until) {
    const std::string_view before = text.substr(0, until);
    std::size_t from = text_from;
    for (std::size_t at = before.find('@', from); at != std::string_view::npos;
         at = before.find('@', at + 1)) {
      const std::optional<GfmAutolink> email = email_at(before, at, from);
      if (!email) continue;
      links.push_back(*email);
      from = email->end;
      at = email->end == 0 ? at : email->end - 1;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::optional<GfmAutolink> link;
    if (text[i] == ':') link = url_at(text, i);
    if (text[i] == 'w') link = www_at(text, i);
    if (!link || link->start < text_from) continue;
    emails_before(link->start);
    links.push_back(*link);
    text_from = link->end;
    i = link->end - 1;
  }
  emails_before(text.size());
  return links;
}

}  // namespace orvo::core::markdown
