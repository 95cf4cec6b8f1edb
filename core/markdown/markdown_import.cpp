/*
 * Turns Markdown text into blocks in one forward pass over its lines. The loop looks at the line
 * it stands on, picks a block form, and hands over to that form's method, which takes as many
 * lines as belong to it and returns the index where the loop goes on. Finished contents pass
 * through one place that counts them and either validates them or builds a block for the caller's
 * sink, which may stop the pass. The open list items are carried from line to line, since an
 * item's level depends on those before it. A failure at any step ends the import.
 */
#include "core/markdown/markdown_import.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "core/markdown/list_nesting.h"
#include "core/result.h"
#include "core/rich_text/inline_markdown.h"
#include "core/rich_text/markdown_lines.h"
#include "core/rich_text/markdown_table.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {
namespace {

using model::BlockContent;
using model::BlockKind;
using model::BlockProperties;
using rich_text::line_content;
using rich_text::MarkdownDialect;

using Lines = std::vector<std::string_view>;

bool is_blank_line(std::string_view line) { return text::is_blank(line_content(line)); }

// A line of nothing but backticks has no other character to find, so its whole length is the run;
// an empty line gives 0.
std::size_t backtick_run(std::string_view content) {
  const std::size_t end = content.find_first_not_of('`');
  return end == std::string_view::npos ? content.size() : end;
}

// A fence opens or closes a line whose content begins with three backticks.
bool is_fence_line(std::string_view content) { return backtick_run(content) >= 3; }

// The lines still carry their line ends, so joining them without a separator gives back the source
// of [begin, end) byte for byte.
std::string source_fragment(const Lines& lines, std::size_t begin, std::size_t end) {
  std::string fragment;
  for (std::size_t k = begin; k < end; ++k) fragment += lines[k];
  return fragment;
}

std::string join_lines(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) joined += '\n';
    joined += parts[k];
  }
  return joined;
}

// Relies on the heading kinds being consecutive enumerators: level 3 is Heading1 + 2. The level
// must be 1 to 6, which parse_single_line checks before calling.
BlockKind heading_kind(std::size_t level) {
  return static_cast<BlockKind>(static_cast<int>(BlockKind::Heading1) + static_cast<int>(level) - 1);
}

// Two spaces make a level, an odd one is dropped and 6 is the cap: 5 spaces give 2, 14 give 6.
// Below two spaces no "indent" is written at all. The importer replaces this value for list items,
// so it stands only for callers of parse_single_line itself.
BlockProperties indent_properties(std::size_t spaces) {
  nlohmann::json object = nlohmann::json::object();
  if (spaces >= 2) object["indent"] = std::min<std::size_t>(spaces / 2, 6);
  return BlockProperties(std::move(object));
}

// Holds the lines by reference and the sink by pointer, so both must outlive it.
struct Importer {
  const Lines& lines;
  MarkdownDialect dialect;
  const BlockSink* sink;  // none: only check each content
  std::size_t made = 0;
  // Stays false for a text that is empty or all blank, which tells for_each_markdown_block to add
  // one default block.
  bool made_any = false;
  bool stopped = false;
  // The list items the next one may nest under.
  ListNesting nesting{};

  // A list item's level from the items open before it (`ListNesting`),
  // rather than from its indentation alone; the item may open for the next.
  void nest(std::string_view c, SingleLineBlock& line) {
    // A heading or a quote also arrives here as a single line, and ends the list before it.
    if (!is_list_kind(line.kind)) {
      nesting.close_all();
      return;
    }
    const std::size_t spaces = std::min(c.find_first_not_of(' '), c.size());
    // The level has to be read before this item is opened below, because it comes from the items
    // already open.
    const std::uint64_t level = nesting.read(spaces);
    auto& properties = line.properties.mutable_value();
    if (level > 0) {
      properties["indent"] = level;
    } else {
      // parse_single_line may have set an indent from the spaces alone; left in place, it would
      // contradict the top level found here.
      properties.erase("indent");
    }
    const bool todo = line.kind == BlockKind::Todo;
    // The marker with its one space ("- ", "12. "); a to-do's box is text.
    const std::string_view rest = c.substr(spaces);
    // For "12. " the find gives 2, so the marker is 4 wide. It cannot miss: the line became an
    // ordered item by this same ". ".
    const std::size_t marker = line.kind == BlockKind::OrderedListItem ? rest.find(". ") + 2 : 2;
    if (!ListNesting::opens(rest.substr(0, marker), line.inline_text, todo)) return;
    // One to three more spaces before the text move where it starts; more
    // make the text indented code, which starts after the first.
    std::size_t text_column = spaces + marker;
    // "  -   text" has 2 spaces, a marker of 2 and 2 extra spaces, so its text starts at column 6.
    // With 4 or more extra spaces the column stays just after the marker. A to-do's box directly
    // follows the marker, so nothing is added.
    if (!todo) {
      const std::size_t extra = std::min(line.inline_text.find_first_not_of(' '), line.inline_text.size());
      if (extra <= 3) text_column += extra;
    }
    nesting.open(level, text_column);
  }

  // Equals the length of source_fragment for the same range, without building the string, so that
  // size limits can be checked before anything is copied.
  std::size_t fragment_size(std::size_t begin, std::size_t end) const {
    std::size_t size = 0;
    for (std::size_t k = begin; k < end; ++k) size += lines[k].size();
    return size;
  }

  // Stop just sets a flag: the calling method still returns its end index, and run leaves its loop
  // at the next test. Without a sink the content is validated and dropped.
  DomainResult<void> add(BlockContent content) {
    made_any = true;
    ++made;
    if (sink == nullptr) return content.validate();
    model::Block block = TRY(model::Block::create(std::move(content)));
    if ((*sink)(std::move(block)) == BlockSinkStep::Stop) stopped = true;
    return {};
  }

  // Returns the index after the table and its blank suffix, or nullopt.
  DomainResult<std::optional<std::size_t>> table(std::size_t i) {
    std::optional<rich_text::ParsedTable> parsed = TRY(rich_text::parse_table(lines, i, dialect));
    if (!parsed) return std::optional<std::size_t>{};
    const std::size_t end = consume_blank_suffix(lines, lines.size(), parsed->next_line);
    BlockContent content;
    content.kind = BlockKind::Table;
    if (parsed->quoted) content.properties.mutable_value()["quoted"] = true;
    std::string fragment = source_fragment(lines, i, end);
    // The trimmed text is a view into `fragment`, so it is copied here, before the fragment is
    // moved away below.
    content.markdown_source = parsed->quoted ? join_lines(parsed->source_lines)
                                             : std::string(text::trim_end_unicode_whitespace(fragment));
    content.original_markdown = std::move(fragment);
    rich_text::TableContent body{std::move(parsed->alignments), std::move(parsed->rows)};
    content.body = std::move(body);
    // Read from the stored body, since the parsed rows have been moved into it.
    content.content = rich_text::block_body_plain_text(*content.body);
    TRY(add(std::move(content)));
    return std::optional<std::size_t>(end);
  }

  DomainResult<std::size_t> thematic_break(std::size_t i) {
    const std::size_t end = consume_blank_suffix(lines, lines.size(), i + 1);
    BlockContent content;
    content.kind = BlockKind::ThematicBreak;
    // The source is the bare line, while the original also keeps the line end and the blank lines
    // after it, so that originals joined together keep the spacing.
    content.markdown_source = std::string(line_content(lines[i]));
    content.original_markdown = source_fragment(lines, i, end);
    TRY(add(std::move(content)));
    return end;
  }

  // The code runs to the first line that begins with at least as many
  // backticks as the opening fence, or to the end of the text; blank lines
  // after it belong to no block.
  DomainResult<std::size_t> fenced_code(std::size_t i) {
    const std::string_view opening = line_content(lines[i]);
    // The length matters for closing: in a block opened with four backticks, a line of three is
    // code.
    const std::size_t fence = backtick_run(opening);
    const std::string info(text::trim_unicode_whitespace(opening.substr(fence)));
    std::string code;
    std::size_t k = i + 1;
    bool closed = false;
    for (; k < lines.size(); ++k) {
      if (backtick_run(line_content(lines[k])) >= fence) {
        closed = true;
        break;
      }
      code += lines[k];
    }
    // The closing fence belongs to the block; when there is none, k is already past the last line.
    const std::size_t end = closed ? k + 1 : k;
    // Drops the line feed that ends the last code line and no more: "a\n\n" becomes "a\n", so a
    // blank line before the closing fence survives.
    if (code.ends_with('\n')) code.pop_back();

    BlockContent content;
    content.kind = BlockKind::CodeBlock;
    content.content = code;
    content.properties.mutable_value()["language"] = info;
    content.original_markdown = source_fragment(lines, i, end);
    content.markdown_source = code;
    // `code` is moved last, after the two copies above.
    content.body = rich_text::CodeContent{std::move(code), info};
    TRY(add(std::move(content)));
    return end;
  }

  DomainResult<std::size_t> single_line(std::size_t i, SingleLineBlock line) {
    // Must run before the properties are moved into the content, since it rewrites the indent in
    // them.
    nest(line_content(lines[i]), line);
    const std::size_t end = consume_blank_suffix(lines, lines.size(), i + 1);
    // Refuses too large a line before the inline parser works on it.
    TRY(model::refuse_oversized_inline_markdown(line.inline_text, fragment_size(i, end)));
    BlockContent content = TRY(inline_content(line.kind, line.inline_text, dialect));
    content.properties = std::move(line.properties);
    content.original_markdown = source_fragment(lines, i, end);
    TRY(add(std::move(content)));
    return end;
  }

  DomainResult<std::size_t> paragraph(std::size_t i) {
    // The first line is taken untested, as run has already ruled out the other forms; this also
    // ensures that the index advances.
    std::string text(line_content(lines[i]));
    std::size_t k = i + 1;
    for (; k < lines.size(); ++k) {
      const std::string_view c = line_content(lines[k]);
      // A table is not among the things that end a paragraph, so a table header directly below a
      // paragraph line becomes part of its text.
      if (text::is_blank(c) || is_fence_line(c) || is_thematic_break(c) || parse_single_line(c)) break;
      text += '\n';
      text += c;
    }
    const std::size_t end = consume_blank_suffix(lines, lines.size(), k);
    TRY(model::refuse_oversized_inline_markdown(text, fragment_size(i, end)));
    BlockContent content = TRY(inline_content(BlockKind::Paragraph, text, dialect));
    content.original_markdown = source_fragment(lines, i, end);
    TRY(add(std::move(content)));
    return end;
  }

  DomainResult<void> run() {
    std::size_t i = 0;
    while (i < lines.size() && !stopped) {
      const std::string_view c = line_content(lines[i]);
      if (text::is_blank(c)) {
        ++i;
        continue;
      }
      // An opening fence is recognised before tables: a fence followed by a
      // line of hyphens (YAML in a code block) is code, not a table header.
      // Every block but a list item closes the open items.
      if (is_fence_line(c)) {
        nesting.close_all();
        i = TRY(fenced_code(i));
        continue;
      }
      if (dialect.tables) {
        const std::optional<std::size_t> after = TRY(table(i));
        if (after) {
          nesting.close_all();
          i = *after;
          continue;
        }
      }
      // Tested before list items because "- - -" would otherwise be read as a bullet with the text
      // "- -".
      if (is_thematic_break(c)) {
        nesting.close_all();
        i = TRY(thematic_break(i));
      } else if (std::optional<SingleLineBlock> line = parse_single_line(c)) {
        // List items stay open in this branch alone; nest decides whether the line closes them.
        i = TRY(single_line(i, std::move(*line)));
      } else {
        nesting.close_all();
        i = TRY(paragraph(i));
      }
    }
    return {};
  }
};

// The number of an ordered item: digits before the first ". ", which must fit
// in 64 bits.
std::optional<std::uint64_t> ordinal_of(std::string_view digits) {
  // Rejects prose such as "Mr. Smith", where "Mr" stands before the first ". ".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 18446744073709551615 is the largest number accepted; one more sets an error code and gives
  // nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

DomainResult<model::Blocks> parse_markdown(std::string_view text) {
  return parse_markdown_blocks(text, rich_text::kSystemMarkdownDialect);
}

DomainResult<model::Blocks> parse_markdown_blocks(std::string_view text, MarkdownDialect dialect) {
  model::Blocks blocks;
  TRY(for_each_markdown_block(text, dialect, [&blocks](model::Block block) {
    blocks.push_back(std::move(block));
    return BlockSinkStep::Continue;
  }));
  return blocks;
}

// Returns false if the sink asked to stop, even at the last block, and true otherwise. The lines
// are views into `text`, which must stay alive during the call.
DomainResult<bool> for_each_markdown_block(std::string_view text, MarkdownDialect dialect,
                                           const BlockSink& sink) {
  const Lines lines = rich_text::split_markdown_lines(text);
  Importer importer{lines, dialect, &sink};
  TRY(importer.run());
  if (!importer.made_any) TRY(importer.add(BlockContent{}));
  return !importer.stopped;
}

// Runs the same pass without a sink, so contents are validated but no blocks are built. A blank
// text counts as 1, matching the default block an import would add.
DomainResult<std::size_t> check_markdown_blocks(std::string_view text, MarkdownDialect dialect) {
  const Lines lines = rich_text::split_markdown_lines(text);
  Importer importer{lines, dialect, nullptr};
  TRY(importer.run());
  return std::max<std::size_t>(importer.made, 1);
}

std::optional<SingleLineBlock> parse_single_line(std::string_view c) {
  const std::size_t hashes = c.find_first_not_of('#');
  // Needs one to six hashes at the very start and then a space: "####### a" and a bare "##" are
  // not headings. Further spaces stay in the text.
  if (hashes != std::string_view::npos && hashes >= 1 && hashes <= 6 && c[hashes] == ' ') {
    return SingleLineBlock{heading_kind(hashes), std::string(c.substr(hashes + 1)), BlockProperties()};
  }

  std::size_t spaces = c.find_first_not_of(' ');
  if (spaces == std::string_view::npos) spaces = c.size();
  const std::string_view r = c.substr(spaces);

  // Must come before the bullet test, which "- [x] " would also pass. Without the space after the
  // box, "- [ ]" falls through and becomes a bullet with the text "[ ]".
  if (r.size() >= 6 && (r.starts_with("- [ ] ") || r.starts_with("- [x] ") || r.starts_with("- [X] "))) {
    BlockProperties properties = indent_properties(spaces);
    properties.mutable_value()["checked"] = r[3] != ' ';
    return SingleLineBlock{BlockKind::Todo, std::string(r.substr(6)), std::move(properties)};
  }
  // Quotes are matched on the whole line, not on `r`, so an indented ">" does not make one.
  if (c == ">") return SingleLineBlock{BlockKind::Quote, std::string(), BlockProperties()};
  if (c.starts_with("> "))
    return SingleLineBlock{BlockKind::Quote, std::string(c.substr(2)), BlockProperties()};
  if (r.starts_with("- ") || r.starts_with("* ") || r.starts_with("+ ")) {
    return SingleLineBlock{BlockKind::UnorderedListItem, std::string(r.substr(2)), indent_properties(spaces)};
  }
  // The first ". " decides: "3. a. b" is item 3 with the text "a. b", while "see 3. x" fails on
  // "see 3".
  if (const std::size_t dot = r.find(". "); dot != std::string_view::npos) {
    // A number too large for 64 bits keeps the line as text rather than
    // becoming item number 1.
    if (const std::optional<std::uint64_t> ordinal = ordinal_of(r.substr(0, dot))) {
      BlockProperties properties = indent_properties(spaces);
      properties.mutable_value()["ordinal"] = *ordinal;
      return SingleLineBlock{BlockKind::OrderedListItem, std::string(r.substr(dot + 2)),
                             std::move(properties)};
    }
  }
  return std::nullopt;
}

// Takes three or more of one marker with whitespace between them: "* * *" passes, "--" is too
// short and "-*-" mixes markers.
bool is_thematic_break(std::string_view content) {
  const std::string_view trimmed = text::trim_unicode_whitespace(content);
  if (trimmed.empty()) return false;
  const char marker = trimmed.front();
  if (marker != '*' && marker != '-' && marker != '_') return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    if (trimmed[pos] == marker) {
      ++count;
      ++pos;
      continue;
    }
    // Whitespace may be several bytes long, so it is decoded and skipped by its length; bytes that
    // do not decode make the line no break.
    const std::optional<text::DecodedChar> c = text::decode_utf8_at(trimmed, pos);
    if (!c || !text::is_unicode_whitespace(c->code_point)) return false;
    pos += c->length;
  }
  return count >= 3;
}

// Returns the first index from `index` on whose line is not blank, or `count` if there is none. An
// index already at the end comes back unchanged.
std::size_t consume_blank_suffix(const std::vector<std::string_view>& lines, std::size_t count,
                                 std::size_t index) {
  while (index < count && is_blank_line(lines[index])) ++index;
  return index;
}

DomainResult<BlockContent> inline_content(BlockKind kind, std::string_view markdown,
                                          MarkdownDialect dialect) {
  rich_text::InlineNodes inlines =
      TRY(rich_text::parse_inline_markdown(markdown, dialect, model::inline_definitions(kind)));
  BlockContent content;
  content.kind = kind;
  // The plain text is taken before the tree is moved into the body. Properties and original
  // Markdown are left for the caller to fill in.
  content.content = rich_text::inline_plain_text(inlines);
  content.markdown_source = std::string(markdown);
  content.body = rich_text::InlineContent{std::move(inlines)};
  return content;
}

}  // namespace orvo::core::markdown
