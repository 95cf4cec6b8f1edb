#pragma once
// Absolute http and https URLs read by the WHATWG URL Standard's basic parser:
// leading and trailing C0 controls and blanks stripped, tabs and newlines
// removed, scheme and host lower-cased, the default port dropped, dot
// segments resolved, each part percent-encoded with its own set, and an empty
// query or fragment ("https://h/?") kept apart from an absent one.
// International domain names become their ASCII form by UTS #46
// non-transitional processing (libidn2), label by label; ASCII labels are only
// lower-cased. A host ending in a number is an IPv4 address in any of the
// standard's forms (hex, octal, fewer than four parts) and is written dotted;
// a bracketed host is an IPv6 address, written compressed. Other schemes and
// opaque paths are refused, as no caller needs them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::core::url {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct Url {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded, may be empty
  std::optional<std::string> password;
  std::string host;  // lower-case ASCII domain, dotted IPv4 or compressed "[v6]"
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;  // absent when default
  std::string path;                   // always starts with "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // The serialisation (the standard's "href").
  [[nodiscard]] std::string href() const;
  // The host with a non-default port: "h:8443".
  [[nodiscard]] std::string host_and_port() const;
  // scheme "://" host [":" port]
  [[nodiscard]] std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// An absolute URL, or nothing when the text is not one.
[[nodiscard]] std::optional<Url> parse(std::string_view text);

// The address of an IPv4 host, most significant byte first; nothing for
// another kind of host.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ipv4_address(const Url& url);

// The eight 16-bit pieces of an IPv6 host; nothing for another kind of host.
[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> ipv6_address(const Url& url);

// `text` read relative to `base` (the standard's parser with a base URL).
[[nodiscard]] std::optional<Url> parse(std::string_view text, const Url& base);

// An absolute path ("/a/b", not "//host") resolved against the root of
// `base`'s origin, with no query or fragment; nothing when `path` is not such
// a path or would leave the origin.
[[nodiscard]] std::optional<Url> join_origin_path(const Url& base, std::string_view path);

// application/x-www-form-urlencoded serialisation of the pairs, in order: each
// byte of A-Z a-z 0-9 "*-._" kept, a blank as "+", every other byte as
// upper-case "%XX".
[[nodiscard]] std::string encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// One path segment: each byte of A-Z a-z 0-9 "-_~" kept, every other byte
// (".", "/" and "%" included) as upper-case "%XX", so that no segment a caller
// builds from an id is "." or ".." or spans two segments.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// The standard's urlencoded parser: pairs split on "&", empty ones skipped,
// "+" read as a blank, "%XX" decoded (a malformed one kept as written).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);

}  // namespace orvo::core::url
