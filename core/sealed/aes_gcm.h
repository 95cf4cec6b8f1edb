#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag, through OpenSSL's EVP
// interface. The sealed form is the encrypted bytes followed by the tag.
// OpenSSL cleanses the expanded key when the cipher context is freed.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text/secret_text.h"

namespace orvo::core::sealed {

using AesKey = std::array<std::uint8_t, 32>;
using GcmNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kGcmTagSize = 16;

// nullopt when the cipher cannot be set up or sealing fails.
[[nodiscard]] std::optional<std::string> aes256_gcm_seal(const AesKey& key, const GcmNonce& nonce,
                                                         std::string_view aad, std::string_view plaintext);
// nullopt when the input is shorter than the tag, the cipher cannot be set up
// or the tag does not verify; nothing of a refused plaintext is kept.
[[nodiscard]] std::optional<SecretText> aes256_gcm_open(const AesKey& key, const GcmNonce& nonce,
                                                        std::string_view aad, std::string_view sealed);

}  // namespace orvo::core::sealed
