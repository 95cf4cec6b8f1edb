#pragma once
// The pictures of an exported document: every image block whose attachment
// still verifies (path, type, size, hash) and whose intrinsic size is sane,
// loaded in block order within the export's 80 MiB budget, re-encoded to PNG
// for DOCX. Loading never fails: what cannot be used is left out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/block_properties.h"
#include "core/model/document.h"
#include "storage/attachments/document_attachment.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::document_export {

enum class ExportFormat : std::uint8_t { Pdf, Docx };
enum class ImageAlignment : std::uint8_t { Left, Center, Right };

struct ImageLayout {
  ImageAlignment alignment = ImageAlignment::Center;
  std::uint32_t size_percent = 82;
};

struct ValidatedDocumentImageAsset {
  std::string bytes;
  std::optional<std::string> docx_png;  // DOCX exports only
  std::string media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t size_percent = 82;
  ImageAlignment alignment = ImageAlignment::Center;
};

using DocumentImageAssets = std::map<std::string, ValidatedDocumentImageAsset, std::less<>>;

inline constexpr std::uint64_t kMaxExportImageBytes = 83'886'080;

// imageAlign "left" / "right" (else center); imageSize "full" 100, "medium"
// 62, "small" 40, anything else 82. Exact, case-sensitive texts.
[[nodiscard]] ImageLayout image_layout(const core::model::BlockProperties& properties);

// The asset of an image block from its file's bytes: nullopt when the
// block's intrinsic size is missing or out of range, or (DOCX) the bytes give
// no PNG.
[[nodiscard]] std::optional<ValidatedDocumentImageAsset> image_asset_for_block(
    const core::model::Block& block, std::string bytes, std::string media_type, ExportFormat format);
// What an asset counts against the export's byte budget.
[[nodiscard]] std::uint64_t export_cost(const ValidatedDocumentImageAsset& asset);

// The images of `document` whose files load and verify from `source_root`,
// given the attachment rows; the walk stops at the first image that would
// pass the byte budget.
[[nodiscard]] DocumentImageAssets image_assets_from_rows(const std::filesystem::path& source_root,
                                                         const std::vector<storage::DocumentAttachment>& rows,
                                                         const core::model::Document& document,
                                                         ExportFormat format);

// Lists the attachments under the profile-transition read lock and the
// store mutex (held while the files are read and re-encoded); any lock or
// store failure gives an empty map.
[[nodiscard]] DocumentImageAssets load_document_image_assets(state::AppState& state,
                                                             const core::model::Document& document,
                                                             ExportFormat format);

}  // namespace orvo::desktop::document_export
