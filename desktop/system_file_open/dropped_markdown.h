#pragma once
// Markdown files another application dragged onto a window. The engine hands
// the page neither those files nor their file: URIs, and a page could not
// read a file: URI anyway: the shell records what each drag offered
// (platform/transfer/offered_files.h), the page asks for that list, picks the
// first Markdown file and has its text read here, then imports it with
// "import_markdown" as a file it holds itself. Only a file the person's own
// drag offered to that window is read, and only a Markdown one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"

namespace orvo::desktop::platform::transfer {
class OfferedFiles;
}

namespace orvo::desktop::system_file_open {

inline constexpr std::string_view kDroppedFileNotOffered = "DROPPED_FILE_NOT_OFFERED";
inline constexpr std::string_view kDroppedFileNotOfferedMessage = "只能读取拖入窗口的文件。";
inline constexpr std::string_view kDroppedFileInvalid = "DROPPED_FILE_INVALID";
inline constexpr std::string_view kDroppedFileInvalidMessage = "只能读取拖入的本机文件。";
inline constexpr std::string_view kDroppedFileUnsupported = "DROPPED_FILE_UNSUPPORTED";
inline constexpr std::string_view kDroppedFileUnsupportedMessage =
    "文档导入只支持 Markdown；其他格式请从 Agent 输入框添加为资料。";
inline constexpr std::string_view kDroppedMarkdownUnreadable = "MARKDOWN_READ_FAILED";

// A file the window's last drag from another application offered: its URI
// (what read_dropped_file reads) and its name.
struct DroppedFileEntry {
  std::string uri;
  std::string file_name;
};

// A dropped Markdown file's name (the path's last component), its media type
// and its text in standard base64.
struct DroppedMarkdownFile {
  std::string file_name;
  std::string media_type;
  std::string data_base64;
};

// The local, absolute file: URIs the window's last drag offered, in order,
// whatever their kind: the page tells a drag of files from a web link's by
// it, and refuses one without Markdown itself.
[[nodiscard]] std::vector<DroppedFileEntry> list_dropped_files(
    const platform::transfer::OfferedFiles& offered, std::string_view window_label);

// Reads the Markdown file (".md" or ".markdown") `uri` names when the
// window's last drag offered exactly that URI and it is a local, absolute
// file: URI, as a file opened from the system is read: a regular file of at
// most 50 MiB in UTF-8, a byte order mark removed.
[[nodiscard]] CommandResult<DroppedMarkdownFile> read_dropped_file(
    const platform::transfer::OfferedFiles& offered, std::string_view window_label, std::string_view uri);

// [{"uri","fileName"}, ...]
[[nodiscard]] std::string dropped_file_entries_json(const std::vector<DroppedFileEntry>& entries);
// {"fileName","mediaType","dataBase64"} in that order.
[[nodiscard]] std::string dropped_markdown_file_json(const DroppedMarkdownFile& file);

}  // namespace orvo::desktop::system_file_open
