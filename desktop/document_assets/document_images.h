#pragma once
// The bodies of the main window's image commands: inserting a picked PNG or
// JPEG, or one the page sends, as an image block (its file stored in the
// source root, its row and block committed in one change) and reading an
// image block's file back, verified against its row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_error.h"
#include "desktop/mutation_result.h"

namespace orvo::desktop::state {
class AppState;
}
namespace orvo::desktop::platform {
class Dialogs;
}

namespace orvo::desktop::document_assets {

struct InsertImageRequest {
  std::string document_id;
  std::string after_block_id;
  std::string expected_after_hash;
  std::int64_t expected_revision = 0;
};

// nullopt when the person cancels the dialog (nothing read or written).
// After any failure past the file's storage the stored file is removed.
[[nodiscard]] CommandResult<std::optional<MutationResult>> insert_document_image(
    state::AppState& state, platform::Dialogs& dialogs, std::string_view window_label,
    const InsertImageRequest& request);

// A picture the page holds (pasted, dropped): its file name (only the last
// component names the alt text) and its bytes in canonical base64. Checked
// as a picked file is: 1 byte to 20 MiB, a whole PNG or JPEG; nothing is
// stored when it is refused.
struct InsertImageDataRequest {
  InsertImageRequest target;
  std::string file_name;
  std::string data_base64;
};

[[nodiscard]] CommandResult<MutationResult> insert_document_image_data(state::AppState& state,
                                                                       std::string_view window_label,
                                                                       const InsertImageDataRequest& request);

// The pictures the native side reads itself, so their bytes never pass
// through the page: a local file (read as a picked one is, its name giving
// the alt text), and bytes it holds already (the clipboard's picture), checked
// as the page's are.
[[nodiscard]] CommandResult<MutationResult> insert_document_image_file(state::AppState& state,
                                                                       std::string_view window_label,
                                                                       const InsertImageRequest& request,
                                                                       const std::filesystem::path& path);
[[nodiscard]] CommandResult<MutationResult> insert_document_image_bytes(state::AppState& state,
                                                                        std::string_view window_label,
                                                                        const InsertImageRequest& request,
                                                                        std::string_view file_name,
                                                                        std::string_view bytes);

struct DocumentImageData {
  std::string attachment_id;  // as the caller sent it
  std::string media_type;
  std::string data_base64;
};

[[nodiscard]] CommandResult<DocumentImageData> read_document_image(state::AppState& state,
                                                                   std::string_view window_label,
                                                                   std::string_view document_id,
                                                                   std::string_view attachment_id);

// {"attachmentId","mediaType","dataBase64"} in that order.
[[nodiscard]] std::string document_image_data_json(const DocumentImageData& data);

}  // namespace orvo::desktop::document_assets
