#pragma once
// Minisign signatures of update downloads, checked with libsodium: the
// signature (Ed25519 over the file, or over its BLAKE2b-512 hash in the
// prehashed form) and the global signature over the signature and its
// trusted comment, both against the configured public key. The key and the
// signature file travel base64-encoded (the whole file, comment lines
// included, or just the key's base64 line).

#include <expected>
#include <string>
#include <string_view>

namespace orvo::desktop::updater {

// Nothing when `data` is signed by `public_key`, else why not (for the log).
[[nodiscard]] std::expected<void, std::string> verify_minisign(std::string_view data,
                                                               std::string_view signature_base64,
                                                               std::string_view public_key_base64);

}  // namespace orvo::desktop::updater
