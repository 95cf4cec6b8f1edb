#include "desktop/workspace_profiles/profile_hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/os/unique_fd.h"
#include "core/text/utf8.h"
#include "desktop/workspace_profiles/managed_files.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = 64 * 1024;

void feed_u64_le(core::hash::Sha256& state, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  state.update(std::string_view(bytes, 8));
}

}  // namespace

std::string hex_digest(const core::hash::Sha256Digest& digest) { return core::hash::to_lower_hex(digest); }

WorkspaceProfileResult<std::string> hash_identifier(std::string_view text) {
  const bool valid = !text.empty() && text.size() <= kMaxIdentifierBytes &&
                     text.find('\0') == std::string_view::npos && core::text::is_valid_utf8(text) &&
                     !core::text::is_blank(text);
  if (!valid) return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::InvalidIdentifier));
  return hex_digest(core::hash::sha256(text));
}

WorkspaceProfileResult<void> hash_open_file(core::hash::Sha256& state, int descriptor) {
  std::vector<char> buffer(kChunkBytes);
  while (true) {
    ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WorkspaceProfileError::io(errno, "cannot read a file to hash"));
    }
    if (count == 0) return {};
    state.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
}

WorkspaceProfileResult<std::string> hash_file(const fs::path& path) {
  core::UniqueFd file = TRY(open_regular_for_reading(path, "a file to hash"));
  core::hash::Sha256 state;
  TRY(hash_open_file(state, file.get()));
  return hex_digest(state.finish());
}

void hash_entry_header(core::hash::Sha256& state, char tag, std::string_view label) {
  state.update(std::string_view(&tag, 1));
  feed_u64_le(state, label.size());
  state.update(label);
}

WorkspaceProfileResult<void> hash_named_file(core::hash::Sha256& state, std::string_view label,
                                             const fs::path& path) {
  TRY(ensure_regular_file(path));
  hash_entry_header(state, kFileTag, label);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(WorkspaceProfileError::io(errno, "cannot read the size of a file to hash"));
  }
  feed_u64_le(state, static_cast<std::uint64_t>(info.st_size));
  core::UniqueFd file = TRY(open_regular_for_reading(path, "a file to hash"));
  return hash_open_file(state, file.get());
}

WorkspaceProfileResult<void> hash_regular_tree(core::hash::Sha256& state, const fs::path& directory,
                                               std::string_view relative, int depth) {
  if (depth > kMaxTreeDepth) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("source directory nesting is too deep"));
  }
  TRY(ensure_existing_managed_directory(directory));
  const std::string label = relative.empty() ? std::string("sources") : "sources/" + std::string(relative);
  hash_entry_header(state, kDirectoryTag, label);
  std::vector<DirectoryEntry> entries = TRY(read_sorted_entries(directory));
  for (const DirectoryEntry& entry : entries) {
    const std::string child = relative.empty() ? entry.name : std::string(relative) + "/" + entry.name;
    switch (entry.type) {
      case EntryType::Directory: TRY(hash_regular_tree(state, entry.path, child, depth + 1)); break;
      case EntryType::Regular: TRY(hash_named_file(state, "sources/" + child, entry.path)); break;
      case EntryType::Symlink:
        return std::unexpected(
            WorkspaceProfileError::unsafe_filesystem("symbolic links are not allowed in source storage"));
      case EntryType::Other:
        return std::unexpected(WorkspaceProfileError::unsafe_filesystem(
            "only regular files and directories are allowed in source storage"));
    }
  }
  return {};
}

}  // namespace orvo::desktop::workspace_profiles
