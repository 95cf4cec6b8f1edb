#include "core/share/public_share_markdown.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/unicode_tables.h"
#include "core/markdown/markdown_export.h"
#include "core/rich_text/block_body.h"
#include "core/rich_text/inline_markdown.h"
#include "core/share/link_reference_definitions.h"
#include "core/share/private_html_targets.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace orvo::core::share {
namespace {

// The length of the White_Space character at `offset`, or 0 when the
// character there is something else (a malformed byte included).
std::size_t whitespace_length_at(std::string_view text, std::size_t offset) {
  const auto decoded = text::decode_utf8_at(text, offset);
  return decoded && text::is_unicode_whitespace(decoded->code_point) ? decoded->length : 0;
}

// The first piece of `area` split at White_Space, leading white space skipped.
std::string_view first_piece(std::string_view area) {
  std::size_t start = 0;
  while (start < area.size()) {
    const std::size_t length = whitespace_length_at(area, start);
    if (length == 0) break;
    start += length;
  }
  std::size_t end = start;
  while (end < area.size() && whitespace_length_at(area, end) == 0) ++end;
  return area.substr(start, end - start);
}

std::string_view trim_angle_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  return text;
}

bool is_link_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a bare link destination (one not in angle brackets) that starts at
// a given position ends, for every position of a text at once, read as a
// Markdown reader reads one: a backslash takes the byte after it along,
// parentheses must balance, and an unescaped blank ends it. Two passes over
// the text, so that the destinations of many "](" overlapping cost no more
// than one.
class BareDestinations {
 public:
  explicit BareDestinations(std::string_view text)
      : m_depth(text.size() + 1, 0), m_blank(text.size() + 1, text.size()), m_lower(text.size() + 1, kNone) {
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        m_depth[i + 1] = m_depth[i];
        m_depth[i + 2] = m_depth[i];
        i += 2;
        continue;
      }
      if (is_link_blank(text[i])) m_blank[i] = i;
      m_depth[i + 1] = m_depth[i] + (text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0);
      ++i;
    }
    // The first blank at or after each position; the first position after
    // each where the depth falls below the depth there.
    std::vector<std::size_t> rising;
    for (std::size_t i = text.size() + 1; i-- > 0;) {
      if (i < text.size() && m_blank[i] != i) m_blank[i] = m_blank[i + 1];
      while (!rising.empty() && m_depth[rising.back()] >= m_depth[i]) rising.pop_back();
      if (!rising.empty()) m_lower[i] = rising.back();
      rising.push_back(i);
    }
  }

  // The ")" that ends the destination starting at `start` with its
  // parentheses balanced, or the blank (or the text's end) that ends it
  // balanced; npos when they never balance.
  [[nodiscard]] std::size_t end(std::size_t start) const {
    const std::size_t blank = m_blank[start];
    if (m_lower[start] != kNone && m_lower[start] - 1 < blank) return m_lower[start] - 1;
    return m_depth[blank] == m_depth[start] ? blank : std::string_view::npos;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::int64_t> m_depth;  // the balance of "(" over ")" before each position
  std::vector<std::size_t> m_blank;
  std::vector<std::size_t> m_lower;
};

// The ")" that closes an inline link whose destination area starts at
// `start`, read as Markdown reads it: a destination in angle brackets may
// hold ")", a bare one balanced parentheses and escapes (`bare`, read over
// the whole text, of which `text` may be the first part), and a title may
// follow in quotes or parentheses. npos when the area is not one link's,
// and then the first ")" closes it. Replacing through the real close leaves
// no piece of the link (a ">)" or ")") behind as text.
std::size_t inline_link_close(std::string_view text, std::size_t start, const BareDestinations& bare) {
  std::size_t i = start;
  const auto skip_blanks = [&] {
    while (i < text.size() && is_link_blank(text[i])) ++i;
  };
  skip_blanks();
  if (i < text.size() && text[i] == '<') {
    for (++i; i < text.size() && text[i] != '>'; ++i) {
      if (text[i] == '\n' || text[i] == '<') return std::string_view::npos;
      if (text[i] == '\\') ++i;
    }
    if (i >= text.size()) return std::string_view::npos;
    ++i;
  } else if (i < text.size()) {
    i = bare.end(i);
    if (i > text.size()) return std::string_view::npos;
  }
  skip_blanks();
  if (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '(')) {
    const char end = text[i] == '(' ? ')' : text[i];
    for (++i; i < text.size() && text[i] != end; ++i) {
      if (text[i] == '\\') ++i;
    }
    if (i >= text.size()) return std::string_view::npos;
    ++i;
    skip_blanks();
  }
  return i < text.size() && text[i] == ')' ? i : std::string_view::npos;
}

// A replacement of the bytes [start, end) of a text; a pass's edits come in
// text order and never overlap.
struct Edit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

std::string apply_edits(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  std::size_t pos = 0;
  for (const Edit& edit : edits) {
    if (edit.start < pos || edit.end > text.size()) continue;  // never overlapping; kept safe anyway
    out.append(text.substr(pos, edit.start - pos));
    out += edit.replacement;
    pos = edit.end;
  }
  out.append(text.substr(pos));
  return out;
}

// Per byte of a text, whether it belongs to the placeholder of a link taken
// whole; empty for a text without any.
using Sealed = std::vector<std::uint8_t>;

bool is_sealed(const Sealed& sealed, std::size_t i) { return i < sealed.size() && sealed[i] != 0; }

// The first "[[" or "]]" at or after `from` with neither bracket inside a
// sealed placeholder.
std::size_t find_pair(std::string_view text, std::string_view pair, std::size_t from, const Sealed& sealed) {
  for (std::size_t at = text.find(pair, from); at != std::string_view::npos; at = text.find(pair, at + 1)) {
    if (!is_sealed(sealed, at) && !is_sealed(sealed, at + 1)) return at;
  }
  return std::string_view::npos;
}

// Every "[[" through the next "]]". A sealed placeholder lies wholly inside
// a reference or wholly outside it: its brackets pair with nothing.
std::vector<Edit> internal_reference_edits(std::string_view text, const Sealed& sealed = {}) {
  std::vector<Edit> edits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = find_pair(text, "[[", pos, sealed);
    if (open == std::string_view::npos) break;
    const std::size_t close = find_pair(text, "]]", open + 2, sealed);
    if (close == std::string_view::npos) break;
    edits.push_back({open, close + 2, std::string(kInternalReferencePlaceholder)});
    pos = close + 2;
  }
  return edits;
}

constexpr std::array<std::string_view, 3> kPrivateUriPrefixes = {"file://", "orvo-plen://", "attachment://"};

// Whether the byte at `i` belongs to the token that starts at `from`.
using TokenExtent = std::function<bool(std::size_t from, std::size_t i)>;

// Every token of one private-URI prefix, left to right. A replacement never
// makes a new match: the placeholder holds no prefix, and no prefix contains
// "[" or the bytes that end a token. A token also ends where a sealed
// placeholder begins (the placeholders hold no prefix either), and where
// `within` says (the end of the marks or code it starts in).
std::vector<Edit> private_uri_edits(std::string_view text, std::string_view prefix, const Sealed& sealed = {},
                                    const TokenExtent& within = {}) {
  std::vector<Edit> edits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t match = text.find(prefix, pos);
    if (match == std::string_view::npos) break;
    std::size_t end = match + 1;
    while (end < text.size()) {
      const char c = text[end];
      if (c == ')' || c == '>' || c == ']' || is_sealed(sealed, end) || whitespace_length_at(text, end) > 0 ||
          (within && !within(match, end)))
        break;
      ++end;
    }
    edits.push_back({match, end, std::string(kPrivateUriPlaceholder)});
    pos = end;
  }
  return edits;
}

// Whether the line that starts at `at` holds nothing but blanks (the end of
// the text counts as one: a paragraph ends there too).
bool blank_line_at(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  return at >= text.size() || text[at] == '\n';
}

// The first place at or after a position where something stands, found by
// one forward search that later positions reuse: asked in rising order, a
// whole text is read once.
class ForwardSearch {
 public:
  using Find = std::size_t (*)(std::string_view, std::size_t);
  ForwardSearch(std::string_view text, Find find) : m_text(text), m_find(find) {}

  [[nodiscard]] std::size_t from(std::size_t position) {
    if (!m_searched || position < m_from || position > m_found) m_found = m_find(m_text, position);
    m_searched = true;
    m_from = position;
    return m_found;
  }

 private:
  std::string_view m_text;
  Find m_find;
  bool m_searched = false;
  std::size_t m_from = 0;
  std::size_t m_found = 0;
};

// The line feed after which the first blank line at or after `from` starts
// (the paragraph's end), or the text's end.
std::size_t paragraph_end(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1))
    if (blank_line_at(text, at + 1)) return at;
  return text.size();
}

std::size_t next_close_paren(std::string_view text, std::size_t from) { return text.find(')', from); }

// Every link or image whose destination is not public, its brackets paired
// as a Markdown reader pairs them: the "[" a "](" closes is the nearest one
// before it that no "]" closed already, in the same paragraph (a blank line
// ends every "[" before it), and once a link is made (not an image) no "["
// before it opens one. The brackets of a sealed placeholder pair with
// nothing, and a placeholder this pass writes lies in text it has read
// already. An element inside one replaced goes with it. One pass, left to
// right; every search forward is shared by the positions after it.
std::vector<Edit> destination_edits(std::string_view text, const Sealed& sealed = {}) {
  struct Opener {
    std::size_t at = 0;
    bool image = false;
    bool opens = false;  // false for none, or one that opens nothing any more
  };
  std::vector<Edit> edits;
  std::vector<Opener> openers;
  std::size_t links_from = 0;  // the openers below this index open no link (an image still)
  // The nearest opener, taken off.
  const auto pop = [&] {
    if (openers.empty()) return Opener{};
    Opener opener = openers.back();
    openers.pop_back();
    opener.opens = opener.image || openers.size() >= links_from;
    links_from = std::min(links_from, openers.size());
    return opener;
  };
  ForwardSearch paragraph_ends(text, &paragraph_end);
  ForwardSearch close_parens(text, &next_close_paren);
  std::optional<BareDestinations> bare;  // read once the first link needs it
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' && blank_line_at(text, i + 1)) {
      openers.clear();
      links_from = 0;
    }
    if (is_sealed(sealed, i)) {
      // A link replaced whole already: no "[" before it opens a link.
      if (text.substr(i).starts_with(kPrivateLinkPlaceholder)) links_from = openers.size();
      ++i;
      continue;
    }
    if (c != '[' && c != ']') {
      ++i;
      continue;
    }
    if (c == '[') {
      openers.push_back({i, i > 0 && text[i - 1] == '!' && !is_sealed(sealed, i - 1), true});
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != '(') {
      (void)pop();
      ++i;
      continue;
    }
    const std::size_t area_start = i + 2;
    const Opener opener = pop();
    const std::size_t paragraph = paragraph_ends.from(area_start);
    std::size_t close = std::string_view::npos;
    if (opener.opens) {
      if (!bare) bare.emplace(text);
      close = inline_link_close(text.substr(0, paragraph), area_start, *bare);
    }
    if (close == std::string_view::npos) close = close_parens.from(area_start);
    if (close == std::string_view::npos) break;  // the rest stays as it is
    if (close > paragraph) {
      // Its ")" lies past the paragraph: nothing a reader links.
      i = paragraph;
      continue;
    }
    i = close + 1;
    if (!opener.opens) continue;
    const std::string_view area = text.substr(area_start, close - area_start);
    if (!opener.image) links_from = openers.size();
    if (is_public_http_destination(trim_angle_brackets(first_piece(area)))) continue;
    const std::size_t start = opener.image ? opener.at - 1 : opener.at;
    while (!edits.empty() && edits.back().start >= start) edits.pop_back();
    edits.push_back(
        {start, close + 1, std::string(opener.image ? kPrivateImagePlaceholder : kPrivateLinkPlaceholder)});
  }
  return edits;
}

// Raw HTML written as text: "<" as "&lt;", so no reader takes it for a tag,
// while the rest reads as the Markdown text it now is.
std::string escaped_html(std::string_view html) {
  std::string out;
  for (const char c : html) {
    if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The placeholder with its brackets escaped: it can neither open a link nor
// be the label of one.
std::string escaped_placeholder(std::string_view placeholder) {
  return "\\[" + std::string(placeholder.substr(1, placeholder.size() - 2)) + "\\]";
}

// `markdown` with every piece of raw HTML a reader finds written as text,
// again until it finds none (an HTML block that becomes a paragraph lets
// the next line be read anew): the HTML a title holds, which is written
// into the share as it stands. The share's reader decodes the backslash
// escapes and character references in that text like any other text, so
// the passes must read it as text too: "\[\[" or "&#91;&#91;" in an
// attribute or a comment is the "[[" that reader shows. A piece that holds
// a target that is not public (`private_html_placeholder`) becomes its
// placeholder instead: the blocks' own HTML has lost such pieces already,
// but a block written from its stored Markdown keeps its HTML there. Each
// round turns at least one "<" into "&lt;", so the rounds end.
std::string html_as_text(std::string markdown) {
  while (true) {
    const markdown::CommonMarkTree tree = markdown::parse_commonmark(markdown);
    std::vector<Edit> edits;
    markdown::TreeWalker walker(tree);
    while (walker.next()) {
      const markdown::NodeId id = walker.node();
      const markdown::NodeKind kind = tree.kind(id);
      if (kind != markdown::NodeKind::HtmlInline && kind != markdown::NodeKind::HtmlBlock) continue;
      const markdown::ByteRange range = tree.range(id);
      const std::string_view html = std::string_view(markdown).substr(range.start, range.end - range.start);
      const std::optional<std::string_view> placeholder = private_html_placeholder(html);
      edits.push_back(
          {range.start, range.end, placeholder ? escaped_placeholder(*placeholder) : escaped_html(html)});
    }
    if (edits.empty()) return markdown;
    markdown = apply_edits(markdown, edits);
  }
}

// The inline lists of a block's body: its inlines, or each table cell's.
template <typename BlockType, typename Visit>
void for_each_inline_list(BlockType& block, Visit visit) {
  if (!block.body) return;
  if (auto* content = std::get_if<rich_text::InlineContent>(&*block.body)) {
    visit(content->inlines);
  } else if (auto* table = std::get_if<rich_text::TableContent>(&*block.body)) {
    for (auto& row : table->rows)
      for (auto& cell : row) visit(cell.inlines);
  }
}

bool holds_html(const rich_text::InlineNodes& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](const rich_text::InlineNode& node) {
    return node.node.kind == rich_text::InlineKind::RawExtension || holds_html(node.children);
  });
}

void html_nodes_as_text(rich_text::InlineNodes& nodes) {
  for (rich_text::InlineNode& node : nodes) {
    if (node.node.kind == rich_text::InlineKind::RawExtension) {
      node.node = rich_text::InlineNodeKind::text(markdown::resolve_escapes(node.node.value));
      node.children.clear();
    } else {
      html_nodes_as_text(node.children);
    }
  }
}

// The blocks' raw HTML nodes turned into the text they read as once written
// out as text: their backslash escapes and character references resolved
// ("&#91;&#91;" and "\[\[" are "[["). The export writes that text so that it
// reads exactly so, and the passes find in it what the HTML hid behind an
// escape, whether the export writes the block as Markdown or as escaped
// plain text. An element whose link or image target is not public goes
// whole first (`replace_private_html_targets`).
void turn_html_into_text(model::Blocks& blocks) {
  for (model::Block& block : blocks) {
    bool found = false;
    for_each_inline_list(block, [&](rich_text::InlineNodes& nodes) {
      if (!holds_html(nodes)) return;
      replace_private_html_targets(nodes);
      html_nodes_as_text(nodes);
      found = true;
    });
    if (found) block.content = rich_text::block_body_plain_text(*block.body);
  }
}

bool is_private_link(const rich_text::InlineNode& node) {
  return (node.node.kind == rich_text::InlineKind::Link || node.node.kind == rich_text::InlineKind::Image) &&
         !is_public_http_destination(node.node.value);
}

bool holds_private_link(const rich_text::InlineNodes& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](const rich_text::InlineNode& node) {
    return is_private_link(node) || holds_private_link(node.children);
  });
}

// Every link or image whose destination is not public becomes the node of
// its placeholder (`private_target_node`): a link or image to nowhere, which
// the export writes however it writes the rest of the block, as the link it
// is (which the reading of the Markdown then replaces whole) or, where the
// block does not read back as written, as the placeholder's text.
void replace_private_links(rich_text::InlineNodes& nodes, bool in_link) {
  for (rich_text::InlineNode& node : nodes) {
    if (!is_private_link(node)) {
      replace_private_links(node.children, in_link || node.node.kind == rich_text::InlineKind::Link);
      continue;
    }
    node = private_target_node(node.node.kind == rich_text::InlineKind::Image, in_link, node.source_range);
  }
}

void replace_private_links(model::Blocks& blocks) {
  for (model::Block& block : blocks) {
    bool found = false;
    for_each_inline_list(block, [&](rich_text::InlineNodes& nodes) {
      if (!holds_private_link(nodes)) return;
      replace_private_links(nodes, false);
      found = true;
    });
    if (found) block.content = rich_text::block_body_plain_text(*block.body);
  }
}

bool is_inline_kind(model::BlockKind kind) {
  return kind >= model::BlockKind::Paragraph && kind <= model::BlockKind::Quote;
}

// The inline Markdown a block's text is read from and the tree it reads as:
// its stored Markdown, where that reads as its inline body, or, for a block
// of inline text without a body, as the text it holds.
std::optional<rich_text::InlineNodes> inline_tree_of(const model::Block& block) {
  if (!block.markdown_source) return std::nullopt;
  const auto* body = block.body ? std::get_if<rich_text::InlineContent>(&*block.body) : nullptr;
  if (block.body && body == nullptr) return std::nullopt;
  if (!block.body && !is_inline_kind(block.kind)) return std::nullopt;
  DomainResult<rich_text::InlineNodes> read =
      rich_text::parse_inline_markdown(*block.markdown_source, rich_text::kSystemMarkdownDialect);
  if (!read) return std::nullopt;
  if (body != nullptr ? *read != body->inlines : rich_text::inline_plain_text(*read) != block.content)
    return std::nullopt;
  return *std::move(read);
}

void shift_ranges(rich_text::InlineNodes& nodes, std::uint64_t by) {
  for (rich_text::InlineNode& node : nodes) {
    node.source_range.start -= std::min(node.source_range.start, by);
    node.source_range.end -= std::min(node.source_range.end, by);
    shift_ranges(node.children, by);
  }
}

// Whether any text, destination or title of the blocks holds `name`.
bool mentions(const model::Blocks& blocks, std::string_view name) {
  const auto in_nodes = [name](const auto& self, const rich_text::InlineNodes& nodes) -> bool {
    return std::any_of(nodes.begin(), nodes.end(), [&](const rich_text::InlineNode& node) {
      return node.node.value.find(name) != std::string::npos ||
             node.node.title.find(name) != std::string::npos || self(self, node.children);
    });
  };
  for (const model::Block& block : blocks) {
    if (block.content.find(name) != std::string::npos ||
        (block.markdown_source && block.markdown_source->find(name) != std::string::npos))
      return true;
    bool found = false;
    for_each_inline_list(
        block, [&](const rich_text::InlineNodes& nodes) { found = found || in_nodes(in_nodes, nodes); });
    if (found) return true;
  }
  return false;
}

// `name`, lengthened until no text of the blocks holds it.
std::string unused_name(const model::Blocks& blocks, std::string name) {
  while (mentions(blocks, name)) name += 'x';
  return name;
}

// A link or image that a block names by reference, as the share's export
// writes it until the reference is put back (`put_back_references`).
struct NamedReference {
  std::string stand_in;   // "](#…)": the end of the link the export writes
  std::string reference;  // "][label]": what the share writes instead
};

// Link reference definitions hold for a whole Markdown text, but each block
// is read on its own, so a block's reference to a definition in another one
// ("[公开][r2]" below a paragraph "[r2]: https://example.org/page") stays
// text there and the definition is kept nowhere. The share reads each block
// with the document's definitions, as a reader of the whole document would
// (the first for each label), and the definitions whose destination is
// public are written out again, in a paragraph of their own right before
// the block that held them. One that is not public is not written: its
// label and destination are the person's. A reference to one that is not
// public becomes the link's placeholder, as any such link does. A reference
// to a public one stays a reference ("[公开][r2]"), written once with the
// definition however often it is named: each block is read with a stand-in
// for each definition its brackets may name, one short line ("[r2]: <#…>",
// an in-page anchor unique to the document), and each link the export
// writes to a stand-in goes back to naming its label. The work is the
// blocks' text and the definitions' once, however many uses there are.
// References in table cells, whose Markdown is not kept, stay text.
// A block of inline text without a structured body is given the body its
// stored Markdown reads as, so that a definition in it is judged the same
// way (the export would otherwise write that Markdown as it stands, as a
// quote or list item, where no definition is taken from it).
std::vector<NamedReference> resolve_link_references(model::Blocks& blocks) {
  struct Source {
    std::size_t block = 0;
    rich_text::InlineNodes tree;
    std::vector<LinkReferenceDefinition> definitions;
  };
  std::vector<Source> sources;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const model::Block& block = blocks[i];
    if (!block.markdown_source || block.markdown_source->find('[') == std::string::npos) continue;
    std::optional<rich_text::InlineNodes> tree = inline_tree_of(block);
    if (!tree) continue;
    Source source{i, *std::move(tree), {}};
    if (block.markdown_source->find("]:") != std::string::npos) {
      const std::string_view markdown = *block.markdown_source;
      for (DefinitionGap& gap : top_level_definition_gaps(markdown, markdown::parse_commonmark(markdown)))
        for (LinkReferenceDefinition& definition : gap.definitions)
          source.definitions.push_back(std::move(definition));
    }
    sources.push_back(std::move(source));
  }
  // The first definition of each label, and the line that stands in for it.
  struct Named {
    const LinkReferenceDefinition* definition = nullptr;
    std::string stand_in;
  };
  std::unordered_map<std::string, Named> first_definition;
  for (const Source& source : sources)
    for (const LinkReferenceDefinition& definition : source.definitions)
      first_definition.try_emplace(definition.label, Named{&definition, {}});
  if (first_definition.empty()) return {};

  // The stand-ins' destinations: an anchor for a public definition, a word
  // (no address) for another, each unique to the document.
  const std::string anchor = "#" + unused_name(blocks, "orvo-share-reference-");
  std::vector<NamedReference> references;
  std::size_t count = 0;
  for (auto& [label, named] : first_definition) {
    const bool public_definition = is_public_http_destination(named.definition->destination);
    const std::string destination = (public_definition ? anchor : anchor.substr(1)) + std::to_string(count++);
    // The label as written, on one line: it names what the definition does.
    std::string written_label;
    for (const char c : named.definition->label_source) written_label += c == '\n' || c == '\r' ? ' ' : c;
    named.stand_in = "[" + written_label + "]: <" + destination + ">\n";
    if (public_definition) references.push_back({"](" + destination + ")", "][" + written_label + "]"});
  }

  model::Blocks out;
  out.reserve(blocks.size());
  std::size_t next_source = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    model::Block& block = blocks[i];
    if (next_source == sources.size() || sources[next_source].block != i) {
      out.push_back(std::move(block));
      continue;
    }
    Source& source = sources[next_source++];
    std::string kept;
    for (const LinkReferenceDefinition& definition : source.definitions) {
      if (first_definition.at(definition.label).definition != &definition ||
          !is_public_http_destination(definition.destination))
        continue;
      if (!kept.empty()) kept += '\n';
      kept += definition.source;
    }
    if (!kept.empty()) {
      model::Block definitions;
      definitions.kind = model::BlockKind::Paragraph;
      definitions.markdown_source = std::move(kept);
      out.push_back(std::move(definitions));
    }
    // The stand-ins of the definitions the block's brackets may name, read
    // before the block's own Markdown.
    std::string prefix;
    std::unordered_set<const LinkReferenceDefinition*> named;
    for (const std::string& label : bracketed_labels(*block.markdown_source)) {
      const auto it = first_definition.find(label);
      if (it == first_definition.end() || !named.insert(it->second.definition).second) continue;
      prefix += it->second.stand_in;
    }
    rich_text::InlineNodes tree = std::move(source.tree);
    if (!prefix.empty()) {
      prefix += '\n';
      DomainResult<rich_text::InlineNodes> read = rich_text::parse_inline_markdown(
          prefix + *block.markdown_source, rich_text::kSystemMarkdownDialect);
      if (read) {
        tree = *std::move(read);
        shift_ranges(tree, prefix.size());
      }
    }
    const auto* body = block.body ? std::get_if<rich_text::InlineContent>(&*block.body) : nullptr;
    if (body == nullptr || body->inlines != tree) {
      block.content = rich_text::inline_plain_text(tree);
      block.body = rich_text::InlineContent{std::move(tree)};
    }
    out.push_back(std::move(block));
  }
  blocks = std::move(out);
  return references;
}

// The links the export wrote to a definition's stand-in, each naming its
// label again ("[公开](#…)" → "[公开][r2]"), in one pass over the text.
std::string put_back_references(std::string markdown, const std::vector<NamedReference>& references) {
  if (references.empty()) return markdown;
  std::unordered_map<std::string_view, std::string_view> by_stand_in;
  for (const NamedReference& named : references) by_stand_in.emplace(named.stand_in, named.reference);
  // Every stand-in is one start ("](#" and the name), digits and ")".
  const std::string_view base = references.front().stand_in;
  const std::string_view start = base.substr(0, base.find_first_of("0123456789"));
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = markdown.find(start); at != std::string::npos; at = markdown.find(start, at + 1)) {
    std::size_t close = at + start.size();
    while (close < markdown.size() && markdown[close] >= '0' && markdown[close] <= '9') ++close;
    if (close >= markdown.size() || markdown[close] != ')') continue;
    const auto it = by_stand_in.find(std::string_view(markdown).substr(at, close + 1 - at));
    if (it == by_stand_in.end()) continue;
    out.append(markdown, done, at - done);
    out += it->second;
    done = close + 1;
    at = close;
  }
  if (done == 0) return markdown;
  out.append(markdown, done);
  return out;
}

// The blocks as the share exports them: link references read with the
// document's definitions (`references`: how to write the links that name a
// public one again), raw HTML as text (an element whose target is not
// public its placeholder), and every link or image that is not public its
// placeholder. The export then nests lists as CommonMark readers can.
model::Blocks blocks_for_share(model::Blocks blocks, std::vector<NamedReference>& references) {
  const bool definitions = std::any_of(blocks.begin(), blocks.end(), [](const model::Block& block) {
    return block.markdown_source && block.markdown_source->find("]:") != std::string::npos;
  });
  if (definitions) references = resolve_link_references(blocks);
  turn_html_into_text(blocks);
  replace_private_links(blocks);
  return blocks;
}

// Whether `text` is one of the placeholders.
bool is_placeholder(std::string_view text) {
  return text == kInternalReferencePlaceholder || text == kPrivateUriPlaceholder ||
         text == kPrivateLinkPlaceholder || text == kPrivateImagePlaceholder;
}

// Whether a placeholder right before `next` (a byte of Markdown, or none at
// the text's end) would join it into a link, an image or a definition: an
// inline link's "(", a reference's "[" and a definition's ":". Written so,
// it is written with its brackets escaped instead.
bool joins_next(std::optional<char> next) { return next && (*next == '(' || *next == '[' || *next == ':'); }

// A Markdown text as its reader sees the words in it: a backslash escape or
// a character reference inside a text run stands for the character it
// writes; everything else (markup, code, destinations) reads as it stands.
// The passes look for what they replace in this view, so the text the
// person wrote is found whatever the export escaped, and each edit of the
// view replaces the Markdown that wrote it: a character's escape goes with
// it, never half of it. The text holds no raw HTML (`html_as_text`). Each
// byte of the view also knows the innermost inline container (emphasis,
// strong emphasis, strikethrough, link or image text, code) whose content
// holds it, so that a pass can end a token where its container ends.
class WrittenText {
 public:
  [[nodiscard]] static WrittenText of_markdown(std::string text) {
    WrittenText written(std::move(text));
    const std::string& markdown = written.m_markdown;
    // Read with strikethroughs, whose marks a token ends at as at others'.
    const markdown::CommonMarkTree tree = markdown::parse_commonmark(markdown, {.strikethrough = true});
    std::size_t pos = 0;
    // The content ranges of the inline containers, in document order
    // (a container before those inside it); the first is the whole text.
    written.m_containers.push_back({0, markdown.size()});
    markdown::TreeWalker walker(tree);
    while (walker.next()) {
      const markdown::NodeId id = walker.node();
      const markdown::NodeKind kind = tree.kind(id);
      if (walker.event() == markdown::WalkEvent::Enter) {
        if (const std::optional<markdown::ByteRange> content = content_range(tree, id, markdown))
          written.m_containers.push_back(*content);
      }
      if (kind != markdown::NodeKind::Text) continue;
      const markdown::ByteRange range = tree.range(id);
      const std::string_view literal = tree.literal(id);
      if (range.start < pos || range.end > markdown.size() || range.end <= range.start) continue;
      if (std::string_view(markdown).substr(range.start, range.end - range.start) == literal) continue;
      written.append_verbatim(pos, range.start);
      written.m_view += literal;
      written.m_origin.resize(written.m_view.size(), range.start);
      pos = range.end;
    }
    written.append_verbatim(pos, markdown.size());
    written.m_origin.push_back(markdown.size());
    written.m_sealed.assign(written.m_view.size(), 0);
    written.assign_containers();
    return written;
  }

  [[nodiscard]] const std::string& view() const { return m_view; }
  [[nodiscard]] const std::string& markdown() const { return m_markdown; }
  [[nodiscard]] const Sealed& sealed() const { return m_sealed; }
  [[nodiscard]] std::string take_markdown() { return std::move(m_markdown); }

  // The Markdown with the letter after the closing markers of an emphasis,
  // a strong emphasis or a strikethrough written as a character reference
  // where its content ends in a placeholder (a private address ending in a
  // letter, once): the placeholder's "]" is punctuation, and markers between
  // punctuation and a letter close nothing. A reference is punctuation to
  // the rule that decides, and the same letter to the reader, so the markers
  // close as they did. The texts are left as they are otherwise.
  [[nodiscard]] std::string take_markdown_closing_marks() {
    std::string out;
    std::size_t done = 0;
    for (std::size_t end = 1; end < m_view.size(); ++end) {
      if (m_sealed[end - 1] == 0 || m_sealed[end] != 0 || m_view[end - 1] != ']') continue;
      if (std::string_view("*_~").find(m_view[end]) == std::string_view::npos ||
          in_container_of(end - 1, end))
        continue;
      std::size_t letter = m_origin[end];
      while (letter < m_markdown.size() && m_markdown[letter] == m_view[end]) ++letter;
      const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(m_markdown, letter);
      if (!decoded || letter < done || markdown::is_commonmark_whitespace(decoded->code_point) ||
          markdown::is_unicode_punctuation(decoded->code_point))
        continue;
      out.append(m_markdown, done, letter - done);
      out += "&#" + std::to_string(static_cast<std::uint32_t>(decoded->code_point)) + ";";
      done = letter + decoded->length;
    }
    if (done == 0) return std::move(m_markdown);
    out.append(m_markdown, done);
    return out;
  }

  // Whether the view's byte at `i` lies inside the content of the innermost
  // container that holds the byte at `from` (at any depth below it).
  [[nodiscard]] bool in_container_of(std::size_t from, std::size_t i) const {
    if (from >= m_container.size() || i >= m_container.size()) return true;
    const markdown::ByteRange outer = m_containers[m_container[from]];
    const markdown::ByteRange inner = m_containers[m_container[i]];
    return outer.start <= inner.start && inner.end <= outer.end;
  }

  // The offset of the view where the Markdown from `offset` on is read.
  [[nodiscard]] std::size_t view_offset(std::size_t offset) const {
    return static_cast<std::size_t>(std::lower_bound(m_origin.begin(), m_origin.end(), offset) -
                                    m_origin.begin());
  }

  // Applies edits of the view (in order, not overlapping) to both texts. An
  // edit that begins or ends inside one character's escape takes all of it.
  // With `seal`, the replacements are sealed: the text passes pair no
  // bracket of theirs (`internal_reference_edits`, `private_uri_edits`,
  // `destination_edits`). A placeholder that would join what follows it
  // into a link, an image or a definition (`joins_next`) is written with
  // its brackets escaped: the same text to its reader.
  void apply(const std::vector<Edit>& edits, bool seal = false) {
    if (edits.empty()) return;
    std::string markdown;
    std::string view;
    std::vector<std::size_t> origin;
    Sealed sealed;
    std::vector<std::uint32_t> container;
    std::size_t done = 0;
    const auto copy_to = [&](std::size_t end) {
      const std::size_t from = m_origin[done];
      for (std::size_t i = done; i < end; ++i) origin.push_back(m_origin[i] - from + markdown.size());
      markdown.append(m_markdown, from, m_origin[end] - from);
      view.append(m_view, done, end - done);
      sealed.insert(sealed.end(), m_sealed.begin() + static_cast<std::ptrdiff_t>(done),
                    m_sealed.begin() + static_cast<std::ptrdiff_t>(end));
      container.insert(container.end(), m_container.begin() + static_cast<std::ptrdiff_t>(done),
                       m_container.begin() + static_cast<std::ptrdiff_t>(end));
    };
    const auto bounds = [&](const Edit& edit, std::size_t after) {
      std::size_t start = std::min(edit.start, m_view.size());
      while (start > after && inside(start)) --start;
      start = std::max(start, after);
      std::size_t end = std::clamp(edit.end, start, m_view.size());
      while (end < m_view.size() && inside(end)) ++end;
      return std::pair{start, end};
    };
    for (std::size_t k = 0; k < edits.size(); ++k) {
      const Edit& edit = edits[k];
      const auto [start, end] = bounds(edit, done);
      copy_to(start);
      const std::uint32_t held = start < m_container.size() ? m_container[start] : 0;
      std::optional<char> next;
      if (k + 1 < edits.size() && bounds(edits[k + 1], end).first == end &&
          !edits[k + 1].replacement.empty()) {
        next = edits[k + 1].replacement.front();
      } else if (end < m_view.size()) {
        next = m_markdown[m_origin[end]];
      }
      if (is_placeholder(edit.replacement) && joins_next(next)) {
        // "\[", the words, "\]": each bracket one character of the view.
        const std::string_view words =
            std::string_view(edit.replacement).substr(1, edit.replacement.size() - 2);
        origin.push_back(markdown.size());
        for (std::size_t i = 0; i < words.size(); ++i) origin.push_back(markdown.size() + 2 + i);
        origin.push_back(markdown.size() + 2 + words.size());
        markdown += escaped_placeholder(edit.replacement);
      } else {
        for (std::size_t i = 0; i < edit.replacement.size(); ++i) origin.push_back(markdown.size() + i);
        markdown += edit.replacement;
      }
      view += edit.replacement;
      sealed.insert(sealed.end(), edit.replacement.size(), seal ? 1 : 0);
      container.insert(container.end(), edit.replacement.size(), held);
      done = end;
    }
    copy_to(m_view.size());
    origin.push_back(markdown.size());
    m_markdown = std::move(markdown);
    m_view = std::move(view);
    m_origin = std::move(origin);
    m_sealed = std::move(sealed);
    m_container = std::move(container);
  }

 private:
  explicit WrittenText(std::string markdown) : m_markdown(std::move(markdown)) {}

  // Where the content of an inline container lies in the Markdown: between
  // its first and last child's, or, for code, inside its backticks.
  static std::optional<markdown::ByteRange> content_range(const markdown::CommonMarkTree& tree,
                                                          markdown::NodeId id, std::string_view markdown) {
    const markdown::NodeKind kind = tree.kind(id);
    const markdown::ByteRange range = tree.range(id);
    if (range.end > markdown.size() || range.start >= range.end) return std::nullopt;
    if (kind == markdown::NodeKind::Code) {
      const std::string_view code = markdown.substr(range.start, range.end - range.start);
      const std::size_t last = code.find_last_not_of('`');
      if (last == std::string_view::npos) return std::nullopt;
      return markdown::ByteRange{range.start + code.find_first_not_of('`'), range.start + last + 1};
    }
    if (kind != markdown::NodeKind::Emphasis && kind != markdown::NodeKind::Strong &&
        kind != markdown::NodeKind::Strikethrough && kind != markdown::NodeKind::Link &&
        kind != markdown::NodeKind::Image)
      return std::nullopt;
    const markdown::NodeId first = tree.first_child(id);
    const markdown::NodeId last = tree.last_child(id);
    if (first == markdown::kNoNode) return std::nullopt;
    return markdown::ByteRange{tree.range(first).start, tree.range(last).end};
  }

  // Per byte of the view, the innermost container whose content holds the
  // Markdown that wrote it: one sweep, the containers coming in document
  // order.
  void assign_containers() {
    m_container.assign(m_view.size(), 0);
    std::vector<std::uint32_t> open{0};
    std::size_t next = 1;
    for (std::size_t i = 0; i < m_view.size(); ++i) {
      const std::size_t at = m_origin[i];
      while (open.size() > 1 && at >= m_containers[open.back()].end) open.pop_back();
      for (; next < m_containers.size() && m_containers[next].start <= at; ++next) {
        if (m_containers[next].end <= at) continue;
        while (open.size() > 1 && m_containers[next].start >= m_containers[open.back()].end) open.pop_back();
        open.push_back(static_cast<std::uint32_t>(next));
      }
      m_container[i] = open.back();
    }
  }

  void append_verbatim(std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) m_origin.push_back(i);
    m_view.append(m_markdown, start, end - start);
  }

  // A later byte of a character written as one escape.
  [[nodiscard]] bool inside(std::size_t i) const { return i > 0 && m_origin[i] == m_origin[i - 1]; }

  std::string m_markdown;
  std::string m_view;
  // Per byte of the view, the offset in the Markdown where its character's
  // writing starts (the same for every byte of one character written as an
  // escape, rising otherwise); one more entry, the Markdown's length, ends it.
  std::vector<std::size_t> m_origin;
  // Per byte of the view, whether it belongs to a sealed replacement.
  Sealed m_sealed;
  // The content ranges of the inline containers as first read (the first,
  // the whole text), and per byte of the view the innermost one holding it.
  std::vector<markdown::ByteRange> m_containers;
  std::vector<std::uint32_t> m_container;
};

// The placeholder of a link or image that a Markdown reader finds, or
// nothing when its destination is public.
std::optional<std::string_view> private_link_placeholder(const markdown::CommonMarkTree& tree,
                                                         markdown::NodeId id) {
  const markdown::NodeKind kind = tree.kind(id);
  if (kind != markdown::NodeKind::Link && kind != markdown::NodeKind::Image) return std::nullopt;
  if (is_public_http_destination(tree.destination(id))) return std::nullopt;
  return kind == markdown::NodeKind::Image ? kPrivateImagePlaceholder : kPrivateLinkPlaceholder;
}

// Every outermost link or image of the Markdown whose destination is not
// public, whole: a mention's label (the name of a document) is link text
// however many brackets it holds, which a text pass would otherwise read
// as the person's own brackets: the search for the "[" before "](" cuts
// the label at its last "[", and a "[[" in it pairs with a "]]" typed
// after the link.
std::vector<Edit> private_link_edits(const WrittenText& text) {
  const markdown::CommonMarkTree tree = markdown::parse_commonmark(text.markdown());
  std::vector<Edit> edits;
  std::vector<markdown::NodeId> stack{tree.root()};
  while (!stack.empty()) {
    const markdown::NodeId id = stack.back();
    stack.pop_back();
    if (const auto placeholder = private_link_placeholder(tree, id)) {
      const markdown::ByteRange range = tree.range(id);
      edits.push_back(
          {text.view_offset(range.start), text.view_offset(range.end), std::string(*placeholder)});
      continue;
    }
    for (markdown::NodeId child = tree.last_child(id); child != markdown::kNoNode;
         child = tree.previous_sibling(child))
      stack.push_back(child);
  }
  return edits;
}

// A Markdown text cleaned as its reader will read it: raw HTML becomes the
// text it reads as, every link or image that is not public goes whole and
// sealed, then the three text passes run in their order over the words as
// written.
std::string cleaned(std::string markdown) {
  WrittenText text = WrittenText::of_markdown(html_as_text(std::move(markdown)));
  text.apply(private_link_edits(text), true);
  text.apply(internal_reference_edits(text.view(), text.sealed()), true);
  // A token in marks or code ends with them: their closing marker, and what
  // follows it, are no part of the address.
  const TokenExtent within = [&text](std::size_t from, std::size_t i) {
    return text.in_container_of(from, i);
  };
  for (const std::string_view prefix : kPrivateUriPrefixes)
    text.apply(private_uri_edits(text.view(), prefix, text.sealed(), within), true);
  text.apply(destination_edits(text.view(), text.sealed()), true);
  return text.take_markdown_closing_marks();
}

// A heading line ("# " and the title) whose raw HTML holds an element with a
// target that is not public, written again from its inline tree with that
// element replaced (`replace_private_html_targets`); any other as it stands.
std::string heading_without_private_html(std::string heading) {
  if (heading.find('<') == std::string::npos) return heading;
  // The text after the "# " is the heading's, read as a heading's line is.
  DomainResult<rich_text::InlineNodes> nodes =
      rich_text::parse_inline_markdown(std::string_view(heading).substr(2), rich_text::kSystemMarkdownDialect,
                                       rich_text::LeadingDefinitions::Text);
  if (!nodes || !replace_private_html_targets(*nodes)) return heading;
  model::Block block;
  block.kind = model::BlockKind::Heading1;
  block.content = rich_text::inline_plain_text(*nodes);
  block.body = rich_text::InlineContent{*std::move(nodes)};
  std::string written = markdown::serialize_block(block);
  while (written.ends_with('\n')) written.pop_back();
  return written;
}

bool ipv4_is_public(const std::array<std::uint8_t, 4>& a) {
  const std::uint32_t value = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                              (std::uint32_t{a[2]} << 8) | std::uint32_t{a[3]};
  if (value == 0 || value == 0xFFFFFFFFu) return false;
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net kPrivate[] = {
      {0x0A000000u, 8},  {0x7F000000u, 8},  {0xA9FE0000u, 16}, {0xAC100000u, 12},
      {0xC0A80000u, 16}, {0xE0000000u, 4},  {0x64400000u, 10}, {0xC0000000u, 24},
      {0xC0000200u, 24}, {0xC6120000u, 15}, {0xC6336400u, 24}, {0xCB007100u, 24},
  };
  return std::none_of(std::begin(kPrivate), std::end(kPrivate), [value](const Net& net) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - net.bits);
    return (value & mask) == net.base;
  });
}

bool ipv6_is_public(const std::array<std::uint16_t, 8>& p) {
  const bool upper_zero = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t v) { return v == 0; });
  if (upper_zero && p[5] == 0xFFFF) {
    return ipv4_is_public({static_cast<std::uint8_t>(p[6] >> 8), static_cast<std::uint8_t>(p[6]),
                           static_cast<std::uint8_t>(p[7] >> 8), static_cast<std::uint8_t>(p[7])});
  }
  if (upper_zero && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return false;  // :: and ::1
  if ((p[0] & 0xFFC0) == 0xFE80) return false;                                         // link-local
  if ((p[0] & 0xFF00) == 0xFF00) return false;                                         // multicast
  if ((p[0] & 0xFE00) == 0xFC00) return false;                                         // unique local
  return true;
}

bool domain_is_public(std::string_view domain) {
  // "localhost." names the same host as "localhost" (an absolute DNS name).
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return false;
  return domain != "localhost" && !domain.ends_with(".localhost") && !domain.ends_with(".local");
}

// A GFM delimiter row ("|---|:--:|"), container markers and indentation
// before it skipped.
bool is_delimiter_row(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t>");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  return line.find('-') != std::string_view::npos &&
         line.find_first_not_of(" \t|:-\r") == std::string_view::npos;
}

// A paragraph or heading that a reader with GFM tables may take for a table:
// a line after its first one is a delimiter row. Such a reader splits the
// lines into cells at every "|" not after a backslash, even inside a code
// span or a link, and what was code or a destination could then read as HTML.
bool may_read_as_table(std::string_view block) {
  std::size_t pos = block.find('\n');
  while (pos != std::string_view::npos) {
    const std::size_t end = block.find('\n', pos + 1);
    if (is_delimiter_row(block.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1)))
      return true;
    pos = end;
  }
  return false;
}

// `text` with a backslash before every "|" that has none: the same code,
// destination and link text to CommonMark, one cell to a GFM table.
std::optional<std::string> escaped_pipes(std::string_view text) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|' && (i == 0 || text[i - 1] != '\\')) {
      out += '\\';
      changed = true;
    }
    out += text[i];
  }
  if (!changed) return std::nullopt;
  return out;
}

bool may_open_html(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

// Per byte of a text, whether it is the first on its line that is neither
// indentation nor a container or list marker (" \t>*+-.)" and digits): a
// "<" there may begin an HTML block. Read once per reading of the text, on
// the first "<" that needs it, so that no "<" reads back to its line's start.
class LineOpeners {
 public:
  explicit LineOpeners(std::string_view text) : m_text(text) {}

  [[nodiscard]] bool first_on_line(std::size_t i) {
    if (m_first.empty()) {
      m_first.assign(m_text.size(), 0);
      bool in_prefix = true;
      for (std::size_t j = 0; j < m_text.size(); ++j) {
        const char c = m_text[j];
        if (c == '\n' || c == '\r') {
          in_prefix = true;
          continue;
        }
        if (in_prefix && std::string_view(" \t>*+-.)0123456789").find(c) == std::string_view::npos) {
          m_first[j] = 1;
          in_prefix = false;
        }
      }
    }
    return i < m_first.size() && m_first[i] != 0;
  }

 private:
  std::string_view m_text;
  std::vector<std::uint8_t> m_first;
};

// Where a reader with GFM's autolink extension ends an address: it takes in
// every byte from the address on up to the first white space or "<",
// whatever Markdown those bytes write (a backslash that escapes that "<", a
// backtick that opens a code span), and reads on from there. The runs are
// asked for in text order, so each byte is read once.
class AddressRuns {
 public:
  explicit AddressRuns(std::string_view text) : m_text(text) {}

  // Whether the address at `from` runs up to a "<", or takes in a backtick
  // (which may open a code span, whose text would then read as Markdown,
  // tags and all).
  [[nodiscard]] bool runs_into_markup(std::size_t from) {
    // Nothing ends a run between an earlier start and the end found for it.
    if (from < m_from || from > m_end) {
      m_end = from;
      m_backtick = std::string_view::npos;
    }
    m_from = from;
    for (; m_end < m_text.size() && !ends_run(m_text[m_end]); ++m_end)
      if (m_text[m_end] == '`') m_backtick = m_end;
    return (m_end < m_text.size() && m_text[m_end] == '<') ||
           (m_backtick != std::string_view::npos && m_backtick >= from);
  }

 private:
  static bool ends_run(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '<';
  }

  std::string_view m_text;
  std::size_t m_from = 0;
  std::size_t m_end = 0;
  std::size_t m_backtick = std::string_view::npos;  // the last one of the run read so far
};

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

// The byte before which a backslash keeps a GFM reader from taking the
// address starting around `i` for an extended autolink, when one stands
// there: the ":" of "http://", "https://" or "ftp://" (any case, the scheme
// ending at `i`), or the "." of "www." (at `i`). The escape reads as the
// same character to every CommonMark reader.
std::optional<std::size_t> address_marker(std::string_view text, std::size_t i, std::size_t end) {
  if (text[i] == ':' && text.substr(i, 3) == "://") {
    for (const std::string_view scheme : {"http", "https", "ftp"}) {
      if (i >= scheme.size() &&
          equals_ignoring_ascii_case(text.substr(i - scheme.size(), scheme.size()), scheme))
        return i;
    }
  } else if ((text[i] == 'w' || text[i] == 'W') && i + 4 <= end &&
             equals_ignoring_ascii_case(text.substr(i, 3), "www") && text[i + 3] == '.') {
    return i + 3;
  }
  return std::nullopt;
}

// A text run with every "<" that may begin an HTML block written as "&lt;":
// one that is not escaped, comes before a letter, "/", "!" or "?" and has
// only indentation and container or list markers before it on its line.
// CommonMark readers of other versions know other block tag names ("<source"
// opens an HTML block in 0.30, not in 0.31), and such a block needs no
// complete tag. And every address in it that a GFM reader would take for an
// extended autolink running up to a "<" or over a backtick is no address to
// that reader: the "<" may be escaped for CommonMark or stand in a code
// span, but the autolink takes in what escapes or opens it, and the reader
// reads the "<" anew, as the start of a tag, or the span's text as Markdown,
// tags and all. Nothing when the run needs neither. Each
// byte is read a bounded number of times: a "<" that is not first on its
// line reads only itself, the backslashes before one are a run of their
// own, and the address runs are read in text order.
std::optional<std::string> escaped_text_run(std::string_view text, markdown::ByteRange range,
                                            LineOpeners& lines, AddressRuns& addresses) {
  std::string out;
  bool changed = false;
  const auto change = [&](std::size_t i) {
    if (!changed) out.assign(text.substr(range.start, i - range.start));
    changed = true;
  };
  for (std::size_t i = range.start; i < range.end; ++i) {
    const char c = text[i];
    if (c == '<' && i + 1 < text.size() && may_open_html(text[i + 1]) && lines.first_on_line(i)) {
      // First on its line, so nothing but markers and blanks before it: no
      // backslash escapes it.
      change(i);
      out += "&lt;";
      continue;
    }
    if (const auto marker = address_marker(text, i, range.end); marker && *marker < range.end) {
      if (addresses.runs_into_markup(i)) {
        change(i);
        out.append(text.substr(i, *marker - i));
        out += '\\';
        out += text[*marker];
        i = *marker;
        continue;
      }
    }
    if (changed) out += c;
  }
  if (!changed) return std::nullopt;
  return out;
}

// The link reference definitions between the top-level blocks whose
// destination is not public, each taken out with its lines (its label may be
// a private name, and no reader shows a definition anyway); the links that
// use one are replaced in the same reading. Lines there that these readings
// do not take for definitions go too: the parser took them for nothing a
// reader shows. Every other definition is written on one line
// (`one_line_definition`): readers of other CommonMark versions may take
// a later line of it for the start of an HTML block ("<source" in a title
// is one to CommonMark 0.30), which would end the definition and make the
// tag live. Definitions inside block quotes and lists stay as written,
// their links replaced all the same; only a block written from its stored
// Markdown as it stands (an image's) can put one there.
std::vector<Edit> private_definition_edits(std::string_view text, const markdown::CommonMarkTree& tree) {
  std::vector<Edit> edits;
  for (const DefinitionGap& gap : top_level_definition_gaps(text, tree)) {
    std::string replacement;
    const auto add_line = [&](std::size_t line, std::string_view written) {
      if (line > 0) replacement += '\n';
      replacement += written;
    };
    for (std::size_t line = 0; line < gap.lines.size(); ++line) {
      const std::size_t owner = gap.owners[line];
      if (owner == kNoDefinition) {
        if (gap.lines[line].find_first_not_of(" \t") == std::string::npos) add_line(line, gap.lines[line]);
        continue;
      }
      const LinkReferenceDefinition& definition = gap.definitions[owner];
      if (!is_public_http_destination(definition.destination)) continue;
      // A definition over several lines is written once, at its first.
      if (line > 0 && gap.owners[line - 1] == owner) continue;
      add_line(line, one_line_definition(definition));
    }
    if (replacement == text.substr(gap.start, gap.end - gap.start)) continue;
    edits.push_back({gap.start, gap.end, std::move(replacement)});
  }
  return edits;
}

// The edits of one reading, in text order: raw HTML written as text, each
// outermost link or image that is not public replaced, text that another
// reader may take for the start of an HTML block escaped, and the pipes
// inside code spans, links and images of a block that may read as a table
// escaped.
std::vector<Edit> unsafe_markup_edits(std::string_view text, bool escape_placeholders) {
  const markdown::CommonMarkTree tree = markdown::parse_commonmark(text);
  std::vector<Edit> edits;
  LineOpeners line_openers(text);
  AddressRuns address_runs(text);
  struct Visit {
    markdown::NodeId id;
    bool in_table;
  };
  std::vector<Visit> stack{{tree.root(), false}};
  while (!stack.empty()) {
    const auto [id, inherited_table] = stack.back();
    stack.pop_back();
    const markdown::NodeKind kind = tree.kind(id);
    const markdown::ByteRange range = tree.range(id);
    const std::string_view source = text.substr(range.start, range.end - range.start);
    if (kind == markdown::NodeKind::HtmlInline || kind == markdown::NodeKind::HtmlBlock) {
      edits.push_back({range.start, range.end, escaped_html(source)});
      continue;
    }
    if (const auto placeholder = private_link_placeholder(tree, id)) {
      const bool escape = escape_placeholders ||
                          joins_next(range.end < text.size() ? std::optional(text[range.end]) : std::nullopt);
      edits.push_back(
          {range.start, range.end, escape ? escaped_placeholder(*placeholder) : std::string(*placeholder)});
      continue;
    }
    if (kind == markdown::NodeKind::Text) {
      if (auto escaped = escaped_text_run(text, range, line_openers, address_runs))
        edits.push_back({range.start, range.end, *std::move(escaped)});
      continue;
    }
    if (inherited_table && (kind == markdown::NodeKind::Code || kind == markdown::NodeKind::Link ||
                            kind == markdown::NodeKind::Image)) {
      if (auto escaped = escaped_pipes(source)) {
        edits.push_back({range.start, range.end, *std::move(escaped)});
        continue;
      }
    }
    const bool in_table =
        inherited_table || ((kind == markdown::NodeKind::Paragraph || kind == markdown::NodeKind::Heading) &&
                            may_read_as_table(source));
    const std::size_t first_child_index = stack.size();
    for (markdown::NodeId child = tree.first_child(id); child != markdown::kNoNode;
         child = tree.next_sibling(child)) {
      stack.push_back({child, in_table});
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_child_index), stack.end());
  }
  std::vector<Edit> gap_edits = private_definition_edits(text, tree);
  if (!gap_edits.empty()) {
    edits.insert(edits.end(), std::make_move_iterator(gap_edits.begin()),
                 std::make_move_iterator(gap_edits.end()));
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.start < b.start; });
  }
  return edits;
}

// Readings with the plain placeholders first; should a placeholder keep
// forming a link (a definition labelled like it), escaped ones, which remove
// an unescaped "[" or "<" with every edit; past that, every "[" and "<" is
// written as a character reference, which no reader takes for markup.
constexpr int kPlainReadings = 4;
constexpr int kReadings = 16;

}  // namespace

std::string replace_internal_references(std::string_view text) {
  return apply_edits(text, internal_reference_edits(text));
}

std::string replace_private_uri_tokens(std::string_view text) {
  std::string out(text);
  for (const std::string_view prefix : kPrivateUriPrefixes)
    out = apply_edits(out, private_uri_edits(out, prefix));
  return out;
}

std::string sanitize_markdown_destinations(std::string_view text) {
  return apply_edits(text, destination_edits(text));
}

bool is_public_http_destination(std::string_view destination) {
  if (!destination.empty() && destination.front() == '#') return true;
  const std::optional<url::Url> parsed = url::parse(destination);
  if (!parsed) return false;
  if (!parsed->username.empty() || parsed->password) return false;
  switch (parsed->host_kind) {
    case url::HostKind::Domain: return domain_is_public(parsed->host);
    case url::HostKind::Ipv4: {
      const auto address = url::ipv4_address(*parsed);
      return address && ipv4_is_public(*address);
    }
    case url::HostKind::Ipv6: {
      const auto address = url::ipv6_address(*parsed);
      return address && ipv6_is_public(*address);
    }
  }
  return false;
}

std::string neutralize_share_markup(std::string markdown) {
  for (int reading = 0; reading < kReadings; ++reading) {
    const std::vector<Edit> edits = unsafe_markup_edits(markdown, reading >= kPlainReadings);
    if (edits.empty()) return markdown;
    markdown = apply_edits(markdown, edits);
  }
  std::string flattened;
  for (const char c : markdown) {
    if (c == '<') {
      flattened += "&lt;";
    } else if (c == '[') {
      flattened += "&#91;";
    } else {
      flattened += c;
    }
  }
  return flattened;
}

std::string public_share_markdown(const model::Document& document) {
  std::string title = document.title;
  std::replace(title.begin(), title.end(), '\n', ' ');
  std::replace(title.begin(), title.end(), '\r', ' ');
  // The title is cleaned as the heading line it becomes, which is how the
  // share's reader reads it; no edit reaches the marker in front of its text.
  constexpr std::string_view kMarker = "# ";
  const std::string heading = cleaned(
      heading_without_private_html(std::string(kMarker) + std::string(text::trim_unicode_whitespace(title))));
  title = heading.substr(kMarker.size());
  if (title.empty()) title = kUntitledShareTitle;
  std::vector<NamedReference> references;
  const model::Blocks blocks = blocks_for_share(document.blocks, references);
  const std::string body =
      cleaned(put_back_references(markdown::serialize_markdown_nested_as_read(blocks), references));
  std::string out = "# " + title + "\n\n";
  out += text::trim_unicode_whitespace(body);
  out += '\n';
  return neutralize_share_markup(std::move(out));
}

}  // namespace orvo::core::share
