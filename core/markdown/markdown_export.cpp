#include "core/markdown/markdown_export.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/markdown/markdown_import.h"
#include "core/rich_text/markdown_lines.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {
namespace {

using model::Block;
using model::BlockKind;
using rich_text::InlineKind;
using rich_text::InlineNode;
using rich_text::InlineNodes;
using rich_text::TableAlignment;
using rich_text::TableRow;

// Where the inline Markdown stands: a paragraph may run over several lines;
// a heading, list item or quote must stay on its one line, and so must a
// table cell (which is also trimmed when read back).
enum class LineMode { Flow, SingleLine, Cell };

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_char_reference(std::string& out, char32_t code_point) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(code_point));
  out += ';';
}

// "&" that could start an entity or character reference.
bool starts_reference(std::string_view text, std::size_t amp) {
  return amp + 1 < text.size() && (text[amp + 1] == '#' || is_ascii_letter(text[amp + 1]));
}

// Appends a run of literal text so that the inline parser reads it back as the
// same characters. Syntax characters get a backslash; line breaks, and
// whitespace at the edges of a line (which Markdown strips and the import
// reads as blank), become character references. At the start of a line the
// first punctuation character, and the "." or ")" after leading digits, are
// escaped too, so that no block marker, fence, table delimiter or thematic
// break can arise.
void append_text(std::string& out, std::string_view text, bool line_start, bool line_end) {
  std::size_t digits_end = 0;
  while (line_start && digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9')
    ++digits_end;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(text, pos);
    if (!decoded) {
      out += text[pos++];
      continue;
    }
    const char32_t cp = decoded->code_point;
    const bool first = pos == 0;
    const bool last = pos + decoded->length == text.size();
    const bool at_edge = (first && line_start) || (last && line_end);
    if (cp == '\n' || cp == '\r' || (at_edge && text::is_unicode_whitespace(cp))) {
      append_char_reference(out, cp);
      pos += decoded->length;
      continue;
    }
    if (cp >= 0x80) {
      out.append(text.substr(pos, decoded->length));
      pos += decoded->length;
      continue;
    }
    const char c = static_cast<char>(cp);
    bool escape = false;
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '~':
      case '[':
      case ']':
      case '<': escape = true; break;
      case '_':
        escape = !(pos > 0 && is_ascii_alnum(text[pos - 1]) && pos + 1 < text.size() &&
                   is_ascii_alnum(text[pos + 1]));
        break;
      case '&': escape = starts_reference(text, pos); break;
      default: break;
    }
    if (first && line_start && is_ascii_punctuation(c)) escape = true;
    if (line_start && pos > 0 && pos == digits_end && (c == '.' || c == ')')) escape = true;
    if (escape) out += '\\';
    out += c;
    ++pos;
  }
}

// Merges neighbouring text runs and drops empty ones and the children of
// leaves: the plain text stays the same, and line starts are seen whole.
InlineNodes normalized(const InlineNodes& nodes) {
  InlineNodes result;
  for (const InlineNode& node : nodes) {
    if (node.node.kind == InlineKind::Text) {
      if (node.node.value.empty()) continue;
      if (!result.empty() && result.back().node.kind == InlineKind::Text) {
        result.back().node.value += node.node.value;
        continue;
      }
      result.push_back(InlineNode{node.node, node.source_range, {}});
      continue;
    }
    InlineNode copy{node.node, node.source_range, {}};
    if (node.node.is_container()) copy.children = normalized(node.children);
    result.push_back(std::move(copy));
  }
  return result;
}

// A link destination: bare when it holds nothing that ends or confuses one,
// otherwise between angle brackets.
void append_destination(std::string& out, std::string_view destination) {
  const bool angle = destination.find_first_of(" ()<>") != std::string_view::npos ||
                     std::any_of(destination.begin(), destination.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (angle) out += '<';
  for (std::size_t pos = 0; pos < destination.size(); ++pos) {
    const char c = destination[pos];
    if (c == '\n' || c == '\r') {
      append_char_reference(out, static_cast<unsigned char>(c));
      continue;
    }
    if (c == '\\' || c == '<' || c == '>' || (c == '&' && starts_reference(destination, pos))) out += '\\';
    out += c;
  }
  if (angle) out += '>';
}

void append_title(std::string& out, std::string_view title) {
  out += " \"";
  for (std::size_t pos = 0; pos < title.size(); ++pos) {
    const char c = title[pos];
    if (c == '\n' || c == '\r') {
      append_char_reference(out, static_cast<unsigned char>(c));
      continue;
    }
    if (c == '"' || c == '\\' || (c == '&' && starts_reference(title, pos))) out += '\\';
    out += c;
  }
  out += '"';
}

class InlineWriter {
 public:
  explicit InlineWriter(LineMode mode) : m_mode(mode) {}

  std::string write(const InlineNodes& nodes) {
    write_list(normalized(nodes), true);
    return std::move(m_out);
  }

  // Plain text as one escaped run: line breaks as character references.
  std::string write_plain(std::string_view plain) {
    append_text(m_out, plain, true, true);
    return std::move(m_out);
  }

 private:
  void write_list(const InlineNodes& nodes, bool ends_line) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      const bool last = j + 1 == nodes.size();
      const bool before_break = !last && nodes[j + 1].node.kind == InlineKind::SoftBreak;
      write_node(nodes[j], (last && ends_line) || before_break, last ? nullptr : &nodes[j + 1]);
    }
  }

  void text(std::string_view value, bool line_end) {
    append_text(m_out, value, m_line_start, line_end);
    if (!value.empty()) m_line_start = false;
  }

  void literal(std::string_view markup) {
    m_out += markup;
    if (!markup.empty()) m_line_start = false;
  }

  void write_node(const InlineNode& node, bool line_end, const InlineNode* next) {
    const rich_text::InlineNodeKind& k = node.node;
    switch (k.kind) {
      case InlineKind::Text: text(k.value, line_end); break;
      case InlineKind::RawExtension: literal(k.value); break;
      case InlineKind::InlineMath:
        literal("$");
        m_out += k.value;
        m_out += '$';
        break;
      case InlineKind::SoftBreak:
        // A real line break only where the next line has something on it.
        if (m_mode == LineMode::Flow && !m_line_start && next != nullptr &&
            next->node.kind != InlineKind::SoftBreak) {
          m_out += '\n';
          m_line_start = true;
        } else {
          literal("&#10;");
        }
        break;
      case InlineKind::InlineCode: code(k.value, line_end); break;
      case InlineKind::Strong: container("**", node.children, "**"); break;
      case InlineKind::Emphasis: container("*", node.children, "*"); break;
      case InlineKind::Strikethrough: container("~~", node.children, "~~"); break;
      case InlineKind::Image:
      case InlineKind::Link:
        container(k.kind == InlineKind::Image ? "![" : "[", node.children, "](");
        append_destination(m_out, k.value);
        if (!k.title.empty()) append_title(m_out, k.title);
        m_out += ')';
        break;
    }
  }

  void container(std::string_view open, const InlineNodes& children, std::string_view close) {
    literal(open);
    write_list(children, false);
    m_out += close;
  }

  // A code span whose fence is longer or shorter than every backtick run in
  // the code; code that no span can hold is written as text.
  void code(std::string_view value, bool line_end) {
    if (value.empty()) return;
    std::vector<bool> used(value.size() + 2, false);
    for (std::size_t pos = 0; pos < value.size();) {
      if (value[pos] != '`') {
        ++pos;
        continue;
      }
      const std::size_t run_end = std::min(value.find_first_not_of('`', pos), value.size());
      used[run_end - pos] = true;
      pos = run_end;
    }
    std::size_t fence = 1;
    while (used[fence]) ++fence;
    if (value.find_first_of("\r\n") != std::string_view::npos || (m_line_start && fence >= 3)) {
      text(value, line_end);
      return;
    }
    const bool all_spaces = value.find_first_not_of(' ') == std::string_view::npos;
    const bool pad = value.front() == '`' || value.back() == '`' ||
                     (value.front() == ' ' && value.back() == ' ' && !all_spaces);
    const std::string delimiter(fence, '`');
    literal(delimiter);
    if (pad) m_out += ' ';
    m_out += value;
    if (pad) m_out += ' ';
    m_out += delimiter;
  }

  LineMode m_mode;
  std::string m_out;
  bool m_line_start = true;
};

bool property_true(const Block& block, const char* key) {
  const auto& object = block.properties.value();
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A non-negative JSON integer, or nullopt.
std::optional<std::uint64_t> property_count(const Block& block, const char* key) {
  const auto& object = block.properties.value();
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string prefix_of(const Block& block) {
  switch (block.kind) {
    case BlockKind::Heading1:
    case BlockKind::Heading2:
    case BlockKind::Heading3:
    case BlockKind::Heading4:
    case BlockKind::Heading5:
    case BlockKind::Heading6:
      return std::string(
                 static_cast<std::size_t>(block.kind) - static_cast<std::size_t>(BlockKind::Heading1) + 1,
                 '#') +
             " ";
    case BlockKind::UnorderedListItem:
    case BlockKind::OrderedListItem:
    case BlockKind::Todo: {
      std::string prefix(2 * property_count(block, "indent").value_or(0), ' ');
      if (block.kind == BlockKind::UnorderedListItem) return prefix + "- ";
      if (block.kind == BlockKind::Todo)
        return prefix + (property_true(block, "checked") ? "- [x] " : "- [ ] ");
      return prefix + std::to_string(property_count(block, "ordinal").value_or(1)) + ". ";
    }
    case BlockKind::Quote: return "> ";
    default: return "";
  }
}

// Kinds the import makes from one line or a paragraph.
bool is_text_kind(BlockKind kind) {
  return kind == BlockKind::Paragraph || (kind >= BlockKind::Heading1 && kind <= BlockKind::Quote);
}

bool reads_back_as(const std::string& markdown, BlockKind kind, const std::string& content) {
  const DomainResult<model::Blocks> blocks = parse_markdown(markdown);
  return blocks && blocks->size() == 1 && blocks->front().kind == kind && blocks->front().content == content;
}

std::string table_text(const std::vector<TableAlignment>& alignments, const std::vector<TableRow>& rows,
                       bool plain_cells) {
  const auto cell_text = [plain_cells](const rich_text::TableCell& cell) {
    InlineWriter writer(LineMode::Cell);
    const std::string markdown = plain_cells ? writer.write_plain(rich_text::inline_plain_text(cell.inlines))
                                             : writer.write(cell.inlines);
    std::string escaped;
    for (const char c : markdown) {
      if (c == '|') escaped += '\\';
      escaped += c;
    }
    return escaped;
  };
  const auto row_text = [&](const TableRow& row, std::size_t width) {
    std::string line = "| ";
    for (std::size_t j = 0; j < width; ++j) {
      if (j > 0) line += " | ";
      if (j < row.size()) line += cell_text(row[j]);
    }
    return line + " |\n";
  };
  std::string out =
      rows.empty() ? row_text({}, alignments.size()) : row_text(rows.front(), rows.front().size());
  out += "| ";
  for (std::size_t j = 0; j < alignments.size(); ++j) {
    if (j > 0) out += " | ";
    static constexpr std::string_view kMarkers[] = {"---", ":---", ":---:", "---:"};
    out += kMarkers[static_cast<std::size_t>(alignments[j])];
  }
  out += " |\n";
  for (std::size_t r = 1; r < rows.size(); ++r) out += row_text(rows[r], rows[r].size());
  return out;
}

std::string quote_lines(const std::string& text) {
  std::string out;
  for (const std::string_view line : rich_text::split_markdown_lines(text)) {
    out += "> ";
    out += rich_text::line_content(line);
    out += '\n';
  }
  return out;
}

std::string table_block(const Block& block, const rich_text::TableContent& table) {
  const bool quoted = property_true(block, "quoted");
  std::string text = table_text(table.alignments, table.rows, false);
  if (quoted) text = quote_lines(text);
  if (reads_back_as(text, BlockKind::Table, block.content)) return text;
  text = table_text(table.alignments, table.rows, true);
  return quoted ? quote_lines(text) : text;
}

// A fence longer than every backtick run that begins a line of the code, so
// that no code line can close it.
std::string code_block(const rich_text::CodeContent& code) {
  std::size_t fence = 3;
  for (const std::string_view line : rich_text::split_markdown_lines(code.text)) {
    const std::size_t run = std::min(line.find_first_not_of('`'), line.size());
    fence = std::max(fence, run + 1);
  }
  const std::string delimiter(fence, '`');
  std::string out = delimiter;
  if (code.language.starts_with('`')) out += ' ';
  out += code.language;
  out += '\n';
  // Empty code gets no line at all: an empty line would be code to any other
  // reader of the text.
  if (!code.text.empty()) {
    out += code.text;
    out += '\n';
  }
  out += delimiter;
  out += '\n';
  return out;
}

// A heading's text must not end in what other Markdown readers take for a
// closing sequence of hashes (a run of "#" after a space or on its own).
void escape_closing_hashes(std::string& body) {
  const std::size_t run = body.size() - std::min(body.find_last_not_of('#') + 1, body.size());
  if (run == 0) return;
  const std::size_t start = body.size() - run;
  if (start > 0 && body[start - 1] != ' ' && body[start - 1] != '\t') return;
  std::string escaped;
  for (std::size_t k = 0; k < run; ++k) escaped += "\\#";
  body.replace(start, run, escaped);
}

std::string text_block(const Block& block) {
  const LineMode mode =
      block.kind == BlockKind::Paragraph || !is_text_kind(block.kind) ? LineMode::Flow : LineMode::SingleLine;
  std::string body;
  if (block.body && std::holds_alternative<rich_text::InlineContent>(*block.body)) {
    body = InlineWriter(mode).write(std::get<rich_text::InlineContent>(*block.body).inlines);
  } else if (block.markdown_source) {
    body = *block.markdown_source;
  } else {
    body = InlineWriter(mode).write_plain(block.content);
  }
  if (block.kind >= BlockKind::Heading1 && block.kind <= BlockKind::Heading6) escape_closing_hashes(body);
  const std::string prefix = prefix_of(block);
  std::string out = prefix + body + "\n";
  if (!is_text_kind(block.kind) || reads_back_as(out, block.kind, block.content)) return out;
  // The structure does not read back as written (a body that the inline
  // parser could not have made): keep the text and drop the formatting.
  return prefix + InlineWriter(mode).write_plain(block.content) + "\n";
}

}  // namespace

std::string serialize_markdown(const model::Blocks& blocks, bool reuse_original) {
  return serialize_markdown_with_policy(blocks, !reuse_original);
}

std::string serialize_markdown_with_policy(const model::Blocks& blocks, bool regenerate) {
  std::string out;
  for (const Block& block : blocks) {
    if (!regenerate && block.original_markdown) {
      out += *block.original_markdown;
      continue;
    }
    out += serialize_block(block);
    if (out.empty() || !out.ends_with('\n')) out += '\n';
    if (!out.ends_with("\n\n")) out += '\n';
  }
  return out;
}

std::string serialize_block(const Block& block) {
  if (block.body) {
    if (const auto* table = std::get_if<rich_text::TableContent>(&*block.body))
      return table_block(block, *table);
    if (const auto* code = std::get_if<rich_text::CodeContent>(&*block.body)) return code_block(*code);
  }
  if (block.kind == BlockKind::ThematicBreak) return "---\n";
  return text_block(block);
}

std::string serialize_table(const std::vector<TableAlignment>& alignments,
                            const std::vector<TableRow>& rows) {
  return table_text(alignments, rows, false);
}

}  // namespace orvo::core::markdown
