#pragma once
// What other applications hand the main window that its page cannot read
// itself: the local files a drag from another application dropped (the page
// sees only their file: URIs) and the picture on the system clipboard (the
// engine hands the page an empty paste for it). The page turns what these
// answer into the files of an ordinary drop or paste and takes them through
// the same paths: pictures are inserted with "insert_document_image_data",
// Markdown is imported with "import_markdown".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"

namespace orvo::desktop::platform::transfer {
class OfferedFiles;
class ClipboardImages;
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

// A file the page may use as a dropped one: its name (the path's last
// component), its media type and its bytes in standard base64.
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

// Reads the file `uri` names when the window's last drag from another
// application offered exactly that URI and it is a local, absolute file:
// URI of a PNG or JPEG picture (by its name; read as a picked picture is:
// a regular file, never through a link, of 1 byte to 20 MiB) or of a
// Markdown file (".md" or ".markdown"; read as a file opened from the system
// is: a regular file of at most 50 MiB in UTF-8, a byte order mark removed).
[[nodiscard]] CommandResult<ExternalFile> read_dropped_file(const platform::transfer::OfferedFiles& offered,
                                                            std::string_view window_label,
                                                            std::string_view uri);

// The clipboard's PNG or JPEG picture as a file named "图片.png" or
// "图片.jpg"; nullopt when it holds none. A picture over 20 MiB is
// "IMAGE_FILE_INVALID".
[[nodiscard]] CommandResult<std::optional<ExternalFile>> read_clipboard_image(
    platform::transfer::ClipboardImages& clipboard);

// {"fileName","mediaType","dataBase64"} in that order.
[[nodiscard]] std::string external_file_json(const ExternalFile& file);

}  // namespace orvo::desktop::commands::document_export
