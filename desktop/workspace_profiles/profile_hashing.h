#pragma once
// Hashing of profile content, always SHA-256 written as 64 lower-case hex
// digits: account subjects (which name account profile directories), whole
// files (to verify copies) and source trees fed entry by entry into a running
// hash. Tree stream, per entry in byte order of names: a header (one tag byte
// 'd' or 'f', the label's byte length as 8 bytes little-endian, the UTF-8
// label); a file's header is followed by its size (8 bytes little-endian) and
// its bytes. Blocking file I/O on the caller's thread; callers hold the
// profile lock while they hash files in the managed area.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/hash/sha256.h"
#include "desktop/workspace_profiles/workspace_profile_error.h"

namespace orvo::desktop::workspace_profiles {

inline constexpr char kDirectoryTag = 'd';  // 0x64
inline constexpr char kFileTag = 'f';       // 0x66
inline constexpr std::size_t kMaxIdentifierBytes = 4096;

// The digest as 64 lower-case hex digits, high nibble first.
[[nodiscard]] std::string hex_digest(const core::hash::Sha256Digest& digest);

// SHA-256 of an identifier's exact bytes. The text must be 1 to 4,096 bytes,
// hold no NUL and not be Unicode whitespace only, else InvalidIdentifier.
[[nodiscard]] WorkspaceProfileResult<std::string> hash_identifier(std::string_view text);

// SHA-256 of a regular file's bytes, streamed in 64 KiB chunks. Errors: the
// file check (Io for a missing path, UnsafeFilesystem for a link or another
// type); Io for open and read failures.
[[nodiscard]] WorkspaceProfileResult<std::string> hash_file(const std::filesystem::path& path);

// Feeds the rest of an open descriptor into `state`, nothing else.
[[nodiscard]] WorkspaceProfileResult<void> hash_open_file(core::hash::Sha256& state, int descriptor);

// Feeds one entry header: the tag byte, the label's length as 8 bytes
// little-endian, the label.
void hash_entry_header(core::hash::Sha256& state, char tag, std::string_view label);

// Feeds a file: header with tag 'f', its size (8 bytes little-endian, as the
// file system reports it before the read), then its bytes.
[[nodiscard]] WorkspaceProfileResult<void> hash_named_file(core::hash::Sha256& state, std::string_view label,
                                                           const std::filesystem::path& path);

// Feeds a source tree depth first in byte order of names: the directory is
// labelled "sources" (relative path empty) or "sources/<relative>", files
// "sources/<relative path>". Refusals: "source directory nesting is too deep"
// (deeper than 64), "symbolic links are not allowed in source storage", "only
// regular files and directories are allowed in source storage", and those of
// read_sorted_entries. Callers pass an empty relative path and depth 0.
[[nodiscard]] WorkspaceProfileResult<void> hash_regular_tree(core::hash::Sha256& state,
                                                             const std::filesystem::path& directory,
                                                             std::string_view relative, int depth);

}  // namespace orvo::desktop::workspace_profiles
