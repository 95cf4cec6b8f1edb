/*
 * Turns the file URIs a drag offered to a window into a list for the page, and reads one of them
 * back as base64 text. The page gets the URIs from list_dropped_files and returns one to
 * read_dropped_file, which checks it afresh and trusts nothing from the earlier listing. Both go
 * through local_file, so a URI that was listed also passes the path check when read. The two JSON
 * functions only shape the results.
 */
#include "desktop/system_file_open/dropped_markdown.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/base64.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/transfer/offered_files.h"
#include "desktop/system_file_open/markdown_import_batch.h"

namespace orvo::desktop::system_file_open {
namespace {

namespace fs = std::filesystem;

// Folds case first, so "README.MD" passes. A file named just ".md" does not: std::filesystem
// treats it as a name without an extension.
bool is_markdown(const fs::path& path) {
  std::string extension = path.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".md" || extension == ".markdown";
}

// The local path of an offered, local, absolute file: URI.
std::optional<fs::path> local_file(std::string_view uri) {
  std::optional<fs::path> path = platform::local_path_of_url(uri);
  if (!path || !path->is_absolute() || !path->has_filename()) return std::nullopt;
  return path;
}

}  // namespace

std::vector<DroppedFileEntry> list_dropped_files(const platform::transfer::OfferedFiles& offered,
                                                 std::string_view window_label) {
  std::vector<DroppedFileEntry> entries;
  for (std::string& uri : offered.files(window_label)) {
    std::optional<fs::path> path = local_file(uri);
    if (!path) continue;
    // The URI can be moved before the name is computed, since the name comes from the separate
    // path object.
    entries.push_back(DroppedFileEntry{std::move(uri), display_file_name(*path)});
  }
  return entries;
}

CommandResult<DroppedMarkdownFile> read_dropped_file(const platform::transfer::OfferedFiles& offered,
                                                     std::string_view window_label, std::string_view uri) {
  // The URI comes from the page, so it must match the window's own drag before its path is worked
  // out or opened.
  if (!offered.offered(window_label, uri))
    return std::unexpected(CommandError::make(kDroppedFileNotOffered, kDroppedFileNotOfferedMessage));
  std::optional<fs::path> path = local_file(uri);
  if (!path) return std::unexpected(CommandError::make(kDroppedFileInvalid, kDroppedFileInvalidMessage));
  if (!is_markdown(*path))
    return std::unexpected(CommandError::make(kDroppedFileUnsupported, kDroppedFileUnsupportedMessage));
  // The budget equals the per-file limit, so an oversized file fails as too large and never with
  // the import-budget message.
  MarkdownRead read = read_markdown(*path, kMaxMarkdownFileBytes);
  // A string_view in the variant means failure. The code is the same for each reading failure; the
  // message tells them apart.
  if (const auto* message = std::get_if<std::string_view>(&read.text_or_message))
    return std::unexpected(CommandError::make(kDroppedMarkdownUnreadable, *message));
  return DroppedMarkdownFile{display_file_name(*path), "text/markdown",
                             core::base64_encode(std::get<std::string>(read.text_or_message))};
}

std::string dropped_file_entries_json(const std::vector<DroppedFileEntry>& entries) {
  core::json::JsonWriter out;
  out.begin_array();
  for (const DroppedFileEntry& entry : entries) {
    out.begin_object();
    out.key("uri");
    out.string(entry.uri);
    out.key("fileName");
    out.string(entry.file_name);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::string dropped_markdown_file_json(const DroppedMarkdownFile& file) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("fileName");
  out.string(file.file_name);
  out.key("mediaType");
  out.string(file.media_type);
  out.key("dataBase64");
  out.string(file.data_base64);
  out.end_object();
  return out.take();
}

}  // namespace orvo::desktop::system_file_open
