/*
 * Turns URL text into a Url and back, and holds the percent and form encoders that go with it.
 * Both parse overloads clean the text into a local string and split off the scheme. They then pass
 * views into that string to parse_authority_and_tail or, for relative text, to read_tail over a
 * copy of the base. The host goes through parse_host, which settles its kind and rewrites
 * addresses in one canonical form. Calls share no mutable state. A refused text gives an empty
 * optional with no reason attached.
 */
#include "core/url/url.h"

#include <idn2.h>

#include <algorithm>
#include <charconv>

#include "core/text/utf8.h"

namespace orvo::core::url {
namespace {

// A byte may need escaping in one part and not in another: '?' would end a path, so Path escapes
// it, while a query or fragment keeps it.
enum class EncodeSet { Userinfo, Path, SpecialQuery, Fragment };

// '%' is in none of the sets, so escapes already in the text survive: "a%20b" stays as written
// instead of becoming "a%2520b".
bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and each byte of a multi-byte UTF-8 sequence are escaped whatever the set, so C3
  // A9 becomes "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

constexpr char kHex[] = "0123456789ABCDEF";

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  // The loop variable must be unsigned: where char is signed, 0xE9 would be negative and the shift
  // would index before kHex. Here it gives 'E' and '9'.
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so decoding cannot fail: "%zz"
    // stays, "%41" gives "A". The bound admits an escape at the very end: in "%41" i is 0 and 2 <
    // 3. The result can hold bytes of any value, so callers check it.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Ignores the locale and leaves bytes outside A-Z alone, so UTF-8 sequences pass through intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The standard's IPv4 number parser: decimal, "0x" hex or leading-zero octal.
// Values past any valid address saturate instead of failing: a long hex part
// is still a number (the host is then refused as an address, not read as a
// domain).
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" is empty at this point, and it counts as zero. A bare "0" is too short for
  // either prefix and stays decimal.
  if (text.empty()) return 0;
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;  // far beyond any valid address
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    // hex_value serves all three radices, so the digit is also held below the radix: "08" is read
    // as octal and its 8 is refused.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Clamping in each round bounds the next product to 2^40 * 16 + 15, well inside 64 bits
    // however many digits follow.
    value =
        std::min(kSaturated, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// Chooses between IPv4 and domain by the last label, after dropping one trailing dot. An all-digit
// label counts even when ipv4_number refuses it: "a.08" ends in a number, so parse_host sends it
// to parse_ipv4, which fails, and the host is refused instead of being kept as a domain.
bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed: "1.2." splits into "1", "2" and an empty part, dropped before the
  // count. A lone empty part stays and is refused by ipv4_number, so `numbers` has at least one
  // entry below.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the earlier ones leave, so with n numbers it must be below
  // 256^(5-n). For "1.2" the limit is 2^24; the sum 2 + (1 << 24) then gives the bytes 1, 0, 0, 2.
  // The saturated 2^40 is over even the one-part limit of 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The standard's IPv6 parser, over the text between the brackets.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view input) {
  Ipv6Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields NUL, which matches no hex digit, ':' or '.', so lookahead needs no
  // bounds test. A real NUL in the input is told apart by comparing p with the size.
  auto at = [&input](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // `compress` is the index of the first piece after "::". Stepping `piece` as well leaves one
    // zero piece behind: "::1" stores its 1 at index 1 before the final shift.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused, as nothing would say how the zeros divide between the two.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits before the '.' were read as hex, so the parser steps back over them and reads
      // them again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<std::uint32_t> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const auto digit = static_cast<std::uint32_t>(at(p) - '0');
          if (!v4_piece) {
            // A digit after a leading zero is refused: "0" passes and "01" does not. parse_ipv4
            // differs here, reading such a part as octal.
            v4_piece = digit;
          } else if (*v4_piece == 0) {
            return std::nullopt;
          } else {
            v4_piece = *v4_piece * 10 + digit;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1 then 2 gives 1 * 0x100 + 2 = 0x0102. The index
        // moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the end is refused. In "1::" the second colon is still ahead, so the next
      // round reads it as the compression.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. "1::2" has stored index 0 and
    // index 2, with piece 3 and compress 2, so one swap exchanges index 2 with index 7 and leaves
    // zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The standard's IPv6 serialiser: lower-case hex, the first longest run of
// two or more zero pieces written "::", in brackets.
std::string ipv6_text(const Ipv6Pieces& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    // A non-zero piece has a run of 0, and the index must still advance by one.
    i += std::max<std::size_t>(run, 1);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // The piece before the run has already written its own ':', so one more completes the "::":
      // 1, six zeros, 1 gives "1:" then ":" then "1". At index 0 nothing came before.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    // A 16-bit piece has at most four hex digits, so to_chars has room and its error code is not
    // examined.
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, address[i], 16);
    out.append(buffer, result.ptr);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// '%' matters in this list: parse_host decodes escapes once, so a '%' still present comes from a
// malformed or doubly escaped host such as "a%zz".
bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The standard's domain-to-ASCII (UTS #46 non-transitional processing, no
// hyphen or length checks), label by label: an ASCII label that is not an
// A-label ("xn--") is only lower-cased, as the standard's fast path does;
// every other label goes through libidn2, whose IDNA2008 checks refuse some
// labels UTS #46 alone would let through. Labels are split at "." and the
// three full stops UTS #46 maps to it.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Percent-decoding can produce malformed UTF-8, so this test comes before the search for stops
  // and before libidn2.
  if (!text::is_valid_utf8(domain)) return std::nullopt;
  static constexpr std::string_view kStops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    std::size_t stop_length = 0;
    while (end < domain.size()) {
      if (domain[end] == '.') {
        stop_length = 1;
        break;
      }
      const auto stop = std::find_if(std::begin(kStops), std::end(kStops),
                                     [&](std::string_view s) { return domain.substr(end).starts_with(s); });
      if (stop != std::end(kStops)) {
        stop_length = stop->size();
        break;
      }
      ++end;
    }
    const std::string_view label = domain.substr(start, end - start);
    const bool a_label = label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
                         label[2] == '-' && label[3] == '-';
    // An empty label takes this branch and adds nothing, so "a..b" keeps both dots.
    if (is_ascii(label) && !a_label) {
      for (char c : label) out += lower(c);
    } else {
      const std::string input(label);
      char* ascii = nullptr;
      if (idn2_to_ascii_8z(input.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK || ascii == nullptr) {
        idn2_free(ascii);
        return std::nullopt;
      }
      out += ascii;
      idn2_free(ascii);
    }
    if (end >= domain.size()) break;
    // Each kind of stop is written as a plain '.', while stop_length (1 or 3 bytes) skips it in
    // the input. A stop at the end leads to one more round with an empty label, so "a." keeps its
    // dot.
    out += '.';
    start = end + stop_length;
  }
  return out;
}

// `text` is what goes into Url::host, brackets included for IPv6.
struct ParsedHost {
  std::string text;
  HostKind kind = HostKind::Domain;
};

std::optional<ParsedHost> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{ipv6_text(*address), HostKind::Ipv6};
  }
  // The order matters. Decoding comes first so that "%41.b" and "A.b" give the same host. The byte
  // and number tests come after the domain conversion, since decoding and mapping can yield
  // delimiters or digits that the input did not show.
  std::string decoded = percent_decode(input);
  auto domain = domain_to_ascii(decoded);
  if (!domain || domain->empty()) return std::nullopt;
  for (char c : *domain) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || forbidden_domain_byte(byte)) return std::nullopt;
  }
  if (ends_in_number(*domain)) {
    auto address = parse_ipv4(*domain);
    if (!address) return std::nullopt;
    return ParsedHost{ipv4_text(*address), HostKind::Ipv4};
  }
  return ParsedHost{*std::move(domain), HostKind::Domain};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Escaped dots count as dots in either case and in mixed forms such as ".%2e". Without this they
// would stay in the path as ordinary segments.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.' && s[1] == '%' && s[2] == '2' && lower(s[3]) == 'e') return true;
  if (s.size() == 4 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '.') return true;
  return s.size() == 6 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' &&
         lower(s[5]) == 'e';
}

// Appends the path text (segments split on "/" and "\") onto `segments`.
void resolve_path(std::vector<std::string>& segments, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("/\\", start);
    std::string_view segment =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (is_double_dot(segment)) {
      // ".." at the root stays at the root. As the last segment it also leaves an empty one, for
      // the closing slash: "/a/b/.." goes from a, b to a and "", which joins as "/a/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  // "/" gives an empty list and "/a/" gives "a" and "", so join_segments restores the same path in
  // both cases.
  if (path.size() <= 1) return segments;
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    segments.emplace_back(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  // These three are removed inside the text too, even in a scheme or host: "ht\ntp" becomes
  // "http".
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Reads "[path][?query][#fragment]" after the authority (or relative to a base
// path when `segments` already holds it).
void read_tail(Url& url, std::string_view rest, std::vector<std::string> segments, bool keep_segments_only) {
  // '#' is searched first because a '?' after it belongs to the fragment: "a#b?c" has no query.
  std::size_t hash = rest.find('#');
  std::string_view before_fragment = rest.substr(0, hash);
  if (hash != std::string_view::npos) {
    std::string fragment;
    append_encoded(fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
  std::size_t question = before_fragment.find('?');
  std::string_view path_text = before_fragment.substr(0, question);
  if (question != std::string_view::npos) {
    std::string query;
    append_encoded(query, before_fragment.substr(question + 1), EncodeSet::SpecialQuery);
    url.query = std::move(query);
  }
  if (!keep_segments_only || !path_text.empty()) {
    // join_segments writes a slash before each segment, so the leading one goes; otherwise "/a"
    // would come back as "//a".
    if (!path_text.empty() && (path_text.front() == '/' || path_text.front() == '\\'))
      path_text.remove_prefix(1);
    resolve_path(segments, path_text);
  }
  url.path = join_segments(segments);
}

// Authority and the rest, after "scheme:" and any slashes.
std::optional<Url> parse_authority_and_tail(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme = std::move(scheme);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last '@' ends the user information; earlier ones belong to it and are escaped, so "a@b@h"
  // has the username "a%40b" and the host "h". The first ':' then separates the password.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      std::string password;
      append_encoded(password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
      if (!password.empty()) url.password = std::move(password);
    }
    if (authority.empty()) return std::nullopt;
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  std::size_t bracket = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address, so only one after ']' starts a port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(host->text);
  url.host_kind = host->kind;
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps the value from overflowing, while leading zeros are
      // accepted: "0080" is 80. An empty port, as in "h:", never gets here and means the default.
      if (port > 65535) return std::nullopt;
    }
    if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  read_tail(url, tail, {}, false);
  return url;
}

// "http" or "https" and the text after the colon; nothing without a scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
  // Accepts schemes of any name and leaves the http or https test to the callers: "localhost:80"
  // has the scheme "localhost" and is then refused. The returned view points into `text`, which
  // must stay alive.
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, i)) scheme += lower(c);
  return std::pair{std::move(scheme), text.substr(i + 1)};
}

std::string_view skip_slashes(std::string_view text) {
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  return text;
}

}  // namespace

std::string Url::host_and_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::origin() const { return scheme + "://" + host_and_port(); }

std::string Url::href() const {
  std::string out = scheme + "://";
  // A password without a username still needs this part and is written as ":pw@".
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host_and_port() + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::array<std::uint8_t, 4>> ipv4_address(const Url& url) {
  if (url.host_kind != HostKind::Ipv4) return std::nullopt;
  // Url's fields can be set separately, so the host text is parsed again instead of being taken on
  // the word of host_kind.
  auto address = parse_ipv4(url.host);
  if (!address) return std::nullopt;
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(*address >> 24), static_cast<std::uint8_t>(*address >> 16),
      static_cast<std::uint8_t>(*address >> 8), static_cast<std::uint8_t>(*address)};
}

std::optional<std::array<std::uint16_t, 8>> ipv6_address(const Url& url) {
  if (url.host_kind != HostKind::Ipv6 || url.host.size() < 2) return std::nullopt;
  return parse_ipv6(std::string_view(url.host).substr(1, url.host.size() - 2));
}

std::optional<Url> parse(std::string_view text) {
  // Must stay a named local: the view in `split` points into it until parsing ends.
  std::string input = clean_input(text);
  auto split = split_scheme(input);
  if (!split || (split->first != "http" && split->first != "https")) return std::nullopt;
  return parse_authority_and_tail(std::move(split->first), skip_slashes(split->second));
}

std::optional<Url> parse(std::string_view text, const Url& base) {
  std::string input = clean_input(text);
  std::string_view rest = input;
  if (auto split = split_scheme(input)) {
    if (split->first != "http" && split->first != "https") return std::nullopt;
    // A scheme other than the base's makes the text absolute even without slashes: "http:h/p" over
    // an https base has the host "h". With the same scheme and no slash, "https:a" is read as the
    // relative path "a".
    if (split->first != base.scheme)
      return parse_authority_and_tail(std::move(split->first), skip_slashes(split->second));
    rest = split->second;
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
      return parse_authority_and_tail(std::move(split->first), skip_slashes(rest));
    }
  }
  if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
    return parse_authority_and_tail(base.scheme, skip_slashes(rest));
  }
  Url url = base;
  // The base's fragment is not inherited. Its query is kept for empty text and for a bare
  // fragment, and dropped for anything else.
  url.fragment.reset();
  if (rest.empty()) return url;
  if (rest.front() == '#') {
    read_tail(url, rest, split_path(base.path), true);
    url.query = base.query;
    return url;
  }
  url.query.reset();
  if (rest.front() == '?') {
    read_tail(url, rest, split_path(base.path), true);
    return url;
  }
  std::vector<std::string> segments;
  if (rest.front() != '/' && rest.front() != '\\') {
    segments = split_path(base.path);
    // The base's last segment is replaced, not extended: "/a/b" with "c" gives "/a/c". Text that
    // starts with a slash begins from an empty list.
    if (!segments.empty()) segments.pop_back();
  }
  read_tail(url, rest, std::move(segments), false);
  return url;
}

std::optional<Url> join_origin_path(const Url& base, std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && (path[1] == '/' || path[1] == '\\'))) {
    return std::nullopt;
  }
  Url root = base;
  root.path = "/";
  root.query.reset();
  root.fragment.reset();
  auto joined = parse(path, root);
  // parse removes tabs and newlines, so "/\t/h" passes the test on the second character and is
  // then read as "//h". Comparing origins refuses it when h is another host. Even an empty query,
  // as in "/a?", is refused.
  if (!joined || joined->query || joined->fragment || joined->origin() != base.origin()) return std::nullopt;
  return joined;
}

// Takes raw text, not text already escaped: "a%2Fb" becomes "a%252Fb".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto append = [&out](std::string_view text) {
    for (unsigned char c : text) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                  c == '-' || c == '.' || c == '_';
      if (keep) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        // A literal '+' is escaped below, which keeps it apart from a blank: "a+b c" becomes
        // "a%2Bb+c".
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append(pairs[i].first);
    out += '=';
    append(pairs[i].second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view part) {
    std::string plus;
    // '+' must be replaced before the escapes are decoded, or a "%2B" would end up as a blank.
    for (char c : part) plus += c == '+' ? ' ' : c;
    return percent_decode(plus);
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Only the first '=' separates: "a=b=c" gives "a" and "b=c". A piece without one gives an
      // empty value.
      out.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace orvo::core::url
