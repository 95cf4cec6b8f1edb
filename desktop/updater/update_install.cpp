/*
 * Unpacks a gzip-compressed executable in memory and swaps it in for the current one. The whole
 * stream is unpacked and checked before the disk is touched, then the bytes go to a temporary file
 * that is given its mode, written, flushed, closed and renamed over the target, in that order. The
 * rename is the turning point: a failure up to it leaves the target alone, while the directory
 * flush after it cannot fail the installation.
 */
#include "desktop/updater/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/id/new_id.h"

namespace orvo::desktop::updater {
namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// write() may take only part of the bytes, so the loop drops what was written and goes on; a call
// interrupted by a signal is simply repeated.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("write"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open directory"));
  int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) return std::unexpected(errno_text("fsync directory"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> gunzip(std::string_view compressed, std::uint64_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(std::string("zlib could not start"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 64 * 1024> buffer{};
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      return std::unexpected(std::string("the download is not a complete gzip stream"));
    }
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    // Tested after each piece of at most 64 KiB, so a small download that unpacks to a huge one is
    // stopped at most that far past the limit; exactly limit bytes still pass.
    if (out.size() > limit) {
      inflateEnd(&stream);
      return std::unexpected(std::string("the download unpacks to more than the limit"));
    }
    // All input is used and zlib had room left to write, yet the end of the stream has not come:
    // the download was cut short.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      return std::unexpected(std::string("the download is not a complete gzip stream"));
    }
  }
  bool trailing = stream.avail_in != 0;
  inflateEnd(&stream);
  if (trailing) return std::unexpected(std::string("the download has bytes after its gzip stream"));
  return out;
}

std::expected<void, std::string> install_update(std::string_view download,
                                                const std::filesystem::path& executable) {
  auto unpacked = gunzip(download);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (unpacked->empty()) return std::unexpected(std::string("the download unpacks to nothing"));
  std::filesystem::path directory = executable.parent_path();
  // A sibling of the target, since rename cannot cross file systems.
  std::filesystem::path temp =
      directory / ("." + executable.filename().string() + ".orvo-update-" + core::new_id() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return std::unexpected(errno_text("create the new executable"));
  // Callers build the message before this runs, so its close and unlink cannot overwrite the errno
  // being reported.
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(why));
  };
  // The process's umask is 077: the mode is set explicitly.
  if (::fchmod(fd, 0755) != 0) return fail(errno_text("chmod"));
  if (auto written = write_all(fd, *unpacked); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(errno_text("fsync"));
  int closed = ::close(fd);
  // The descriptor is given up even if close failed, so fail must not close it again.
  fd = -1;
  if (closed != 0) return fail(errno_text("close"));
  if (::rename(temp.c_str(), executable.c_str()) != 0) return fail(errno_text("rename"));
  // The new executable is in place; a failed directory flush only weakens durability.
  (void)sync_directory(directory);
  return {};
}

}  // namespace orvo::desktop::updater
