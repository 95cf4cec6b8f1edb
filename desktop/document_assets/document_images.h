#pragma once
// The bodies of the main window's image commands: inserting a picked PNG or
// JPEG as an image block (its file stored in the source root, its row and
// block committed in one change) and reading an image block's file back,
// verified against its row.

#include <cstdint>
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
