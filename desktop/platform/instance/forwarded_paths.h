#pragma once
// The Markdown paths a second instance forwards over the activation socket:
// records of a 4-byte big-endian length (1 to 4096) and an absolute path's
// bytes (no NUL), at most 256 records. Kept apart from the socket code so the
// reader can be fuzzed on its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::desktop::platform::instance {

// Parses forwarded path records; nothing when the bytes are malformed.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> parse_forwarded_paths(std::string_view bytes);
// The records of `paths` (each absolute, 1 to 4096 bytes).
[[nodiscard]] std::string encode_forwarded_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace orvo::desktop::platform::instance
