/*
 * Creates, checks and resolves stored source files with direct POSIX calls. The path rules come in
 * two layers: is_application_source_path and resolved_source_path judge the text alone, then
 * checked_source_path asks the disk through try_regular_file. Durability is split as well:
 * write_new_file flushes the bytes and sync_directory flushes the name, so a caller that needs
 * both runs them in that order. No state is kept between calls.
 */
#include "desktop/source_runtime/source_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/os/unique_fd.h"
#include "core/text/utf8.h"
#include "desktop/source_runtime/source_texts.h"

namespace orvo::desktop::source_runtime {
namespace {

namespace fs = std::filesystem;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kEarliestSecond = -62'135'596'800;
constexpr std::int64_t kLatestSecond = 253'402'300'799;

// Makes spellings comparable: "/data/./sources/" and "/data/sources" both become "/", "data",
// "sources". A ".." stays, as resolving it without the disk could be wrong across a symbolic link.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_source_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".source";
  // The exact length, 36 + 7 = 43, is settled first, so the indexing below stays in range.
  if (name.size() != 36 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !is_lower_hex(name[i])) return false;
  }
  return true;
}

}  // namespace

CommandError local_source_error(int error_number) {
  return CommandError::make(texts::kLocalIoErrorCode, std::strerror(error_number));
}

CommandError local_source_error(std::string_view message) {
  return CommandError::make(texts::kLocalIoErrorCode, message);
}

CommandResult<void> create_source_directory(const fs::path& directory) {
  fs::path partial;
  for (const fs::path& part : directory) {
    partial /= part;
    // Tries each prefix from the root down. An existing directory is accepted and keeps its mode.
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(local_source_error(errno));
  }
  // EEXIST is also what mkdir gives for a plain file, so the full path must still prove to be a
  // directory; a link to one passes.
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(local_source_error(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(local_source_error(ENOTDIR));
  return {};
}

CommandResult<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL refuses an existing name, even a dangling link, so the unlinks below only follow a
  // creation by this call.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(local_source_error(errno));
  // The error number comes in by value because closing and unlinking may overwrite errno.
  const auto abandon = [&](int error_number) {
    fd.reset();
    (void)::unlink(path.c_str());
    return std::unexpected(local_source_error(error_number));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may be partial: if 4 of 10 bytes are taken, the next round starts at offset 4 with 6
    // left.
    const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return abandon(errno);
    // Zero progress would otherwise loop forever.
    if (put == 0) return abandon(EIO);
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // Closing can still report a write error, so it counts as a failed write.
  if (fd.close() != 0) {
    const int error_number = errno;
    (void)::unlink(path.c_str());
    return std::unexpected(local_source_error(error_number));
  }
  return {};
}

CommandResult<void> sync_directory(const fs::path& directory) {
  core::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(local_source_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(local_source_error(errno));
  return {};
}

CommandResult<core::Timestamp> parse_modified_at(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t remainder = millis % 1000;
  // Division truncates toward zero, so negatives are shifted to the floor: -1 ms gives 0 and -1,
  // then second -1 with 999 ms.
  if (remainder < 0) {
    seconds -= 1;
    remainder += 1000;
  }
  if (seconds < kEarliestSecond || seconds > kLatestSecond)
    return std::unexpected(CommandError::make(texts::kInvalidSourceFileCode, texts::kModifiedAtMessage));
  return core::Timestamp::from_unix(seconds, static_cast<std::uint32_t>(remainder) * 1'000'000U);
}

bool is_application_source_path(const fs::path& directory, const fs::path& path) {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) return false;
  const std::string name = std::move(parts.back());
  parts.pop_back();
  // A path of one component has no parent to compare.
  if (parts.empty() && !path.has_parent_path()) return false;
  // A relative path never matches an absolute directory, even when both lead to the same place.
  const bool rooted = path.has_root_directory();
  if (rooted != directory.has_root_directory() || parts != components(directory)) return false;
  return core::text::is_valid_utf8(name) && is_source_file_name(name);
}

std::expected<bool, std::string> try_regular_file(const fs::path& path) {
  struct stat followed;
  bool exists = true;
  if (::stat(path.c_str(), &followed) != 0) {
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    exists = false;
  }
  struct stat own;
  // stat follows links and lstat does not. Absent needs ENOENT from both; a dangling link passes
  // lstat and ends as not regular, as does a link to a good file.
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT && !exists) return false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (S_ISREG(own.st_mode) && exists) return true;
  return std::unexpected(path.string() + std::string(texts::kNotRegularSuffix));
}

std::optional<fs::path> resolved_source_path(const fs::path& directory, std::string_view local_path) {
  const fs::path stored{std::string(local_path)};
  // A bare name lies in the current source directory.
  fs::path path = stored.has_parent_path() ? stored : directory / stored;
  // The joined path is tested too, so a bare name must also have the UUID form.
  if (local_path.empty() || !is_application_source_path(directory, path)) return std::nullopt;
  return path;
}

CommandResult<fs::path> checked_source_path(const fs::path& directory, std::string_view local_path) {
  std::optional<fs::path> path = resolved_source_path(directory, local_path);
  if (!path) return std::unexpected(CommandError::make(texts::kInvalidPathCode, texts::kInvalidPathMessage));
  // Only the error matters here; the present or absent answer is dropped, which lets a deletion go
  // on when the file is already gone.
  auto regular = try_regular_file(*path);
  if (!regular) return std::unexpected(local_source_error(regular.error()));
  return *std::move(path);
}

}  // namespace orvo::desktop::source_runtime
