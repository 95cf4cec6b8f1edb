#pragma once
// The DOCX package writer: a WordprocessingML document model just large
// enough for exported documents (page set-up, default fonts, the font table,
// paragraph styles, list numbering, paragraphs of runs and external
// hyperlinks, inline PNG pictures, tables) and its serialisation into an Office Open XML
// package (a ZIP container of XML parts and media), built on libzip and
// pugixml. Every text written is first made XML-safe: characters XML 1.0
// forbids are left out and bytes that are not UTF-8 become U+FFFD, so no
// title or block text can yield a file that readers refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvo::desktop::document_export::docx {

struct Fonts {
  std::string ascii;
  std::string east_asian;
};

// One entry of the package's font table: what a reader that lacks the font
// may use instead. `alt_names` is the comma-separated list of the font's other
// names; `family` ("swiss", "modern", …) and `pitch` ("variable", "fixed")
// let a reader choose a font of the same kind when none of the names exists.
struct FontTableEntry {
  std::string name;
  std::string alt_names;
  std::string family;
  std::string pitch;
};

struct RunFormat {
  std::optional<Fonts> fonts;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  std::optional<std::string> color;    // six hex digits
  bool underline = false;              // single
  std::optional<std::string> shading;  // clear shading, colour auto, this fill
};

struct Picture {
  std::string png;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint64_t cx = 0;  // EMU
  std::uint64_t cy = 0;
};

// A run's content, in order: text pieces, text-wrapping breaks, a picture.
struct RunText {
  std::string text;
};
struct RunBreak {};
using RunItem = std::variant<RunText, RunBreak, Picture>;

struct Run {
  std::vector<RunItem> items;
  RunFormat format;
};

struct Hyperlink {
  std::string target;  // external URL
  std::vector<Run> runs;
};

using ParagraphItem = std::variant<Run, Hyperlink>;

enum class Alignment : std::uint8_t { Default, Left, Center, Right };

struct Numbering {
  int id = 0;
  int level = 0;
};

struct Paragraph {
  std::optional<std::string> style;
  Alignment alignment = Alignment::Default;
  std::optional<Numbering> numbering;
  std::optional<int> left_indent;  // twips
  bool keep_next = false;
  std::optional<RunFormat> mark;  // the paragraph mark's run properties
  std::vector<ParagraphItem> items;
};

struct TableCell {
  Paragraph paragraph;
  std::optional<std::string> shading;  // fill
};
using TableRow = std::vector<TableCell>;
struct Table {
  std::vector<TableRow> rows;
};

using BodyElement = std::variant<Paragraph, Table>;

struct ParagraphStyle {
  std::string id;
  std::string name;
  int ui_priority = 0;
  Fonts fonts;
  int size = 0;  // half-points
  bool bold = false;
  std::string color;
  std::optional<int> spacing_before;
  std::optional<int> spacing_after;
  std::optional<int> outline_level;
};

struct NumberingLevel {
  int level = 0;
  int start = 1;
  std::string format;  // "bullet", "decimal"
  std::string text;
  int left = 0;
  int hanging = 0;
};
struct AbstractNumbering {
  int id = 0;
  std::vector<NumberingLevel> levels;
};
struct LevelOverride {
  int level = 0;
  int start = 1;
};
struct NumberingInstance {
  int id = 0;
  int abstract_id = 0;
  std::vector<LevelOverride> overrides;
};

struct PageSetup {
  int width = 0, height = 0;  // twips
  int top = 0, right = 0, bottom = 0, left = 0, header = 0, footer = 0, gutter = 0;
};

struct Document {
  std::string title;  // the package's core properties
  PageSetup page;
  Fonts default_fonts;
  int default_size = 0;
  std::vector<FontTableEntry> font_table;
  std::vector<ParagraphStyle> styles;
  std::vector<AbstractNumbering> abstract_numberings;
  std::vector<NumberingInstance> numbering_instances;
  std::vector<BodyElement> body;
};

// The text with every character XML 1.0 forbids left out (C0 controls but
// tab, line feed and carriage return; U+FFFE, U+FFFF) and every byte that is
// not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string xml_safe(std::string_view text);

// The whole package as bytes; nullopt when the container could not be built.
[[nodiscard]] std::optional<std::string> package_bytes(const Document& document);

}  // namespace orvo::desktop::document_export::docx
