#pragma once
// Mermaid diagrams rendered by the main window and sent with a DOCX export.
// Nothing of this input is trusted: each asset must match a Mermaid code
// block of the export snapshot by the hash of its source, decode as a
// complete, non-animated PNG of its declared size, and fit the per-export
// totals. A refused asset is left out silently; its block is then written
// as code.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/document.h"
#include "desktop/document_assets/image_codec.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::document_export {

struct DiagramAssetInput {
  std::string block_id;
  std::string source_hash;
  std::string media_type;
  std::string data_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ValidatedDiagramAsset {
  std::string bytes;  // the PNG file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using DiagramAssets = std::map<std::string, ValidatedDiagramAsset, std::less<>>;

inline constexpr std::size_t kMaxDiagramAssets = 64;
inline constexpr std::size_t kMaxDiagramBase64Chars = 7'000'000;
inline constexpr std::uint32_t kMaxDiagramSide = 4096;
inline constexpr std::size_t kMaxDiagramFileBytes = 5'000'000;
inline constexpr std::size_t kMaxDiagramFileBytesTotal = 20'000'000;
inline constexpr std::uint64_t kMaxDiagramRasterBytes = 20'000'000;
inline constexpr std::uint64_t kMaxDiagramRasterBytesTotal = 80'000'000;

// The Mermaid source of a code block whose language (trimmed, ASCII case
// folded) is "mermaid"; nullopt for every other block.
[[nodiscard]] std::optional<std::string> mermaid_source(const core::model::Block& block);

// A complete PNG decode under the diagram limits (sides up to 4096, raster
// 1 to 20,000,000 bytes).
[[nodiscard]] std::optional<document_assets::PngDimensions> decoded_png_dimensions(std::string_view bytes);

[[nodiscard]] DiagramAssets validate_diagram_assets(const core::model::Document& document,
                                                    std::vector<DiagramAssetInput> assets);

// One list element: an object with exactly the six keys, each of its type
// (width and height unsigned 32-bit integers); the error names what is wrong.
[[nodiscard]] std::expected<DiagramAssetInput, std::string> read_diagram_asset(const core::json::Node& value);

}  // namespace orvo::desktop::document_export
