/*
 * Turns a document snapshot into the package model of docx_package and stores the finished bytes
 * on disk. write_docx creates the target file, lets docx_document build the model and
 * package_bytes zip it, then writes and flushes the result. docx_document walks the blocks once
 * and picks the element for each: diagram, image, table, or a paragraph chosen by block kind.
 * Inline text passes through the recursive add_inline, which carries the style down to the runs it
 * emits. Ordered-list numbering is state carried from block to block, so blocks must be handled in
 * document order.
 */
#include "desktop/document_export/docx_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/os/unique_fd.h"
#include "core/rich_text/block_body.h"

// GCC 12 reports false "maybe uninitialized" warnings when variants of
// strings and vectors are moved into the body lists below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace orvo::desktop::document_export {
namespace {

using core::model::Block;
using core::model::BlockKind;
using core::rich_text::InlineKind;
using core::rich_text::InlineNode;
using core::rich_text::InlineNodes;

// English Metric Units in one pixel at 96 pixels per inch: 914,400 / 96 = 9,525.
constexpr std::uint64_t kEmuPerPixel = 9'525;
constexpr std::uint64_t kMaxExtent = 4'294'967'295;
// Deepest list level, counted from 0. list_level, list_definition and the array in OrderedRuns
// share it, so all three agree on seven levels.
constexpr int kMaxListLevel = 6;
// Colours are written as RRGGBB hex digits without a number sign, the form WordprocessingML
// expects.
constexpr std::string_view kHeadingColor = "202522";
constexpr std::string_view kQuoteColor = "5E655F";
constexpr std::string_view kRuleColor = "AEB3AE";
constexpr std::string_view kLinkColor = "4F6B59";
constexpr std::string_view kShadingFill = "F1F2EF";

// Text is named in the macOS fonts; a reader without them substitutes a font
// of the same kind (a sans for a sans), helped by the font table's Linux names.
// Code is the exception: LibreOffice sets an unknown "SFMono-Regular" in a
// proportional font (it ignores the font table's other names and pitch), so
// code runs name the monospace font this build sets code in, and the table
// gives "SFMono-Regular" as its other name and fixed pitch as the last resort.
constexpr std::string_view kBodyFont = "Aptos";
// Named beside the Latin font in each font pair, so a run that mixes Latin and Chinese text needs
// no splitting.
constexpr std::string_view kEastAsianFont = "PingFang SC";
constexpr std::string_view kCodeFont = "DejaVu Sans Mono";

docx::Fonts body_fonts() { return {std::string(kBodyFont), std::string(kEastAsianFont)}; }
docx::Fonts code_fonts() { return {std::string(kCodeFont), std::string(kEastAsianFont)}; }

// The first name of each entry must equal a name used in body_fonts or code_fonts, because a
// reader looks a missing font up here by the name in the run.
std::vector<docx::FontTableEntry> font_table() {
  return {
      {std::string(kBodyFont), "DejaVu Sans", "swiss", "variable"},
      {std::string(kEastAsianFont), "Noto Sans CJK SC", "swiss", "variable"},
      {std::string(kCodeFont), "SFMono-Regular", "modern", "fixed"},
  };
}

// Replaces the fonts and the shading but leaves the other format fields alone, so bold or
// struck-through code keeps those marks.
docx::Run code_styled(docx::Run run) {
  run.format.fonts = code_fonts();
  run.format.shading = std::string(kShadingFill);
  return run;
}

// Pieces of `text` cut at every "\n", each after the first preceded by a break.
void append_lines(docx::Run& run, std::string_view text) {
  // "a\n\nb" gives text, break, break, text: empty pieces add no text item, yet their breaks
  // remain. An empty string adds nothing.
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) run.items.push_back(docx::RunText{std::string(piece)});
    if (end == std::string_view::npos) break;
    run.items.push_back(docx::RunBreak{});
    start = end + 1;
  }
}

// The comparison is case-sensitive, and relative paths or other schemes do not match. add_inline
// writes such links as plain text without their target.
bool is_external_link(std::string_view destination) {
  return destination.starts_with("https://") || destination.starts_with("http://") ||
         destination.starts_with("mailto:");
}

// Exactly one of `items` and `runs` must be set. Paragraphs pass `items`, which can also hold
// hyperlinks; the inside of a hyperlink passes `runs`, which cannot. The recursion hands on the
// same pair, so output stays in reading order.
void add_inline(std::vector<docx::ParagraphItem>* items, std::vector<docx::Run>* runs, const InlineNode& node,
                InlineStyle style) {
  auto emit = [&](docx::Run run) {
    if (items != nullptr)
      items->push_back(std::move(run));
    else
      runs->push_back(std::move(run));
  };
  auto children = [&](InlineStyle child_style) {
    for (const InlineNode& child : node.children) add_inline(items, runs, child, child_style);
  };
  switch (node.node.kind) {
    case InlineKind::Text: emit(text_run(node.node.value, style)); break;
    // `style` is this call's own copy, so a mark set here reaches the children but not the
    // siblings that follow. Nested marks add up: emphasis inside strong is bold and italic.
    case InlineKind::Strong:
      style.bold = true;
      children(style);
      break;
    case InlineKind::Emphasis:
      style.italic = true;
      children(style);
      break;
    case InlineKind::Strikethrough:
      style.strike = true;
      children(style);
      break;
    case InlineKind::Link:
      // With `items` null the node already sits inside a hyperlink, where a second one cannot be
      // placed, so a nested link contributes just its styled text.
      if (items != nullptr && is_external_link(node.node.value)) {
        docx::Hyperlink link{node.node.value, inline_runs(node.children, style)};
        // Colour and underline are not part of InlineStyle, so they are put on the finished runs,
        // including those of nested code or emphasis.
        for (docx::Run& run : link.runs) {
          run.format.color = std::string(kLinkColor);
          run.format.underline = true;
        }
        items->push_back(std::move(link));
      } else {
        children(style);
      }
      break;
    // An inline image is represented by the text of its children; pictures come from whole blocks
    // in docx_document.
    case InlineKind::Image: children(style); break;
    case InlineKind::InlineCode: {
      InlineStyle code = style;
      code.code = true;
      docx::Run run;
      run.items.push_back(docx::RunText{node.node.value});
      emit(style_run(std::move(run), code));
      break;
    }
    // Kept as a visible line break instead of being folded into a space.
    case InlineKind::SoftBreak: {
      docx::Run run;
      run.items.push_back(docx::RunBreak{});
      emit(style_run(std::move(run), style));
      break;
    }
    case InlineKind::InlineMath:
    case InlineKind::RawExtension: emit(text_run(node.node.value, style)); break;
  }
}

// A non-negative JSON integer property, if any.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& properties, const char* key) {
  auto it = properties.find(key);
  // A fractional number such as 2.0 is not an integer here and counts as missing. find also
  // returns end() when the JSON value is not an object, so no separate type check is needed.
  if (it == properties.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read first, because one above the signed 64-bit range would not survive
  // the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The result lies in 0 to kMaxListLevel, which OrderedRuns relies on for its array index. An
// indent of 9 becomes 6; a missing, negative or fractional one becomes 0.
int list_level(const nlohmann::json& properties) {
  auto indent = non_negative_integer(properties, "indent");
  return indent ? static_cast<int>(std::min<std::uint64_t>(*indent, kMaxListLevel)) : 0;
}

// The number a run of ordered items starts at: its first item's ordinal, as a
// Markdown reader numbers a list ("0." starts at 0), 1 when it has none.
int list_ordinal(const nlohmann::json& properties) {
  auto ordinal = non_negative_integer(properties, "ordinal");
  if (!ordinal) return 1;
  // Capped before the cast, since a larger ordinal would not fit an int.
  return static_cast<int>(std::min<std::uint64_t>(*ordinal, 2'147'483'647));
}

bool is_list_item(BlockKind kind) {
  return kind == BlockKind::OrderedListItem || kind == BlockKind::UnorderedListItem ||
         kind == BlockKind::Todo;
}

// The numbering instance of the run of ordered items open at each level (0:
// none). A run is numbered as a Markdown reader numbers a list: from its first
// item's ordinal, counting up, whatever the later items store. Deeper list
// items do not break it; any other block does, and so does a list item of its
// level or a shallower one that is not ordered.
class OrderedRuns {
 public:
  // Must be called once for every block, in order and before at(). For ordered items at levels 0,
  // 1, 0, 1 the second level-0 item clears level 1, so the last item opens a new run there, while
  // level 0 counts on.
  void see(const Block& block, int level) {
    if (!is_list_item(block.kind)) {
      m_instances.fill(0);
      return;
    }
    for (int deeper = level + 1; deeper <= kMaxListLevel; ++deeper)
      m_instances[static_cast<std::size_t>(deeper)] = 0;
    // An ordered item leaves its own level untouched; that is how it joins the run already open
    // there.
    if (block.kind != BlockKind::OrderedListItem) m_instances[static_cast<std::size_t>(level)] = 0;
  }
  // The run's instance at `level`, 0 when the item opens a new run.
  [[nodiscard]] int& at(int level) { return m_instances[static_cast<std::size_t>(level)]; }

 private:
  std::array<int, kMaxListLevel + 1> m_instances{};
};

// Only a JSON boolean true counts; the string "true" or the number 1 leaves the box unchecked.
bool is_checked(const nlohmann::json& properties) {
  auto it = properties.find("checked");
  return it != properties.end() && it->is_boolean() && it->get<bool>();
}

// Left indent in twips, one step of 360 more than the stored indent: 0 gives 360, 2 gives 1,080
// and -1 gives 0. Unlike list_level, it does not stop at level 6.
int todo_indent(const nlohmann::json& properties) {
  auto it = properties.find("indent");
  if (it == properties.end() || !it->is_number_integer()) return 360;
  // Bounded so that the twips stay an int; real indents are small.
  std::int64_t indent =
      it->is_number_unsigned()
          ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1'000'000))
          : std::clamp<std::int64_t>(it->get<std::int64_t>(), -1'000'000, 1'000'000);
  return static_cast<int>(360 * (indent + 1));
}

// An inline body wins over the plain content even when it is empty, which then gives an empty
// paragraph. Any other body type falls back to block.content, and empty content leaves the
// paragraph without items.
docx::Paragraph built_paragraph(const Block& block, const InlineStyle& style) {
  docx::Paragraph paragraph;
  if (block.body && std::holds_alternative<core::rich_text::InlineContent>(*block.body))
    append_inlines(paragraph, std::get<core::rich_text::InlineContent>(*block.body).inlines, style);
  else if (!block.content.empty())
    paragraph.items.push_back(text_run(block.content, style));
  return paragraph;
}

// `width` and `height` are pixels, while `extent` is the printed size in EMU; the caller computes
// the extent from the pixels.
docx::Paragraph picture_paragraph(std::string png, std::uint32_t width, std::uint32_t height, Extent extent,
                                  docx::Alignment alignment) {
  docx::Paragraph paragraph;
  paragraph.alignment = alignment;
  docx::Run run;
  run.items.push_back(docx::Picture{std::move(png), width, height, extent.cx, extent.cy});
  paragraph.items.push_back(std::move(run));
  return paragraph;
}

// Columns without a stated alignment are set to Left explicitly. Header cells differ from the
// others by bold text and a fill.
docx::TableCell table_cell(const core::rich_text::TableCell& cell, bool header,
                           core::rich_text::TableAlignment alignment) {
  docx::TableCell out;
  using core::rich_text::TableAlignment;
  out.paragraph.alignment = alignment == TableAlignment::Center  ? docx::Alignment::Center
                            : alignment == TableAlignment::Right ? docx::Alignment::Right
                                                                 : docx::Alignment::Left;
  append_inlines(out.paragraph, cell.inlines, InlineStyle{.bold = header});
  if (header) out.shading = std::string(kShadingFill);
  return out;
}

docx::Table table_of(const core::rich_text::TableContent& table) {
  docx::Table out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    docx::TableRow row;
    for (std::size_t i = 0; i < table.rows[r].size(); ++i) {
      // The alignment list may be shorter than a row; cells beyond its end count as None. Row 0 is
      // treated as the header.
      auto alignment =
          i < table.alignments.size() ? table.alignments[i] : core::rich_text::TableAlignment::None;
      row.push_back(table_cell(table.rows[r][i], r == 0, alignment));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

docx::Alignment docx_alignment(ImageAlignment alignment) {
  switch (alignment) {
    case ImageAlignment::Left: return docx::Alignment::Left;
    case ImageAlignment::Right: return docx::Alignment::Right;
    case ImageAlignment::Center: break;
  }
  // Center leaves the switch and lands here.
  return docx::Alignment::Center;
}

// The ids built here, "Title" and "Heading1" to "Heading6", are the ones docx_document puts on
// paragraphs, so both places must change together.
std::vector<docx::ParagraphStyle> heading_styles() {
  std::vector<docx::ParagraphStyle> styles;
  styles.push_back({"Title", "Title", 10, body_fonts(), 40, true, std::string(kHeadingColor), std::nullopt,
                    360, std::nullopt});
  // Sizes are in half-points and spacing in twips: Heading1 is 32, or 16 points. The arrays are
  // indexed by n - 1, and the same n - 1 is the outline level, which counts from 0.
  constexpr int kSizes[] = {32, 28, 26, 24, 22, 22};
  constexpr int kBefore[] = {360, 320, 280, 240, 220, 200};
  constexpr int kAfter[] = {160, 140, 120, 100, 80, 80};
  for (int n = 1; n <= 6; ++n)
    styles.push_back({"Heading" + std::to_string(n), "Heading " + std::to_string(n), n + 8, body_fonts(),
                      kSizes[n - 1], true, std::string(kHeadingColor), kBefore[n - 1], kAfter[n - 1], n - 1});
  return styles;
}

// In decimal text "%3." stands for the current number of the third level, so nested items show
// their own number and not a path such as "1.2.3.". Text starts at 720 twips for level 0 and 2,880
// for level 6, with the marker hanging 360 to its left.
docx::AbstractNumbering list_definition(int id, bool bullet) {
  docx::AbstractNumbering abstract{id, {}};
  for (int level = 0; level <= kMaxListLevel; ++level)
    abstract.levels.push_back({level, 1, bullet ? "bullet" : "decimal",
                               bullet ? "\u2022" : "%" + std::to_string(level + 1) + ".", 720 + 360 * level,
                               360});
  return abstract;
}

}  // namespace

// Fits a diagram to the text area without enlarging it past 96 pixels per inch. For 800 × 400 the
// natural width of 7,620,000 is cut to 6,120,130, and the height follows as 400 × 6,120,130 / 800
// = 3,060,065. Both arguments must be non-zero because both are divisors.
Extent diagram_extent(std::uint32_t width, std::uint32_t height) {
  std::uint64_t w = std::max<std::uint64_t>(
      1, std::min(std::uint64_t{width} * kEmuPerPixel, std::uint64_t{width} * kTextHeightEmu / height));
  w = std::min(w, kTextWidthEmu);
  return {w, std::min(std::uint64_t{height} * w / width, kMaxExtent)};
}

// Takes the smallest of the requested share of the text width, the natural width, and the width at
// which the height fills the page. At 50 percent a 1,000 × 500 image is 3,060,065 wide, but a 200
// pixel one stays at 1,905,000. The lower bound of 1 keeps rounding from giving a zero width.
Extent image_extent(std::uint32_t width, std::uint32_t height, std::uint32_t size_percent) {
  std::uint64_t w = std::max<std::uint64_t>(
      1, std::min({std::uint64_t{size_percent} * kTextWidthEmu / 100, std::uint64_t{width} * kEmuPerPixel,
                   std::uint64_t{width} * kTextHeightEmu / height}));
  return {w, std::min(std::uint64_t{height} * w / width, kMaxExtent)};
}

// Marks are only switched on, so formatting already present in `run` survives a style that lacks
// it.
docx::Run style_run(docx::Run run, const InlineStyle& style) {
  if (style.bold) run.format.bold = true;
  if (style.italic) run.format.italic = true;
  if (style.strike) run.format.strike = true;
  if (style.code) run = code_styled(std::move(run));
  return run;
}

// Line endings are unified before splitting, so "a\r\nb\rc" yields three texts and two breaks. A
// carriage return and its line feed must be consumed together, or each Windows line end would
// count twice.
docx::Run text_run(std::string_view text, const InlineStyle& style) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized += text[i];
    }
  }
  docx::Run run;
  append_lines(run, normalized);
  return style_run(std::move(run), style);
}

// For places that can hold nothing but runs; links in `nodes` lose their target here, unlike in
// append_inlines.
std::vector<docx::Run> inline_runs(const InlineNodes& nodes, const InlineStyle& style) {
  std::vector<docx::Run> runs;
  for (const InlineNode& node : nodes) add_inline(nullptr, &runs, node, style);
  return runs;
}

void append_inlines(docx::Paragraph& paragraph, const InlineNodes& nodes, const InlineStyle& style) {
  for (const InlineNode& node : nodes) add_inline(&paragraph.items, nullptr, node, style);
}

docx::Document docx_document(const core::model::Document& document, const DiagramAssets& diagrams,
                             const DocumentImageAssets& images) {
  docx::Document out;
  out.title = document.title;
  // Page size and margins are in twips. 11,906 - 2 × 1,134 = 9,638 twips of text width, which at
  // 635 EMU per twip is kTextWidthEmu, 6,120,130; the height gives 14,570 twips and 9,251,950.
  // Change these numbers together with both constants and the 9638 in BodyWriter::table.
  out.page = {11'906, 16'838, 1'134, 1'134, 1'134, 1'134, 851, 992, 0};
  docx::Paragraph title;
  title.style = "Title";
  docx::Run title_run;
  title_run.items.push_back(docx::RunText{document.title});
  title.items.push_back(std::move(title_run));
  out.body.push_back(std::move(title));
  out.default_fonts = body_fonts();
  out.default_size = 22;
  out.font_table = font_table();
  out.styles = heading_styles();
  out.abstract_numberings = {list_definition(1, true), list_definition(2, false)};
  // Instance 1 numbers the bullets and is shared by every unordered item. Ids 1 and 2 are taken,
  // so ordered runs get theirs from 3 upwards.
  out.numbering_instances = {{1, 1, {}}, {2, 2, {}}};

  int next_instance = 3;
  OrderedRuns runs;
  for (const Block& block : document.blocks) {
    // Has to come before the branches that continue, so that a picture or table between two
    // ordered items also ends the run.
    runs.see(block, list_level(block.properties.value()));
    if (auto diagram = diagrams.find(block.id); diagram != diagrams.end()) {
      const ValidatedDiagramAsset& asset = diagram->second;
      out.body.push_back(picture_paragraph(asset.bytes, asset.width, asset.height,
                                           diagram_extent(asset.width, asset.height),
                                           docx::Alignment::Center));
      continue;
    }
    // An image asset without docx_png falls through, and the block is written by its body or kind
    // instead.
    if (auto image = images.find(block.id); image != images.end() && image->second.docx_png) {
      const ValidatedDocumentImageAsset& asset = image->second;
      out.body.push_back(picture_paragraph(*asset.docx_png, asset.width, asset.height,
                                           image_extent(asset.width, asset.height, asset.size_percent),
                                           docx_alignment(asset.alignment)));
      continue;
    }
    if (block.body && std::holds_alternative<core::rich_text::TableContent>(*block.body)) {
      out.body.push_back(table_of(std::get<core::rich_text::TableContent>(*block.body)));
      continue;
    }
    const nlohmann::json& properties = block.properties.value();
    switch (block.kind) {
      case BlockKind::Heading1:
      case BlockKind::Heading2:
      case BlockKind::Heading3:
      case BlockKind::Heading4:
      case BlockKind::Heading5:
      case BlockKind::Heading6: {
        docx::Paragraph paragraph = built_paragraph(block, {});
        // Relies on Heading1 to Heading6 being consecutive in BlockKind.
        int level = static_cast<int>(block.kind) - static_cast<int>(BlockKind::Heading1) + 1;
        paragraph.style = "Heading" + std::to_string(level);
        paragraph.keep_next = true;
        out.body.push_back(std::move(paragraph));
        break;
      }
      case BlockKind::UnorderedListItem: {
        docx::Paragraph paragraph = built_paragraph(block, {});
        paragraph.numbering = docx::Numbering{1, list_level(properties)};
        out.body.push_back(std::move(paragraph));
        break;
      }
      case BlockKind::OrderedListItem: {
        // The first item of a run gets a numbering instance starting at its
        // ordinal; the run's later items share it, so they count on from there.
        int level = list_level(properties);
        // A reference into `runs`: storing the new id here is what lets later items of the run
        // find it. Items with ordinals 3, 1, 1 are shown as 3, 4, 5.
        int& instance = runs.at(level);
        if (instance == 0) {
          instance = next_instance++;
          out.numbering_instances.push_back({instance, 2, {{level, list_ordinal(properties)}}});
        }
        docx::Paragraph paragraph = built_paragraph(block, {});
        paragraph.numbering = docx::Numbering{instance, level};
        out.body.push_back(std::move(paragraph));
        break;
      }
      case BlockKind::Todo: {
        bool checked = is_checked(properties);
        docx::Paragraph paragraph;
        docx::Run box;
        box.items.push_back(docx::RunText{checked ? "\u2612 " : "\u2610 "});
        paragraph.items.push_back(std::move(box));
        // The strike is applied to the text alone; the box was added as a separate run and stays
        // unstruck.
        docx::Paragraph text = built_paragraph(block, InlineStyle{.strike = checked});
        for (docx::ParagraphItem& item : text.items) paragraph.items.push_back(std::move(item));
        paragraph.left_indent = todo_indent(properties);
        out.body.push_back(std::move(paragraph));
        break;
      }
      case BlockKind::Quote: {
        docx::Paragraph paragraph = built_paragraph(block, {});
        docx::RunFormat mark;
        mark.italic = true;
        mark.color = std::string(kQuoteColor);
        paragraph.mark = std::move(mark);
        paragraph.left_indent = 540;
        out.body.push_back(std::move(paragraph));
        break;
      }
      case BlockKind::CodeBlock: {
        // A pointer avoids copying the code, which may be long. The code body is preferred over
        // the plain content.
        const std::string* text = &block.content;
        if (block.body && std::holds_alternative<core::rich_text::CodeContent>(*block.body))
          text = &std::get<core::rich_text::CodeContent>(*block.body).text;
        docx::Run run;
        // Lines are joined by breaks inside one paragraph, which keeps the block a single body
        // element.
        append_lines(run, *text);
        docx::Paragraph paragraph;
        paragraph.items.push_back(code_styled(std::move(run)));
        out.body.push_back(std::move(paragraph));
        break;
      }
      case BlockKind::ThematicBreak: {
        docx::Run run;
        std::string rule;
        for (int i = 0; i < 24; ++i) rule += "\u2500";
        run.items.push_back(docx::RunText{std::move(rule)});
        run.format.color = std::string(kRuleColor);
        docx::Paragraph paragraph;
        paragraph.items.push_back(std::move(run));
        out.body.push_back(std::move(paragraph));
        break;
      }
      // Table and Image blocks reach this point when they had no table body or no usable picture;
      // they are written as text.
      case BlockKind::Paragraph:
      case BlockKind::Table:
      case BlockKind::Image:
      case BlockKind::FileReference: out.body.push_back(built_paragraph(block, {})); break;
    }
  }
  return out;
}

CommandResult<void> write_docx(const core::model::Document& document, const std::filesystem::path& path,
                               const DiagramAssets& diagrams, const DocumentImageAssets& images) {
  auto failed = [] {
    return std::unexpected(CommandError::make("EXPORT_WRITE_FAILED", "Word 文件写入失败。"));
  };
  // O_EXCL makes the call fail if the path exists, so an existing file is not overwritten. The
  // file is created before the package is built, so a packaging failure leaves an empty one
  // behind.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return failed();
  auto bytes = docx::package_bytes(docx_document(document, diagrams, images));
  if (!bytes) return failed();
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    ssize_t put = ::write(fd.get(), rest.data(), rest.size());
    // A signal may interrupt the call before anything is written, which is no error. A partial
    // write just advances `rest`; a result of 0 is treated as failure, since retrying it could
    // loop forever.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return failed();
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  // Some file systems report delayed write errors at close, so its result counts. release() gives
  // up ownership first, otherwise the destructor would close the descriptor a second time.
  if (::close(fd.release()) != 0) return failed();
  // fsync works on the file and not on the descriptor that wrote it, so a fresh descriptor can
  // flush the data.
  core::UniqueFd again(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!again || ::fsync(again.get()) != 0) return failed();
  return {};
}

}  // namespace orvo::desktop::document_export
