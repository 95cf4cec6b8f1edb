#pragma once
// What other applications hand the main window that its page cannot read
// itself: the local files a drag from another application dropped (the page
// sees only their file: URIs) and the picture on the system clipboard (the
// engine hands the page an empty paste for it). Pictures are read and stored
// here, never sent through the page ("insert_dropped_image",
// "insert_clipboard_image"); the page reads a dropped Markdown file's text
// and imports it with "import_markdown".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"

namespace orvo::desktop::platform::transfer {
class OfferedFiles;
class ClipboardImages;
struct ClipboardImage;
}  // namespace orvo::desktop::platform::transfer

namespace orvo::desktop::commands::document_export {

inline constexpr std::string_view kDroppedFileNotOffered = "DROPPED_FILE_NOT_OFFERED";
inline constexpr std::string_view kDroppedFileNotOfferedMessage = "只能读取拖入窗口的文件。";
inline constexpr std::string_view kDroppedFileInvalid = "DROPPED_FILE_INVALID";
inline constexpr std::string_view kDroppedFileInvalidMessage = "只能读取拖入的本机文件。";
inline constexpr std::string_view kDroppedFileUnsupported = "DROPPED_FILE_UNSUPPORTED";
inline constexpr std::string_view kDroppedFileUnsupportedMessage =
    "文档导入只支持 Markdown；其他格式请从 Agent 输入框添加为资料。";
inline constexpr std::string_view kDroppedMarkdownUnreadable = "MARKDOWN_READ_FAILED";

// A dropped file the page imports: its name (the path's last component), its
// media type and its bytes in standard base64.
struct ExternalFile {
  std::string file_name;
  std::string media_type;
  std::string data_base64;
};

// A file the window's last drag from another application offered: its URI
// (what read_dropped_file reads) and its name.
struct DroppedFileEntry {
  std::string uri;
  std::string file_name;
};

// The local, absolute file: URIs the window's last drag offered, in order.
[[nodiscard]] std::vector<DroppedFileEntry> list_dropped_files(
    const platform::transfer::OfferedFiles& offered, std::string_view window_label);
// [{"uri","fileName"}, ...]
[[nodiscard]] std::string dropped_file_entries_json(const std::vector<DroppedFileEntry>& entries);

// The local path of `uri` when the window's last drag from another
// application offered exactly that URI and it is a local, absolute file: URI.
[[nodiscard]] CommandResult<std::filesystem::path> offered_file_path(
    const platform::transfer::OfferedFiles& offered, std::string_view window_label, std::string_view uri);

// Reads the Markdown file (".md" or ".markdown") `uri` names, an offered file
// as offered_file_path has it, as a file opened from the system is read: a
// regular file of at most 50 MiB in UTF-8, a byte order mark removed.
[[nodiscard]] CommandResult<ExternalFile> read_dropped_file(const platform::transfer::OfferedFiles& offered,
                                                            std::string_view window_label,
                                                            std::string_view uri);

// The clipboard's PNG or JPEG picture; nullopt when it holds none. A picture
// over 20 MiB is "IMAGE_FILE_INVALID".
[[nodiscard]] CommandResult<std::optional<platform::transfer::ClipboardImage>> clipboard_picture(
    platform::transfer::ClipboardImages& clipboard);
// The name a clipboard picture's alt text comes from: "图片.png" or "图片.jpg".
[[nodiscard]] std::string_view clipboard_picture_name(const platform::transfer::ClipboardImage& picture);

// {"fileName","mediaType","dataBase64"} in that order.
[[nodiscard]] std::string external_file_json(const ExternalFile& file);

}  // namespace orvo::desktop::commands::document_export
