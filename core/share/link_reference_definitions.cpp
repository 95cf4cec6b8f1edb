/*
 * Recovers link reference definitions from the source ranges that a parsed CommonMark tree leaves
 * between its top-level nodes, or ahead of the first inline of a paragraph or heading. Each such
 * gap is cut into lines and paragraphs, and a paragraph is read as definitions standing back to
 * back. The matching helpers return how many bytes they took, or 0 or nullopt for no match. Lines
 * point to their definition by index, and a gap that cannot be read to its end is still returned,
 * marked incomplete. Further functions write a definition on one line and collect the normalized
 * labels in a text.
 */
#include "core/share/link_reference_definitions.h"

#include <algorithm>
#include <optional>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/unicode_tables.h"

namespace orvo::core::share {
namespace {

// Limits every CommonMark reader shares.
constexpr std::size_t kMaxLabelBytes = 999;
constexpr int kMaxDestinationParens = 32;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_label_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// `p` must be inside `s`. Callers step over both bytes, so an escaped bracket or quote closes
// nothing; a backslash before a letter is an ordinary character.
bool escapes_at(std::string_view s, std::size_t p) {
  return s[p] == '\\' && p + 1 < s.size() && is_ascii_punctuation(s[p + 1]);
}

// A label "[...]" at `pos`: its length, 0 when there is none.
std::size_t label_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size() || s[pos] != '[') return 0;
  bool has_content = false;
  // p - pos - 1 is the number of label bytes before p, so a closing bracket right after 999 bytes
  // is still found. The returned length includes both brackets: "[a]" gives 3, and "[ ]" gives 0
  // for lack of content.
  for (std::size_t p = pos + 1; p < s.size() && p - pos - 1 <= kMaxLabelBytes; ++p) {
    if (escapes_at(s, p)) {
      has_content = true;
      ++p;
      continue;
    }
    if (s[p] == '[') return 0;
    if (s[p] == ']') return has_content && p - pos - 1 <= kMaxLabelBytes ? p + 1 - pos : 0;
    if (!is_label_space(s[p])) has_content = true;
  }
  return 0;
}

// Spaces and tabs with at most one line feed among them.
std::size_t spacing_length(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  while (p < s.size() && is_space_or_tab(s[p])) ++p;
  if (p < s.size() && s[p] == '\n') {
    ++p;
    while (p < s.size() && is_space_or_tab(s[p])) ++p;
  }
  // Zero is a valid result, as in "[a]:/u", where nothing separates the colon from the
  // destination.
  return p - pos;
}

struct Destination {
  std::size_t length = 0;
  std::string_view raw;  // without angle brackets
};

// A destination at `pos`: in angle brackets, or bare with balanced
// parentheses up to white space or a control character.
std::optional<Destination> destination_at(std::string_view s, std::size_t pos) {
  // After an opening '<' there is no falling back to the bare form. "<a b>" gives length 5 and raw
  // "a b"; "<>" is a valid empty destination, while a bare one needs at least one byte.
  if (pos < s.size() && s[pos] == '<') {
    for (std::size_t p = pos + 1; p < s.size(); ++p) {
      if (escapes_at(s, p)) {
        ++p;
        continue;
      }
      if (s[p] == '>') return Destination{p + 1 - pos, s.substr(pos + 1, p - pos - 1)};
      if (s[p] == '<' || s[p] == '\n' || s[p] == '\r') return std::nullopt;
    }
    return std::nullopt;
  }
  std::size_t p = pos;
  int depth = 0;
  for (; p < s.size(); ++p) {
    const char c = s[p];
    if (escapes_at(s, p)) {
      ++p;
      continue;
    }
    if (c == '(') {
      if (++depth > kMaxDestinationParens) return std::nullopt;
    } else if (c == ')') {
      // An unmatched ')' ends the destination: "a(b)c)" gives length 5. The caller then finds the
      // leftover ')' and refuses the definition.
      if (depth == 0) break;
      --depth;
    } else if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      // The unsigned cast above keeps UTF-8 bytes from 0x80 up from comparing as negative and
      // ending the destination.
      break;
    }
  }
  if (depth != 0 || p == pos) return std::nullopt;
  return Destination{p - pos, s.substr(pos, p - pos)};
}

// A title in quotation marks, apostrophes or parentheses at `pos`: its
// length, 0 when there is none.
std::size_t title_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const char open = s[pos];
  const char close = open == '(' ? ')' : open;
  if (open != '"' && open != '\'' && open != '(') return 0;
  for (std::size_t p = pos + 1; p < s.size(); ++p) {
    if (escapes_at(s, p)) {
      ++p;
      continue;
    }
    if (s[p] == close) return p + 1 - pos;
    // A title in parentheses cannot hold another unescaped '('.
    if (open == '(' && s[p] == '(') return 0;
  }
  return 0;
}

// Where the line from `pos` ends (after its line feed) when nothing but
// spaces and tabs is left on it.
std::optional<std::size_t> blank_rest_of_line(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_space_or_tab(s[pos])) ++pos;
  // The end of the text counts as the end of a line, so a last definition needs no line feed.
  if (pos >= s.size()) return pos;
  if (s[pos] == '\n') return pos + 1;
  return std::nullopt;
}

// One definition at `pos` of a paragraph's text (its lines joined by line
// feeds, without indentation): the bytes it takes, through its line feed,
// or 0 when there is none there.
std::size_t definition_at(std::string_view s, std::size_t pos, LinkReferenceDefinition& out) {
  const std::size_t label = label_length(s, pos);
  if (label == 0 || pos + label >= s.size() || s[pos + label] != ':') return 0;
  std::size_t p = pos + label + 1;
  p += spacing_length(s, p);
  const std::optional<Destination> destination = destination_at(s, p);
  if (!destination) return 0;
  const std::size_t after_destination = p + destination->length;
  std::optional<std::size_t> end;
  std::string_view title_source;
  // A title must be set apart from the destination, so without spacing none is looked for.
  if (const std::size_t spacing = spacing_length(s, after_destination); spacing > 0) {
    if (const std::size_t title = title_length(s, after_destination + spacing); title > 0) {
      end = blank_rest_of_line(s, after_destination + spacing + title);
      if (end) title_source = s.substr(after_destination + spacing, title);
    }
  }
  // A title followed by other text is dropped, but the definition stands if its destination ends
  // the line. With "[a]: /u", then "\"t\" x" on the next line, only the first line is taken; with
  // all of it on one line the result is 0.
  if (!end) end = blank_rest_of_line(s, after_destination);
  if (!end) return 0;
  out.label = normalized_link_label(s.substr(pos + 1, label - 2));
  if (out.label.empty()) return 0;
  out.label_source = std::string(s.substr(pos + 1, label - 2));
  // The source form keeps the angle brackets, for writing the definition back; `destination` comes
  // from the raw text without them.
  out.destination_source = std::string(s.substr(p, destination->length));
  out.title_source = std::string(title_source);
  out.destination = markdown::resolve_escapes(destination->raw);
  std::string_view source = s.substr(pos, *end - pos);
  if (source.ends_with('\n')) source.remove_suffix(1);
  out.source = std::string(source);
  // The count includes the line feed that `source` leaves out, so the next definition starts at
  // the beginning of a line.
  return *end - pos;
}

// Reads the definitions of the lines [first, last) of a gap, one paragraph.
void read_paragraph(DefinitionGap& gap, std::size_t first, std::size_t last) {
  std::string text;
  std::vector<std::size_t> line_starts;
  for (std::size_t k = first; k < last; ++k) {
    if (k > first) text += '\n';
    line_starts.push_back(text.size());
    text += gap.lines[k];
  }
  // The first line start beyond the offset is one line too far, hence the - 1. With starts 0, 10
  // and 15, offset 12 finds index 2 and so gives line first + 1.
  const auto line_of = [&](std::size_t offset) {
    return first +
           static_cast<std::size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), offset) -
                                    line_starts.begin()) -
           1;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    LinkReferenceDefinition definition;
    const std::size_t taken = definition_at(text, pos, definition);
    // Definitions can only open a paragraph, so reading stops at the first text that is not one.
    // Those found before it stay, and the remaining lines keep kNoDefinition.
    if (taken == 0) {
      gap.complete = false;
      return;
    }
    // The last byte taken is often a line feed, which belongs to the line it ends, so the
    // following line is not claimed. The owner index is the size before the push below.
    for (std::size_t k = line_of(pos); k <= line_of(pos + taken - 1); ++k)
      gap.owners[k] = gap.definitions.size();
    gap.definitions.push_back(std::move(definition));
    pos += taken;
  }
}

void add_gap(std::vector<DefinitionGap>& gaps, std::string_view markdown, std::size_t start,
             std::size_t end) {
  if (end <= start) return;
  const std::string_view text = markdown.substr(start, end - start);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  DefinitionGap gap;
  gap.start = start;
  gap.end = end;
  // `<=` lets text ending in a line feed yield a final empty line: "a\n" gives "a" and "".
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(at, line_end - at);
    while (!line.empty() && is_space_or_tab(line.front())) line.remove_prefix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    gap.lines.emplace_back(line);
    at = line_end + 1;
  }
  // Must be sized before read_paragraph, which writes owners by line index.
  gap.owners.assign(gap.lines.size(), kNoDefinition);
  // Paragraphs are runs of lines that are not blank.
  for (std::size_t k = 0; k < gap.lines.size();) {
    if (gap.lines[k].find_first_not_of(" \t") == std::string::npos) {
      ++k;
      continue;
    }
    std::size_t last = k;
    while (last < gap.lines.size() && gap.lines[last].find_first_not_of(" \t") != std::string::npos) ++last;
    read_paragraph(gap, k, last);
    k = last;
  }
  gaps.push_back(std::move(gap));
}

}  // namespace

std::vector<DefinitionGap> top_level_definition_gaps(std::string_view markdown,
                                                     const markdown::CommonMarkTree& tree) {
  std::vector<DefinitionGap> gaps;
  std::size_t pos = 0;
  for (markdown::NodeId child = tree.first_child(tree.root()); child != markdown::kNoNode;
       child = tree.next_sibling(child)) {
    const markdown::ByteRange range = tree.range(child);
    add_gap(gaps, markdown, pos, std::min(range.start, markdown.size()));
    // Taking the maximum keeps the position from moving back, so text already passed is not
    // reported as a gap again.
    pos = std::max(pos, std::min(range.end, markdown.size()));
    // Definitions followed by a setext underline stay inside the paragraph
    // or heading they began, before its first inline.
    const markdown::NodeKind kind = tree.kind(child);
    const markdown::NodeId first = tree.first_child(child);
    if ((kind != markdown::NodeKind::Paragraph && kind != markdown::NodeKind::Heading) ||
        first == markdown::kNoNode)
      continue;
    const std::size_t start = std::min(range.start, markdown.size());
    const std::size_t end = std::min(tree.range(first).start, markdown.size());
    // When nothing is found, the result npos is not below `end`, so markdown[opening] is not read.
    // The '[' test leaves out prefixes such as the "# " of a heading.
    const std::size_t opening = markdown.find_first_not_of(" \t", start);
    if (opening < end && markdown[opening] == '[') add_gap(gaps, markdown, start, end);
  }
  // Covers what follows the last node, or the whole text when the tree has no nodes.
  add_gap(gaps, markdown, pos, markdown.size());
  return gaps;
}

std::string one_line_definition(const LinkReferenceDefinition& definition) {
  std::string out = "[";
  for (const char c : definition.label_source) out += c == '\n' || c == '\r' ? ' ' : c;
  out += "]: ";
  // Copied unchanged because destination_at accepts no line break in either form.
  out += definition.destination_source;
  if (!definition.title_source.empty()) {
    out += ' ';
    for (const char c : definition.title_source) {
      // Character references keep the title's line breaks while the output stays on one line; a
      // plain space would alter the title.
      if (c == '\n') {
        out += "&#10;";
      } else if (c == '\r') {
        out += "&#13;";
      } else {
        out += c;
      }
    }
  }
  return out;
}

std::string normalized_link_label(std::string_view label) {
  std::string collapsed;
  bool pending_space = false;
  for (const char c : label) {
    if (is_label_space(c)) {
      // White space is only noted here and written before the next character, so it vanishes at
      // both ends: "  Foo \n bar " becomes "Foo bar" before case folding.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed += ' ';
    pending_space = false;
    collapsed += c;
  }
  std::string folded;
  markdown::append_case_folded(folded, collapsed);
  return folded;
}

std::vector<std::string> bracketed_labels(std::string_view text) {
  std::vector<std::string> labels;
  // The search resumes one byte after the bracket, not after the label, so "[a [b]" still yields
  // "b" although the outer bracket fails. Duplicates are kept.
  for (std::size_t pos = text.find('['); pos != std::string_view::npos; pos = text.find('[', pos + 1)) {
    std::size_t backslashes = 0;
    while (backslashes < pos && text[pos - 1 - backslashes] == '\\') ++backslashes;
    // An odd run of backslashes escapes the bracket; in an even run they escape each other and the
    // bracket counts.
    if (backslashes % 2 == 1) continue;
    if (const std::size_t length = label_length(text, pos); length > 0)
      labels.push_back(normalized_link_label(text.substr(pos + 1, length - 2)));
  }
  return labels;
}

}  // namespace orvo::core::share
