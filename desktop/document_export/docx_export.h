#pragma once
// write_docx: one document snapshot as a Word document. A fixed A4 page,
// the title paragraph, six heading styles, a bullet and a decimal list
// definition, then exactly one body element per block in block order: a
// rendered diagram or an image as a picture, a table body as a table, and
// every other block as one paragraph styled by its kind.

#include <filesystem>

#include "core/model/document.h"
#include "core/rich_text/inline_node.h"
#include "desktop/command_error.h"
#include "desktop/document_export/diagram_assets.h"
#include "desktop/document_export/docx_package.h"
#include "desktop/document_export/export_images.h"

namespace orvo::desktop::document_export {

inline constexpr std::uint64_t kTextWidthEmu = 6'120'130;
inline constexpr std::uint64_t kTextHeightEmu = 9'251'950;

struct InlineStyle {
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
};

struct Extent {
  std::uint64_t cx = 0;
  std::uint64_t cy = 0;
};

// The picture extent of a diagram of width × height pixels (both ≥ 1).
[[nodiscard]] Extent diagram_extent(std::uint32_t width, std::uint32_t height);
// The picture extent of an image at `size_percent` of the text width.
[[nodiscard]] Extent image_extent(std::uint32_t width, std::uint32_t height, std::uint32_t size_percent);

[[nodiscard]] docx::Run text_run(std::string_view text, const InlineStyle& style);
[[nodiscard]] docx::Run style_run(docx::Run run, const InlineStyle& style);
[[nodiscard]] std::vector<docx::Run> inline_runs(const core::rich_text::InlineNodes& nodes,
                                                 const InlineStyle& style);
void append_inlines(docx::Paragraph& paragraph, const core::rich_text::InlineNodes& nodes,
                    const InlineStyle& style);

// The package model of the document (what write_docx writes).
[[nodiscard]] docx::Document docx_document(const core::model::Document& document,
                                           const DiagramAssets& diagrams, const DocumentImageAssets& images);

// Writes the package to `path`, which must not exist yet: created
// exclusively, written, reopened and fsynced. Any failure is
// "EXPORT_WRITE_FAILED" "Word 文件写入失败。"; a partly written file stays for
// the caller to remove.
[[nodiscard]] CommandResult<void> write_docx(const core::model::Document& document,
                                             const std::filesystem::path& path, const DiagramAssets& diagrams,
                                             const DocumentImageAssets& images);

}  // namespace orvo::desktop::document_export
