/*
 * Decides which supplied diagram pictures are accepted for a document. read_diagram_asset turns
 * one JSON object into an input record or an error text, and validate_diagram_assets keeps the
 * records that match a Mermaid code block and decode as PNG. A malformed object is reported, while
 * a record that fails validation is left out without a message. mermaid_source supplies the text
 * whose hash ties a picture to its block, so a picture made from different text drops out.
 */
#include "desktop/document_export/diagram_assets.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/text/utf8.h"
#include "desktop/document_assets/base64.h"

namespace orvo::desktop::document_export {
namespace {

using core::json::Node;
using core::json::NodeType;

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, so other bytes, including those of multi-byte UTF-8 characters, must
    // match exactly whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_mermaid_language(std::string_view language) {
  return equals_ascii_case_insensitive(core::text::trim_unicode_whitespace(language), "mermaid");
}

}  // namespace

std::optional<std::string> mermaid_source(const core::model::Block& block) {
  if (block.kind != core::model::BlockKind::CodeBlock) return std::nullopt;
  // A block with a body is judged by the body alone; properties and content are not consulted even
  // when the body is no code.
  if (block.body) {
    const auto* code = std::get_if<core::rich_text::CodeContent>(&*block.body);
    if (code == nullptr || !is_mermaid_language(code->language)) return std::nullopt;
    return code->text;
  }
  const auto& properties = block.properties.value();
  auto language = properties.find("language");
  // The type check has to come first, since get_ref throws when the value is not a string.
  if (language == properties.end() || !language->is_string()) return std::nullopt;
  if (!is_mermaid_language(language->get_ref<const std::string&>())) return std::nullopt;
  return block.content;
}

std::optional<document_assets::PngDimensions> decoded_png_dimensions(std::string_view bytes) {
  return document_assets::decode_png(
      bytes, document_assets::PngLimits{kMaxDiagramSide, std::uint64_t{kMaxDiagramSide} * kMaxDiagramSide,
                                        kMaxDiagramRasterBytes});
}

DiagramAssets validate_diagram_assets(const core::model::Document& document,
                                      std::vector<DiagramAssetInput> assets) {
  std::map<std::string_view, const core::model::Block*> blocks;
  // If two blocks share an id, the later one replaces the earlier.
  for (const core::model::Block& block : document.blocks) blocks[block.id] = &block;

  DiagramAssets accepted;
  std::uint64_t file_total = 0;
  std::uint64_t raster_total = 0;
  std::size_t examined = 0;
  for (DiagramAssetInput& asset : assets) {
    // Rejected assets count too, which bounds the work: with a limit of 3, the fourth ends the
    // loop.
    if (examined++ == kMaxDiagramAssets) break;
    // Only accepted ids are skipped, so a later asset can still serve a block whose earlier one
    // failed.
    if (accepted.contains(asset.block_id)) continue;
    if (asset.media_type != document_assets::kPngMediaType) continue;
    if (asset.data_base64.size() > kMaxDiagramBase64Chars || asset.width < 1 ||
        asset.width > kMaxDiagramSide || asset.height < 1 || asset.height > kMaxDiagramSide)
      continue;
    auto block = blocks.find(asset.block_id);
    if (block == blocks.end()) continue;
    auto source = mermaid_source(*block->second);
    if (!source) continue;
    if (asset.source_hash.size() != 64 || asset.source_hash != core::hash::sha256_hex(*source)) continue;
    auto bytes = document_assets::base64_decode_canonical(asset.data_base64);
    if (!bytes) continue;
    // Skips rather than stops: with 8 of 10 bytes used, a 3-byte file is passed over but a later
    // 2-byte one still fits.
    if (bytes->size() > kMaxDiagramFileBytes || file_total + bytes->size() > kMaxDiagramFileBytesTotal)
      continue;
    auto decoded = decoded_png_dimensions(*bytes);
    if (!decoded || decoded->width != asset.width || decoded->height != asset.height) continue;
    if (raster_total + decoded->raster_bytes > kMaxDiagramRasterBytesTotal) continue;
    // Totals grow only after the last check, so rejected assets use up no budget; the size must
    // also be read before the bytes are moved out below.
    file_total += bytes->size();
    raster_total += decoded->raster_bytes;
    accepted.emplace(asset.block_id, ValidatedDiagramAsset{*std::move(bytes), asset.width, asset.height});
  }
  return accepted;
}

std::expected<DiagramAssetInput, std::string> read_diagram_asset(const Node& value) {
  if (value.type != NodeType::Object) return std::unexpected("a diagram asset must be an object");
  // The order matters: the first four keys fill `texts` and the last two fill `sizes` through
  // found[4 + i].
  constexpr std::array<std::string_view, 6> kKeys = {"blockId",    "sourceHash", "mediaType",
                                                     "dataBase64", "width",      "height"};
  std::array<const Node*, 6> found{};
  for (const core::json::Member& member : value.members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != member.key) ++index;
    if (index == kKeys.size()) return std::unexpected("unknown field `" + member.key + "`");
    if (found[index] != nullptr) return std::unexpected("duplicate field `" + member.key + "`");
    found[index] = &member.value;
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (found[i] == nullptr) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
  DiagramAssetInput input;
  std::array<std::string*, 4> texts = {&input.block_id, &input.source_hash, &input.media_type,
                                       &input.data_base64};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (found[i]->type != NodeType::String)
      return std::unexpected("invalid type for `" + std::string(kKeys[i]) + "`, expected a string");
    *texts[i] = found[i]->text;
  }
  std::array<std::uint32_t*, 2> sizes = {&input.width, &input.height};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Node& node = *found[4 + i];
    // 4294967295 passes and 4294967296 is refused, where the cast would have made it 0. A plain 0
    // passes here and is dropped in validate_diagram_assets.
    if (node.type != NodeType::Unsigned || node.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("invalid value for `" + std::string(kKeys[4 + i]) + "`, expected a u32");
    *sizes[i] = static_cast<std::uint32_t>(node.unsigned_integer);
  }
  return input;
}

}  // namespace orvo::desktop::document_export
