/*
 * Gives a window access to the files dropped on it and to the picture on the clipboard. Dropped
 * files are listed by URI and display name and read later by that same URI. Both steps consult the
 * OfferedFiles record for the window, so a URI that was not offered is refused before the disk is
 * touched. The JSON functions write the resulting structs out for the page.
 */
#include "desktop/commands/document_export/external_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "core/json/json_writer.h"
#include "core/text/base64.h"
#include "desktop/document_assets/image_codec.h"
#include "desktop/document_assets/image_texts.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/transfer/clipboard_image.h"
#include "desktop/platform/transfer/offered_files.h"
#include "desktop/system_file_open/markdown_import_batch.h"

namespace orvo::desktop::commands::document_export {
namespace {

namespace fs = std::filesystem;

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char holding a non-ASCII byte can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Goes by the last extension alone, ignoring case: NOTES.MD passes, notes.md.txt does not.
bool is_markdown(const fs::path& path) {
  std::string extension = lower(path.extension().string());
  return extension == ".md" || extension == ".markdown";
}

}  // namespace

std::vector<DroppedFileEntry> list_dropped_files(const platform::transfer::OfferedFiles& offered,
                                                 std::string_view window_label) {
  std::vector<DroppedFileEntry> entries;
  for (std::string& uri : offered.files(window_label)) {
    std::optional<fs::path> path = platform::local_path_of_url(uri);
    // These are the path checks offered_file_path makes, so a listed entry does not fail them when
    // it is read. A path such as /home/a/ has no file name and is left out silently.
    if (!path || !path->is_absolute() || !path->has_filename()) continue;
    entries.push_back(DroppedFileEntry{std::move(uri), system_file_open::display_file_name(*path)});
  }
  return entries;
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

CommandResult<fs::path> offered_file_path(const platform::transfer::OfferedFiles& offered,
                                          std::string_view window_label, std::string_view uri) {
  // The offer is checked first, so a URI the window was not given fails as not offered even when
  // it names no local path either.
  if (!offered.offered(window_label, uri))
    return std::unexpected(CommandError::make(kDroppedFileNotOffered, kDroppedFileNotOfferedMessage));
  std::optional<fs::path> path = platform::local_path_of_url(uri);
  if (!path || !path->is_absolute() || !path->has_filename())
    return std::unexpected(CommandError::make(kDroppedFileInvalid, kDroppedFileInvalidMessage));
  return *std::move(path);
}

CommandResult<ExternalFile> read_dropped_file(const platform::transfer::OfferedFiles& offered,
                                              std::string_view window_label, std::string_view uri) {
  fs::path path = TRY(offered_file_path(offered, window_label, uri));
  if (!is_markdown(path))
    return std::unexpected(CommandError::make(kDroppedFileUnsupported, kDroppedFileUnsupportedMessage));
  auto read = system_file_open::read_markdown(path, system_file_open::kMaxMarkdownFileBytes);
  // The variant holds a string_view when reading failed, and that text becomes the error's
  // message. Otherwise it holds the file's text, which the std::get below relies on.
  if (const auto* message = std::get_if<std::string_view>(&read.text_or_message))
    return std::unexpected(CommandError::make(kDroppedMarkdownUnreadable, *message));
  // Base64 turns every 3 bytes into 4 characters, so a 3 MiB file travels as 4 MiB of text.
  return ExternalFile{system_file_open::display_file_name(path), "text/markdown",
                      core::base64_encode(std::get<std::string>(read.text_or_message))};
}

// Three outcomes: an oversized picture is an error, no picture is an empty optional, and anything
// else is the picture. The limit is handed to read, and only its flag is looked at here.
CommandResult<std::optional<platform::transfer::ClipboardImage>> clipboard_picture(
    platform::transfer::ClipboardImages& clipboard) {
  platform::transfer::ClipboardImageRead read = clipboard.read(document_assets::kMaxImageFileBytes);
  if (read.too_large)
    return std::unexpected(document_assets::image_error(document_assets::kImageFileInvalid,
                                                        document_assets::kPickedFileInvalidMessage));
  return std::move(read.image);
}

// Whatever is not image/png gets the .jpg name, so this counts on the picture being PNG or JPEG.
std::string_view clipboard_picture_name(const platform::transfer::ClipboardImage& picture) {
  return picture.media_type == "image/png" ? "图片.png" : "图片.jpg";
}

std::string external_file_json(const ExternalFile& file) {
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

}  // namespace orvo::desktop::commands::document_export
