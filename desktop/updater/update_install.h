#pragma once
// Installing a downloaded update: the download is the new executable,
// gzip-compressed. It is unpacked into a 0755 sibling of the running
// executable, flushed to stable storage and renamed over that path (then the
// directory is flushed), so the executable is the old one or the new one,
// never a mixture. A directory the user cannot write (a system-wide install)
// fails here; nothing asks for privileges.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo::desktop::updater {

// The largest executable an update may unpack to.
inline constexpr std::uint64_t kMaxUnpackedBytes = 512ull * 1024 * 1024;

// The bytes of a gzip stream, or why not; refuses more than `limit` bytes.
[[nodiscard]] std::expected<std::string, std::string> gunzip(std::string_view compressed,
                                                             std::uint64_t limit = kMaxUnpackedBytes);

// Unpacks `download` over `executable` as above; on failure the executable
// and its directory are as they were.
[[nodiscard]] std::expected<void, std::string> install_update(std::string_view download,
                                                              const std::filesystem::path& executable);

}  // namespace orvo::desktop::updater
