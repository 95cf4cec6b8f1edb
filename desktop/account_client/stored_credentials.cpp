/*
 * Checks one set of account credentials and turns it into storable text and back.
 * with_refresh_state holds the rules for tokens, expiries, scope and attempt id, and decode_blob
 * ends by calling it, so a record read from storage meets the same checks as a new one. Writing
 * goes through encode_blob and then base64url_encode; reading goes through base64url_decode and
 * then decode_blob. The encoder writes just the newest layout, while the decoder also takes the
 * two older ones.
 */
#include "desktop/account_client/stored_credentials.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/id/new_id.h"
#include "core/text/utf8.h"

namespace orvo::desktop::account {
namespace {

// Shared by token_shape_ok and encode_blob, so a token the constructor accepts also fits the blob.
constexpr std::size_t kMaxTokenBytes = 8192;
constexpr std::size_t kMaxScopeBytes = 1024;
constexpr std::size_t kMaxAttemptIdBytes = 128;

bool is_scope_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The tokens are views into `scope`, so that text must outlive the result. Runs of blanks yield no
// empty tokens: " a  b " gives "a" and "b", and the `i > start` test drops the empty tail.
std::vector<std::string_view> scope_tokens(std::string_view scope) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < scope.size()) {
    while (i < scope.size() && is_scope_space(scope[i])) ++i;
    std::size_t start = i;
    while (i < scope.size() && !is_scope_space(scope[i])) ++i;
    if (i > start) tokens.push_back(scope.substr(start, i - start));
  }
  return tokens;
}

// The byte range leaves out blanks, control characters, DEL and non-ASCII bytes, so an accepted
// token is also valid UTF-8, which decode_blob demands.
bool token_shape_ok(std::string_view token) {
  if (token.size() < 16 || token.size() > kMaxTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

// Any UUID version: 8-4-4-4-12 hex digits, either case.
bool is_any_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23; the last 12 digits fill
    // 24 to 35.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Most significant byte first: 300 in 2 bytes becomes 0x01 0x2C. Bits that do not fit are dropped
// silently, so the caller checks its limits beforehand.
void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Does no bounds check; `offset + bytes` must lie within `in`. The unsigned cast stops a byte of
// 0x80 or more from sign-extending over the bits already read.
std::uint64_t get_be(std::string_view in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value = (value << 8) | static_cast<unsigned char>(in[offset + static_cast<std::size_t>(i)]);
  return value;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Sorting makes order irrelevant and brings repeats side by side for adjacent_find: "b a" matches
// "a b", but "a b a" sorts to a, a, b and is refused.
bool scope_matches_exact(std::string_view scope, std::string_view set) {
  auto given = scope_tokens(scope);
  auto wanted = scope_tokens(set);
  std::sort(given.begin(), given.end());
  if (std::adjacent_find(given.begin(), given.end()) != given.end()) return false;
  std::sort(wanted.begin(), wanted.end());
  return given == wanted;
}

bool scope_is_supported(std::string_view scope) {
  static constexpr std::string_view kLegacy =
      "account.read organizations.read organizations.create account.sessions.revoke plen.control-plane "
      "plen.sync "
      "lirra.import";
  return scope_matches_exact(scope, kFullScope) || scope_matches_exact(scope, kLegacy);
}

// Every check runs before a field is set, so no half-filled object gets out. The expiries are
// compared with each other and not with the clock, so credentials that have already expired still
// pass.
AccountResult<StoredCredentials> StoredCredentials::with_refresh_state(
    core::SecretText access_token, core::SecretText refresh_token, std::uint64_t access_expires_at,
    std::uint64_t refresh_expires_at, std::string scope, bool refresh_enabled,
    std::optional<std::string> refresh_attempt_id) {
  auto invalid = std::unexpected(AccountClientError::InvalidResponse);
  if (!token_shape_ok(access_token.view())) return invalid;
  if (!token_shape_ok(refresh_token.view())) return invalid;
  if (access_token == refresh_token || access_expires_at == 0 || refresh_expires_at <= access_expires_at) {
    return invalid;
  }
  if (!scope_is_supported(scope)) return invalid;
  // No id is fine, but a present, empty one fails because its length is not 36.
  if (refresh_attempt_id && !is_any_uuid(*refresh_attempt_id)) return invalid;
  StoredCredentials out;
  out.m_access_token = std::move(access_token);
  out.m_refresh_token = std::move(refresh_token);
  out.m_scope = std::move(scope);
  out.m_refresh_attempt_id = std::move(refresh_attempt_id);
  out.m_access_expires_at = access_expires_at;
  out.m_refresh_expires_at = refresh_expires_at;
  out.m_refresh_enabled = refresh_enabled;
  return out;
}

// Changes a copy and leaves this object as it was. The id is not checked here, and decode_blob
// would later refuse a record whose attempt id is not a UUID.
StoredCredentials StoredCredentials::with_attempt_id(std::string attempt_id) const {
  StoredCredentials out = *this;
  out.m_refresh_attempt_id = std::move(attempt_id);
  return out;
}

// The access token and its expiry are left out, so records that differ only there count as the
// same.
bool StoredCredentials::same_refresh_state(const StoredCredentials& other) const {
  return m_refresh_token == other.m_refresh_token && m_refresh_expires_at == other.m_refresh_expires_at &&
         m_scope == other.m_scope && m_refresh_enabled == other.m_refresh_enabled &&
         m_refresh_attempt_id == other.m_refresh_attempt_id;
}

// Header offsets are magic 0, lengths 5, 9, 13 and 15, expiries 17 and 25, flag 33; the four texts
// follow from 34 without separators. decode_blob reads these same offsets, so both must change
// together, under a new magic.
std::expected<core::SecretText, BlobError> encode_blob(const StoredCredentials& credentials) {
  const std::string_view access = credentials.access_token().view();
  const std::string_view refresh = credentials.refresh_token().view();
  const std::string_view scope = credentials.scope();
  const std::string_view attempt = credentials.refresh_attempt_id()
                                       ? std::string_view(*credentials.refresh_attempt_id())
                                       : std::string_view();
  if (access.size() > kMaxTokenBytes || refresh.size() > kMaxTokenBytes || scope.size() > kMaxScopeBytes ||
      attempt.size() > kMaxAttemptIdBytes) {
    return std::unexpected(BlobError::TooLarge);
  }
  // The 34 is 5 + 4 + 4 + 2 + 2 + 8 + 8 + 1. With all four texts at their limits the total is
  // 17,570, within kMaxBlobBytes.
  std::size_t total = 34 + access.size() + refresh.size() + scope.size() + attempt.size();
  if (total > kMaxBlobBytes) return std::unexpected(BlobError::TooLarge);
  core::SecretText blob;
  std::string& out = blob.buffer();
  // Reserving the full size up front keeps the string from growing, which would leave token bytes
  // behind in a freed block.
  out.reserve(total);
  out += "ORPL3";
  put_be(out, access.size(), 4);
  put_be(out, refresh.size(), 4);
  put_be(out, scope.size(), 2);
  put_be(out, attempt.size(), 2);
  put_be(out, credentials.access_expires_at(), 8);
  put_be(out, credentials.refresh_expires_at(), 8);
  out += static_cast<char>(credentials.refresh_enabled() ? 1 : 0);
  out.append(access).append(refresh).append(scope).append(attempt);
  return blob;
}

std::expected<StoredCredentials, BlobError> decode_blob(std::string_view blob) {
  auto invalid = std::unexpected(BlobError::Invalid);
  // 31 is the shortest header, so the length fields and the version 1 expiries can be read; the
  // longer headers are checked in their own branches.
  if (blob.size() < 31 || blob.size() > kMaxBlobBytes) return invalid;
  std::string_view magic = blob.substr(0, 5);
  std::size_t header = 0;
  // These three lengths sit at the same offsets in all versions, so they can be read before the
  // magic is compared.
  std::uint64_t access_length = get_be(blob, 5, 4);
  std::uint64_t refresh_length = get_be(blob, 9, 4);
  std::uint64_t scope_length = get_be(blob, 13, 2);
  std::uint64_t attempt_length = 0;
  std::uint64_t access_expires = 0;
  std::uint64_t refresh_expires = 0;
  bool enabled = true;
  auto flag = [&](std::size_t offset) -> bool {
    unsigned char byte = static_cast<unsigned char>(blob[offset]);
    if (byte > 1) return false;
    enabled = byte == 1;
    return true;
  };
  if (magic == "ORPL1") {
    // Version 1 has neither flag nor attempt id, so `enabled` stays true and the attempt length 0.
    header = 31;
    access_expires = get_be(blob, 15, 8);
    refresh_expires = get_be(blob, 23, 8);
  } else if (magic == "ORPL2") {
    if (blob.size() < 32) return invalid;
    header = 32;
    access_expires = get_be(blob, 15, 8);
    refresh_expires = get_be(blob, 23, 8);
    if (!flag(31)) return invalid;
  } else if (magic == "ORPL3") {
    if (blob.size() < 34) return invalid;
    header = 34;
    attempt_length = get_be(blob, 15, 2);
    access_expires = get_be(blob, 17, 8);
    refresh_expires = get_be(blob, 25, 8);
    if (!flag(33)) return invalid;
  } else {
    return invalid;
  }
  // Exact equality refuses both cut-off and overlong blobs and keeps the substr calls below in
  // range. The lengths are at most 4 bytes wide, so the 64-bit sum cannot wrap. A version 1 blob
  // with texts of 20, 24 and 140 bytes must be 215 long.
  if (header + access_length + refresh_length + scope_length + attempt_length != blob.size()) return invalid;
  std::size_t at = header;
  auto text = [&](std::uint64_t length) {
    std::string_view piece = blob.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    return piece;
  };
  // Each call moves `at` forward, so the order must match the one encode_blob appends in.
  std::string_view access = text(access_length);
  std::string_view refresh = text(refresh_length);
  std::string_view scope = text(scope_length);
  std::string_view attempt = text(attempt_length);
  for (std::string_view piece : {access, refresh, scope, attempt}) {
    if (!core::text::is_valid_utf8(piece)) return invalid;
  }
  auto credentials = StoredCredentials::with_refresh_state(
      core::SecretText(std::string(access)), core::SecretText(std::string(refresh)), access_expires,
      refresh_expires, std::string(scope), enabled,
      attempt.empty() ? std::nullopt : std::optional<std::string>(std::string(attempt)));
  if (!credentials) return invalid;
  return *std::move(credentials);
}

core::SecretText base64url_encode(std::string_view bytes) {
  core::SecretText text;
  std::string& out = text.buffer();
  // This is the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The absent bytes stay zero, so the spare bits are zero too, as base64url_decode requires:
    // "M" becomes "TQ".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return text;
}

std::optional<core::SecretText> base64url_decode(std::string_view text) {
  // One character beyond a multiple of four holds 6 bits, too few for another byte.
  if (text.size() % 4 == 1) return std::nullopt;
  core::SecretText bytes;
  std::string& out = bytes.buffer();
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = alphabet_index(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    // For "TQ" the values 19 and 16 make 12 bits; the top 8 are 77, "M", and the 4 left are zero.
    // "TR" would leave a 1 and be refused. Older bits shift out at the top of `bits` and are not
    // read again.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The bits left over after the last whole byte must be zero.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace orvo::desktop::account
