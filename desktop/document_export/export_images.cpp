/*
 * Walks a document's blocks and builds a map from block id to a picture ready for export. Data
 * runs from the stored attachment rows through the file's bytes to an asset with its pixel size,
 * layout and, for DOCX, a PNG copy. The outermost function takes the locks and lists the rows, and
 * the inner ones need no application state. A picture that fails a check is skipped, so the caller
 * gets a smaller map and no error.
 */
#include "desktop/document_export/export_images.h"

#include <nlohmann/json.hpp>

#include "desktop/document_assets/attachment_files.h"
#include "desktop/document_assets/image_codec.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::document_export {
namespace {

// A non-negative JSON integer from 1 to 12,000.
std::optional<std::uint32_t> intrinsic_side(const nlohmann::json& properties, const char* key) {
  // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed,
  // and is_number_integer is true for both, so each is read in its own type. A float such as 800.0
  // is refused.
  auto it = properties.find(key);
  if (it == properties.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value >= 1 && value <= document_assets::kMaxImageSide) return static_cast<std::uint32_t>(value);
    return std::nullopt;
  }
  // The test for 1 comes first, so a negative number is turned away before it is compared with the
  // maximum.
  auto value = it->get<std::int64_t>();
  if (value >= 1 && value <= document_assets::kMaxImageSide) return static_cast<std::uint32_t>(value);
  return std::nullopt;
}

}  // namespace

// Starts from the struct's defaults and overwrites a field on an exact match. The is_string tests
// must stay in front of get_ref, which throws on a value of another type.
ImageLayout image_layout(const core::model::BlockProperties& properties) {
  const nlohmann::json& value = properties.value();
  ImageLayout layout;
  if (auto align = value.find("imageAlign"); align != value.end() && align->is_string()) {
    const auto& text = align->get_ref<const std::string&>();
    if (text == "left") layout.alignment = ImageAlignment::Left;
    if (text == "right") layout.alignment = ImageAlignment::Right;
  }
  if (auto size = value.find("imageSize"); size != value.end() && size->is_string()) {
    const auto& text = size->get_ref<const std::string&>();
    if (text == "full") layout.size_percent = 100;
    if (text == "medium") layout.size_percent = 62;
    if (text == "small") layout.size_percent = 40;
  }
  return layout;
}

// Checks the two sides before making the PNG, so a block without a usable size costs no
// re-encoding.
std::optional<ValidatedDocumentImageAsset> image_asset_for_block(const core::model::Block& block,
                                                                 std::string bytes, std::string media_type,
                                                                 ExportFormat format) {
  const nlohmann::json& properties = block.properties.value();
  auto width = intrinsic_side(properties, "intrinsicWidth");
  auto height = intrinsic_side(properties, "intrinsicHeight");
  if (!width || !height) return std::nullopt;
  std::optional<std::string> png;
  if (format == ExportFormat::Docx) {
    png = document_assets::png_bytes_for_docx(bytes, media_type);
    if (!png) return std::nullopt;
  }
  ImageLayout layout = image_layout(block.properties);
  // The bytes and the media type are given away here, so the PNG has to be made from them earlier.
  return ValidatedDocumentImageAsset{std::move(bytes), std::move(png),      std::move(media_type), *width,
                                     *height,          layout.size_percent, layout.alignment};
}

// A DOCX picture counts twice: 3,000,000 original bytes with a 5,000,000-byte PNG cost 8,000,000.
std::uint64_t export_cost(const ValidatedDocumentImageAsset& asset) {
  return asset.bytes.size() + (asset.docx_png ? asset.docx_png->size() : 0);
}

DocumentImageAssets image_assets_from_rows(const std::filesystem::path& source_root,
                                           const std::vector<storage::DocumentAttachment>& rows,
                                           const core::model::Document& document, ExportFormat format) {
  // The keys are views into the rows' own id strings, so the rows must outlive this map. If two
  // rows share an id, the later one is used.
  std::map<std::string_view, const storage::DocumentAttachment*> by_id;
  for (const storage::DocumentAttachment& row : rows) by_id[row.id] = &row;
  DocumentImageAssets assets;
  std::uint64_t total = 0;
  for (const core::model::Block& block : document.blocks) {
    if (block.kind != core::model::BlockKind::Image) continue;
    const nlohmann::json& properties = block.properties.value();
    auto attachment = properties.find("attachmentId");
    if (attachment == properties.end() || !attachment->is_string()) continue;
    auto row = by_id.find(attachment->get_ref<const std::string&>());
    if (row == by_id.end()) continue;
    // image_asset_for_block makes the same test, but doing it here saves reading a file whose
    // picture would be dropped.
    if (!intrinsic_side(properties, "intrinsicWidth") || !intrinsic_side(properties, "intrinsicHeight"))
      continue;
    auto bytes = document_assets::load_attachment_bytes(source_root, *row->second);
    if (!bytes) continue;
    auto asset = image_asset_for_block(block, *std::move(bytes), row->second->media_type, format);
    if (!asset) continue;
    std::uint64_t cost = export_cost(*asset);
    // With 80,000,000 bytes taken, a picture costing 5,000,000 would pass 83,886,080 and ends the
    // walk, so a small picture after it is left out too. Reaching the limit exactly is allowed.
    if (total + cost > kMaxExportImageBytes) break;
    total += cost;
    assets.insert_or_assign(block.id, *std::move(asset));
  }
  return assets;
}

DocumentImageAssets load_document_image_assets(state::AppState& state, const core::model::Document& document,
                                               ExportFormat format) {
  // Held until the function returns, so it also covers the file reads inside the callback.
  auto transition = state::read_lock(state.profile_transition(), state::kProfileTransitionLockName);
  if (!transition) return {};
  auto loaded = workspace_commands::with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<DocumentImageAssets> {
        auto rows = store.attachments().list_document_attachments(document.id);
        if (!rows) return DocumentImageAssets{};
        std::filesystem::path root;
        {
          // The source root's lock is held just long enough to copy the path, and is released
          // before the files are read.
          auto guard = state::lock(state.source_root(), state::kSourceRootLockName);
          if (!guard) return DocumentImageAssets{};
          root = **guard;
        }
        return image_assets_from_rows(root, *rows, document, format);
      });
  if (!loaded) return {};
  return *std::move(loaded);
}

}  // namespace orvo::desktop::document_export
