#pragma once
// Content hashes: lower-case hex SHA-256 (64 characters, no prefix) over text
// whose line endings are normalised to LF. Distinct from domain hashes, which
// carry a "sha256:" prefix and cover canonical JSON.

#include <string>
#include <string_view>

namespace orvo::core::hash {

// CR LF pairs become LF, then every remaining CR becomes LF. Never longer than
// the input.
[[nodiscard]] std::string normalize_line_endings(std::string_view text);

// sha256_hex(normalize_line_endings(text)).
[[nodiscard]] std::string content_hash(std::string_view text);

// True for exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_content_hash(std::string_view text);

}  // namespace orvo::core::hash
