/*
 * Decides whether data carries a valid signature from the configured key. The key is read first,
 * then the signature file is decoded and cut into lines, and two Ed25519 checks follow: one over
 * the data or its hash, one over the first signature joined to the trusted comment. Both must
 * pass, and a step that fails returns its reason at once. libsodium has to be started before these
 * calls into it.
 */
#include "desktop/updater/minisign.h"

#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

namespace orvo::desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> base64_decode(std::string_view text) {
  // Room for the largest possible result plus a spare group: the 56 characters of a key line get
  // 56 / 4 * 3 + 3 = 45 bytes, of which 42 are used and the rest is cut off below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::string key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The setting is decoded once to see what it is. Text that starts like a comment line is a whole
// key file, whose second line needs a decode of its own; otherwise the setting was the key line
// itself.
std::expected<PublicKey, std::string> read_public_key(std::string_view configured) {
  auto decoded = base64_decode(configured);
  if (!decoded) return std::unexpected(std::string("the public key is not base64"));
  std::string_view line = *decoded;
  // The whole key file: its second line is the key.
  if (line.starts_with(kUntrusted)) {
    auto lines = lines_of(line);
    if (lines.size() < 2) return std::unexpected(std::string("the public key file has no key line"));
    line = lines[1];
  } else {
    line = configured;
  }
  auto raw = base64_decode(line);
  // Two algorithm bytes, eight of key id and 32 of key make 42; checking the exact size here is
  // what keeps the copy below inside the array.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the public key is malformed"));
  PublicKey key;
  key.key_id = raw->substr(2, kKeyIdBytes);
  std::copy(raw->begin() + 2 + kKeyIdBytes, raw->end(), key.key.begin());
  return key;
}

// Reads crypto_sign_BYTES from the signature without looking at its size, so callers must check
// the length first.
bool verified(std::string_view signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                                 std::string_view public_key_base64) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  auto key = read_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto file = base64_decode(signature_base64);
  if (!file) return std::unexpected(std::string("the signature is not base64"));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature file is malformed"));
  auto signature = base64_decode(lines[1]);
  if (!signature || signature->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return std::unexpected(std::string("the signature is malformed"));
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("the signature algorithm is unknown"));
  // The id is only a label that tells a wrong key from a bad signature; the proof is the check
  // further down.
  if (signature->substr(2, kKeyIdBytes) != key->key_id)
    return std::unexpected(std::string("the signature is by another key"));
  std::string_view detached = std::string_view(*signature).substr(2 + kKeyIdBytes);

  std::string message(data);
  if (algorithm == "ED") {  // prehashed: the file's BLAKE2b-512
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message = std::move(digest);
  }
  if (!verified(detached, message, *key)) return std::unexpected(std::string("the signature does not match"));

  std::string_view trusted_comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the global signature is malformed"));
  // The prefix is left out: the global signature covers the 64 raw signature bytes followed
  // directly by the comment text, which ties the comment to this one signature.
  std::string signed_comment = std::string(detached) + std::string(trusted_comment);
  if (!verified(*global, signed_comment, *key))
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return {};
}

}  // namespace orvo::desktop::updater
