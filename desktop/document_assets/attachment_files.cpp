/*
 * Ties an attachment id to one file name under the root and guards the way between that file and
 * memory. Ids pass through canonical_uuid, so differing spellings reach the same path, and
 * attachment_path serves both writing and checking. Loading is a chain: checked_stored_path
 * settles the location, checked_selected_file reads the bytes, and load_attachment_bytes compares
 * them with the row. Storing goes through persist_attachment_file, which cleans up after its own
 * write errors; remove_attachment_file lets a caller undo a finished store. No state is kept
 * between calls.
 */
#include "desktop/document_assets/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hash/sha256.h"
#include "core/os/unique_fd.h"
#include "core/text/utf8.h"
#include "desktop/document_assets/image_codec.h"
#include "desktop/document_assets/image_texts.h"

namespace orvo::desktop::document_assets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAttachmentSuffix = ".attachment";
constexpr std::size_t kMaxAltTextCharacters = 120;

// Gives 0 to 15, or -1 for anything that is not a hex digit: 'b' is 98 - 97 + 10 = 11. Test the
// sign before using the result as an index.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Components equal one by one: "." components and doubled separators drop out.
bool same_components(const fs::path& a, const fs::path& b) {
  // Links are not resolved and ".." stays a component, so "/a/./b//c" equals "/a/b/c" while
  // "/a/x/../b/c" does not.
  auto strip = [](const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
      std::string text = part.native();
      if (text.empty() || text == ".") continue;
      parts.push_back(std::move(text));
    }
    return parts;
  };
  return strip(a) == strip(b);
}

// Reads the whole of an open regular file of `expected` bytes.
CommandResult<std::string> read_exactly(int fd, std::uint64_t expected) {
  std::string bytes;
  // One spare byte exposes growth: a file expected at 10 bytes that now holds 12 fills 11, and 11
  // != 10 fails below. A file that shrank stops short and fails the same test.
  bytes.resize(static_cast<std::size_t>(expected) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(image_error(kImageReadFailed, kImageReadFailedMessage));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != expected) return std::unexpected(image_error(kImageReadFailed, kImageChangedMessage));
  bytes.resize(filled);
  return bytes;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure, because retrying a write that makes no progress could loop forever.
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// The first `limit` code points of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    auto decoded = core::text::decode_utf8_at(text, at);
    if (!decoded) break;
    // Moving by whole code points keeps the cut off the middle of a character.
    at += decoded->length;
  }
  return std::string(text.substr(0, at));
}

}  // namespace

CommandResult<std::string> checked_selected_file(const fs::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0)
    return std::unexpected(image_error(kImageReadFailed, kImageReadFailedMessage));
  if (!S_ISREG(facts.st_mode) || facts.st_size < 1 ||
      static_cast<std::uint64_t>(facts.st_size) > kMaxImageFileBytes)
    return std::unexpected(image_error(kImageFileInvalid, kPickedFileInvalidMessage));
  // The path may have changed since lstat: O_NOFOLLOW refuses a link as the last component,
  // O_NONBLOCK keeps a FIFO from stalling the open, and fstat then judges the object actually
  // opened.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(image_error(kImageReadFailed, kImageReadFailedMessage));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return std::unexpected(image_error(kImageReadFailed, kImageReadFailedMessage));
  // The size from lstat has passed the limit, so it bounds the buffer even if the file has grown
  // since.
  return read_exactly(fd.get(), static_cast<std::uint64_t>(facts.st_size));
}

std::optional<std::string> canonical_uuid(std::string_view id) {
  if (id.size() >= 9 && (id.substr(0, 9) == "urn:uuid:" || id.substr(0, 9) == "URN:UUID:"))
    id.remove_prefix(9);
  else if (id.size() >= 2 && id.front() == '{' && id.back() == '}')
    id = id.substr(1, id.size() - 2);
  std::string digits;
  if (id.size() == 36) {
    for (std::size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return std::nullopt;
      if (!dash) digits += id[i];
    }
  } else if (id.size() == 32) {
    digits = std::string(id);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) return std::nullopt;
    // Here i counts digits, not input characters: dashes before digits 8, 12, 16 and 20 give
    // groups of 8-4-4-4-12, matching input dashes at 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

CommandResult<fs::path> attachment_path(const fs::path& root, std::string_view id) {
  auto uuid = canonical_uuid(id);
  if (!uuid) return std::unexpected(image_error(kImageIdInvalid, kImageIdInvalidMessage));
  return root / (*uuid + std::string(kAttachmentSuffix));
}

CommandResult<fs::path> checked_stored_path(const fs::path& root, std::string_view stored,
                                            std::string_view id) {
  fs::path expected = TRY(attachment_path(root, id));
  fs::path path(stored);
  // A bare "<uuid>.attachment" name lies in the source root.
  if (path.is_relative() && same_components(path, expected.filename())) path = root / path;
  if (!same_components(path, expected) || !path.has_parent_path() ||
      !same_components(path.parent_path(), root))
    return std::unexpected(image_error(kImagePathInvalid, kStoredPathInvalidMessage));
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0)
    return std::unexpected(image_error(kImageNotFound, kImageNotFoundMessage));
  if (!S_ISREG(facts.st_mode) || facts.st_size < 1 ||
      static_cast<std::uint64_t>(facts.st_size) > kMaxImageFileBytes)
    return std::unexpected(image_error(kImageFileInvalid, kStoredFileInvalidMessage));
  return path;
}

CommandResult<std::string> load_attachment_bytes(const fs::path& root,
                                                 const storage::DocumentAttachment& row) {
  fs::path path = TRY(checked_stored_path(root, row.local_path, row.id));
  std::string bytes = TRY(checked_selected_file(path));
  // These checks use the bytes already in memory, so what is returned is exactly what matched the
  // row.
  ImageFacts facts = TRY(inspect_image(bytes));
  if (facts.media_type != row.media_type || static_cast<std::int64_t>(bytes.size()) != row.byte_size ||
      core::hash::sha256_hex(bytes) != row.content_hash)
    return std::unexpected(image_error(kImageIntegrityFailed, kImageIntegrityFailedMessage));
  return bytes;
}

int sync_directory(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // The return value is taken from errno before the descriptor's destructor runs, so closing
  // cannot overwrite it.
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

void remove_attachment_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return;
  if (path.has_parent_path()) (void)sync_directory(path.parent_path());
}

CommandResult<fs::path> persist_attachment_file(const fs::path& root, std::string_view id,
                                                std::string_view bytes) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return std::unexpected(image_error(kImageWriteFailed, kImageRootFailedMessage));
  fs::path final_path = TRY(attachment_path(root, id));
  // Being a sibling of the target lets rename swap the name in one step. O_EXCL below makes a
  // leftover pending file of the same id fail the call, and that file stays.
  fs::path pending = root / ("." + final_path.stem().string() + ".attachment.pending");
  auto failed = [] { return std::unexpected(image_error(kImageWriteFailed, kImageWriteFailedMessage)); };
  // Attachment files are private to the profile, like every file it keeps.
  core::UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failed();
  // Flushing before the rename keeps the final name from pointing at data that has not reached the
  // disk.
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    fd.reset();
    remove_attachment_file(pending);
    return failed();
  }
  fd.reset();
  // Use an id that has no file yet: rename replaces an existing one, and this branch deletes the
  // final name too. Whichever of the two names is absent is simply skipped by the removal.
  if (::rename(pending.c_str(), final_path.c_str()) != 0 || sync_directory(root) != 0) {
    remove_attachment_file(pending);
    remove_attachment_file(final_path);
    return failed();
  }
  return final_path;
}

std::string alt_text(const fs::path& path) {
  std::string stem = path.filename().stem().native();
  if (stem.empty() || !core::text::is_valid_utf8(stem)) stem = "图片";
  // The limit applies before escaping, so 120 brackets yield 240 characters. Escaping byte by byte
  // is sound because no byte of a multi-byte UTF-8 character equals an ASCII one.
  stem = first_characters(stem, kMaxAltTextCharacters);
  std::string out;
  for (char c : stem) {
    if (c == '\\' || c == ']' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orvo::desktop::document_assets
