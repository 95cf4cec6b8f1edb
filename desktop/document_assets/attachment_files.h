#pragma once
// The files behind document images: reading a picked file under the size
// limit without following a link, the attachment file's fixed place
// ("<source root>/<uuid>.attachment"), storing it durably (a pending sibling
// written, flushed and renamed, the directory flushed), verifying a stored
// file against its row, and the alt text a picked file's name gives.

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/command_error.h"
#include "storage/attachments/document_attachment.h"

namespace orvo::desktop::document_assets {

// A regular file (never through a symbolic link) of 1 to 20 MiB, read whole.
// "IMAGE_READ_FAILED" when unreadable or changed while read,
// "IMAGE_FILE_INVALID" when not regular, empty or too large.
[[nodiscard]] CommandResult<std::string> checked_selected_file(const std::filesystem::path& path);

// The UUID of `id` in any standard textual form (hyphenated, 32 digits,
// braced, "urn:uuid:"), lower-case hyphenated; nullopt when it is none.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view id);

// root / "<uuid>.attachment"; "IMAGE_ID_INVALID" when `id` is not a UUID.
[[nodiscard]] CommandResult<std::filesystem::path> attachment_path(const std::filesystem::path& root,
                                                                   std::string_view id);

// The stored path when it names exactly the expected file (by components:
// the bare "<uuid>.attachment" resolves inside `root`), and that file is a
// regular file of 1 to 20 MiB.
[[nodiscard]] CommandResult<std::filesystem::path> checked_stored_path(const std::filesystem::path& root,
                                                                       std::string_view stored,
                                                                       std::string_view id);

// The stored file of `row`, verified: path, type by content, size and hash.
[[nodiscard]] CommandResult<std::string> load_attachment_bytes(const std::filesystem::path& root,
                                                               const storage::DocumentAttachment& row);

// Writes `bytes` as the attachment file of `id` (mode 0600): pending file
// created exclusively, written, fsynced, renamed, directory fsynced.
[[nodiscard]] CommandResult<std::filesystem::path> persist_attachment_file(const std::filesystem::path& root,
                                                                           std::string_view id,
                                                                           std::string_view bytes);

// Best effort: deletes the file and, when that worked, flushes its directory.
void remove_attachment_file(const std::filesystem::path& path);
// Opens the directory read-only and fsyncs it; the first error's errno.
[[nodiscard]] int sync_directory(const std::filesystem::path& path);

// The picked file's stem (at most 120 characters, "图片" when there is none
// or it is not UTF-8) with "\", "[" and "]" escaped by a backslash, so that
// the Markdown built around it stays one image.
[[nodiscard]] std::string alt_text(const std::filesystem::path& path);

}  // namespace orvo::desktop::document_assets
