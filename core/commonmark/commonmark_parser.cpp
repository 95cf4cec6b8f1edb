// The block phase of the CommonMark parser, and the driver that runs the
// inline phase over every paragraph and heading once all link reference
// definitions are known.
//
// Design note. The input is read one line at a time. For each line:
//   1. the open containers are matched from the root down (a block quote needs
//      its ">", a list item its indentation, a fenced code block may close);
//   2. new container and leaf blocks are opened at the first unmatched point;
//   3. the rest of the line goes to the deepest open block: a lazy paragraph
//      continuation, a code or HTML line, a new paragraph, or nothing.
// Invariants kept throughout:
//   (a) only the last child of an open block may be open;
//   (b) a block's range starts at its first marker byte and ends at the end of
//       the last line it took (line ending excluded); a closed block's end is
//       at least the end of each of its children;
//   (c) the inline content of a paragraph or heading is its lines joined by
//       LF, without indentation or container markers, with a ContentMap that
//       leads every content offset back to an input offset.

#include "core/commonmark/commonmark_parser.h"

#include <algorithm>

#include "core/commonmark/commonmark_internal.h"

namespace orvo::core::markdown {

// Picks the last segment that starts at or before the offset and adds the distance into it. With
// segments {0,2} and {6,12}, offset 8 gives 12 + 2 = 14. Offset 5, the LF that joins the two
// lines, still belongs to the first segment and gives 7, the place of the line ending in the
// input.
std::size_t ContentMap::to_source(std::size_t offset) const {
  // The remembered segment only helps lookups that move forward. An offset before it starts again
  // from the first segment.
  if (m_hint >= m_segments.size() || m_segments[m_hint].content > offset) m_hint = 0;
  // Most lookups move forward a little from the previous one.
  while (m_hint + 1 < m_segments.size() && m_segments[m_hint + 1].content <= offset) {
    // When even the segment eight places ahead starts at or before the offset, stepping would be
    // slow, so a binary search takes over from here.
    if (m_hint + 8 < m_segments.size() && m_segments[m_hint + 8].content <= offset) {
      const auto found =
          std::upper_bound(m_segments.begin() + static_cast<std::ptrdiff_t>(m_hint), m_segments.end(), offset,
                           [](std::size_t key, const Segment& s) { return key < s.content; });
      // upper_bound gives the first segment that starts after the offset, so the one before it
      // holds the offset. The subtraction cannot go below zero, because segments at and after
      // m_hint are already known to qualify.
      m_hint = static_cast<std::size_t>(found - m_segments.begin()) - 1;
      break;
    }
    ++m_hint;
  }
  const Segment& s = m_segments[m_hint];
  return s.source + (offset - s.content);
}

// Rebases the map after the first `offset` bytes of the content were erased. With {0,0} and
// {10,12}, dropping 4 gives {0,4} and {6,12}. Dropping 10 leaves only {0,12}, as the first line is
// then gone entirely.
void ContentMap::drop_before(std::size_t offset) {
  std::vector<Segment> kept;
  for (std::size_t i = 0; i < m_segments.size(); ++i) {
    const bool last = i + 1 == m_segments.size();
    // A segment is gone once its successor starts at or before the cut. The last segment has no
    // successor and is kept, so a map that held lines does not become empty here.
    if (!last && m_segments[i + 1].content <= offset) continue;
    Segment s = m_segments[i];
    if (s.content < offset) {
      s.source += offset - s.content;
      s.content = 0;
    } else {
      s.content -= offset;
    }
    kept.push_back(s);
  }
  m_segments = std::move(kept);
  // The old hint counted segments of the replaced list.
  m_hint = 0;
}

namespace {

// A tab reaches to the next column that is a multiple of this, so its width is 1 to 4 columns
// depending on where it stands.
constexpr std::size_t kTabStop = 4;
constexpr std::size_t kCodeIndent = 4;

// Per-block state while the block phase runs, indexed by node id.
struct BlockState {
  // Cleared by finalize(). Step 1 of process_line() walks down through last children for as long
  // as this is set.
  bool open = true;
  // Read by finalize_list() to tell tight lists from loose ones, and kept up to date by add_text()
  // on each line that reaches it.
  bool last_line_blank = false;
  bool fenced = false;
  char fence_char = 0;
  std::size_t fence_length = 0;
  // Indentation of the opening fence. Up to this many columns of spacing are taken off each
  // content line, so a block indented as a whole reads as if it stood at the margin.
  std::size_t fence_offset = 0;
  // Start condition 1 to 7 of an HTML block, which also decides how it ends: 6 and 7 at a blank
  // line, 1 to 5 at a line that holds their end.
  int html_type = 0;
  std::size_t marker_offset = 0;  // list item: indentation of the marker
  std::size_t padding = 0;        // list item: marker width plus spacing
  // Lets add_text() recognise an item whose opening line holds nothing but the marker.
  std::size_t start_line = 0;
  std::string content;  // inline content, code or HTML text
  ContentMap map;
};

// Lists hold only items, and items stand only in lists. add_child() relies on this to close blocks
// upward until one accepts the new child, which is how a paragraph after a list ends that list.
bool can_contain(NodeKind parent, NodeKind child) {
  switch (parent) {
    case NodeKind::Document:
    case NodeKind::BlockQuote:
    case NodeKind::Item: return child != NodeKind::Item;
    case NodeKind::List: return child == NodeKind::Item;
    default: return false;
  }
}

bool accepts_lines(NodeKind kind) {
  return kind == NodeKind::Paragraph || kind == NodeKind::Heading || kind == NodeKind::CodeBlock;
}

bool is_container(NodeKind kind) {
  return kind == NodeKind::BlockQuote || kind == NodeKind::List || kind == NodeKind::Item;
}

// Copies the runs between NUL bytes in one piece each. A NUL grows from one byte to the three of
// U+FFFD, so offsets in the result no longer match the line's. It is used for code and HTML text,
// which is stored without a ContentMap.
void append_replacing_nul(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.append(text.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + 1;
    }
  }
  out.append(text.substr(run));
}

struct ListMarker {
  std::size_t length = 0;  // bytes of the marker itself
  ListInfo info;
};

class BlockParser {
 public:
  // Keeps a view of the input and a reference to the tree, so both must outlive the parser.
  BlockParser(std::string_view input, CommonMarkOptions options, CommonMarkTree& tree)
      : m_input(input), m_options(options), m_builder(tree) {}

  void run() {
    m_builder.set_input(m_input);
    const NodeId root = m_builder.add(NodeKind::Document, {0, m_input.size()});
    // m_states is indexed by node id, so each node added during the block phase needs a state
    // added with it. This one is the document's.
    m_states.emplace_back();
    m_tip = root;
    std::size_t pos = 0;
    while (pos < m_input.size()) {
      std::size_t end = pos;
      while (end < m_input.size() && !is_line_end(m_input[end])) ++end;
      m_line_start = pos;
      m_line = m_input.substr(pos, end - pos);
      process_line();
      ++m_line_number;
      if (end < m_input.size()) {
        // CR LF is one line ending, while a lone CR or LF is one each. An ending on the last line
        // starts no further empty line, because the loop stops at the end of the input.
        end += (m_input[end] == '\r' && end + 1 < m_input.size() && m_input[end + 1] == '\n') ? 2 : 1;
      }
      pos = end;
    }
    while (m_tip != kNoNode) m_tip = finalize(m_tip);
    parse_all_inlines(root);
  }

 private:
  // --- Line state -----------------------------------------------------------

  [[nodiscard]] char peek(std::size_t pos) const { return pos < m_line.size() ? m_line[pos] : '\0'; }
  [[nodiscard]] bool at_line_end(std::size_t pos) const { return pos >= m_line.size(); }
  [[nodiscard]] std::size_t line_end_source() const { return m_line_start + m_line.size(); }

  // Measures the spacing ahead without consuming it. Tabs count by column: for a space and a tab
  // from column 0, the space leads to column 1 and the tab adds 3, so m_indent is 4 and the line
  // counts as indented. The results are stale after any advance_offset(), so callers measure again
  // before relying on them.
  void find_first_nonspace() {
    std::size_t chars_to_tab = kTabStop - (m_column % kTabStop);
    m_first_nonspace = m_offset;
    m_first_nonspace_column = m_column;
    while (m_first_nonspace < m_line.size()) {
      const char c = m_line[m_first_nonspace];
      if (c == ' ') {
        ++m_first_nonspace;
        ++m_first_nonspace_column;
        if (--chars_to_tab == 0) chars_to_tab = kTabStop;
      } else if (c == '\t') {
        ++m_first_nonspace;
        m_first_nonspace_column += chars_to_tab;
        chars_to_tab = kTabStop;
      } else {
        break;
      }
    }
    m_indent = m_first_nonspace_column - m_column;
    m_blank = m_first_nonspace >= m_line.size();
  }

  // Consumes `count` columns, or `count` bytes when `columns` is false. Counted in columns, it can
  // stop inside a tab: one column into a tab at column 2 leads to column 3 with m_offset still on
  // the tab and m_partially_consumed_tab set. One more column ends the tab and moves m_offset past
  // it.
  void advance_offset(std::size_t count, bool columns) {
    while (count > 0 && m_offset < m_line.size()) {
      if (m_line[m_offset] == '\t') {
        const std::size_t chars_to_tab = kTabStop - (m_column % kTabStop);
        if (columns) {
          m_partially_consumed_tab = chars_to_tab > count;
          const std::size_t step = std::min(count, chars_to_tab);
          m_column += step;
          m_offset += m_partially_consumed_tab ? 0 : 1;
          count -= step;
        } else {
          m_partially_consumed_tab = false;
          m_column += chars_to_tab;
          m_offset += 1;
          count -= 1;
        }
      } else {
        m_partially_consumed_tab = false;
        ++m_offset;
        ++m_column;
        --count;
      }
    }
  }

  // --- Tree ------------------------------------------------------------------

  BlockState& state(NodeId id) { return m_states[id]; }
  NodeKind kind(NodeId id) { return m_builder.node(id).kind; }

  NodeId open_last_child(NodeId id) {
    const NodeId child = m_builder.node(id).last_child;
    return (child != kNoNode && m_states[child].open) ? child : kNoNode;
  }

  void extend_to_line_end(NodeId id) {
    auto& range = m_builder.node(id).range;
    range.end = std::max(range.end, line_end_source());
  }

  // Closes parents until one can hold the new kind, then appends the child with a range that
  // reaches the end of the current line. Adding the state may move m_states, so a BlockState
  // reference taken before the call must not be used after it.
  NodeId add_child(NodeId parent, NodeKind child_kind, std::size_t source_start) {
    while (!can_contain(kind(parent), child_kind)) parent = finalize(parent);
    const NodeId child = m_builder.add(child_kind, {source_start, line_end_source()});
    m_states.emplace_back();
    m_states.back().start_line = m_line_number;
    m_builder.append_child(parent, child);
    return child;
  }

  // Closes a block; returns its parent.
  NodeId finalize(NodeId id) {
    BlockState& s = state(id);
    s.open = false;
    const NodeId parent = m_builder.node(id).parent;
    switch (kind(id)) {
      case NodeKind::Paragraph: finalize_paragraph(id); break;
      case NodeKind::CodeBlock: finalize_code_block(id); break;
      case NodeKind::HtmlBlock: {
        std::string& text = s.content;
        // add_line_to() ends each line with LF, and the literal of an HTML block leaves out the
        // last one.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        m_builder.node(id).literal = m_builder.store(text);
        // The text now lives in the tree's pool. Swapping with an empty string gives the buffer
        // back, which clear() need not do.
        std::string().swap(text);
        break;
      }
      case NodeKind::List: finalize_list(id); break;
      default: break;
    }
    // A paragraph that held only definitions was unlinked above and has no parent any more, so it
    // must not stretch the range of the block that held it. Otherwise the parent grows to cover
    // the child, as lazy lines extend only the paragraph itself.
    if (parent != kNoNode && m_builder.node(id).parent == parent) {
      auto& parent_range = m_builder.node(parent).range;
      parent_range.end = std::max(parent_range.end, m_builder.node(id).range.end);
    }
    return parent;
  }

  // Reads the link reference definitions at the start of a paragraph. Returns
  // whether any content is left.
  bool resolve_reference_definitions(NodeId id) {
    BlockState& s = state(id);
    const std::size_t consumed = parse_reference_definitions(m_builder, s.content, m_references);
    if (consumed == 0) return true;
    s.content.erase(0, consumed);
    const bool has_content = std::any_of(s.content.begin(), s.content.end(),
                                         [](char c) { return !is_space_or_tab(c) && c != '\n'; });
    // Without content left, the map is emptied together with the text, so that a line added later
    // starts both at offset 0.
    if (!has_content) {
      s.content.clear();
      s.map = ContentMap();
      return false;
    }
    // The map is rebased first, so that content offset 0 means the first byte left. If the
    // definitions took 8 bytes, the block now starts where byte 8 of the old content stood in the
    // input.
    s.map.drop_before(consumed);
    m_builder.node(id).range.start = s.map.to_source(0);
    return true;
  }

  void finalize_paragraph(NodeId id) {
    if (!resolve_reference_definitions(id) || state(id).content.empty()) {
      // Only definitions: the paragraph leaves no node.
      m_builder.unlink(id);
    }
  }

  void finalize_code_block(NodeId id) {
    BlockState& s = state(id);
    std::string& text = s.content;
    if (!s.fenced) {
      // Trailing blank lines are not part of an indented code block. Every
      // line of `text` ends with LF.
      std::size_t keep = text.size();
      while (keep > 0) {
        // keep - 1 is the LF of the last kept line, so the search for the line before starts at
        // keep - 2, which would wrap around when keep is 1. For "a", LF, LF, the empty second line
        // is dropped and keep goes from 3 to 2. The next round finds "a" and stops.
        const std::size_t previous = keep >= 2 ? text.rfind('\n', keep - 2) : std::string::npos;
        const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
        const std::string_view line(text.data() + begin, keep - 1 - begin);
        if (!std::all_of(line.begin(), line.end(), [](char c) { return is_space_or_tab(c); })) break;
        keep = begin;
      }
      text.resize(keep);
    }
    m_builder.node(id).literal = m_builder.store(text);
    std::string().swap(text);
  }

  // Follows last children down through lists and items, since add_text() clears the flag on
  // ancestors and a blank line at the end of a nested list is recorded further down.
  bool ends_with_blank_line(NodeId id) {
    while (id != kNoNode) {
      if (state(id).last_line_blank) return true;
      const NodeKind k = kind(id);
      if (k != NodeKind::List && k != NodeKind::Item) return false;
      id = m_builder.node(id).last_child;
    }
    return false;
  }

  // A list is loose when a blank line separates two of its items or two blocks directly inside one
  // item. In "- a", blank, "- b" the first item ends blank and has a successor, so the list is
  // loose. A blank line after the last block of the last item separates nothing and is ignored.
  void finalize_list(NodeId id) {
    bool tight = true;
    for (NodeId item = m_builder.node(id).first_child; item != kNoNode && tight;
         item = m_builder.node(item).next) {
      if (state(item).last_line_blank && m_builder.node(item).next != kNoNode) {
        tight = false;
        break;
      }
      for (NodeId sub = m_builder.node(item).first_child; sub != kNoNode; sub = m_builder.node(sub).next) {
        if ((m_builder.node(item).next != kNoNode || m_builder.node(sub).next != kNoNode) &&
            ends_with_blank_line(sub)) {
          tight = false;
          break;
        }
      }
    }
    m_builder.list(id).tight = tight;
  }

  // --- Scanners over the current line -------------------------------------------

  [[nodiscard]] std::size_t scan_thematic_break(std::size_t pos) const {
    // Needs three or more of one character with only spacing between them, so "* * *" matches with
    // length 5 and "**" does not.
    const char c = peek(pos);
    if (c != '*' && c != '-' && c != '_') return 0;
    std::size_t count = 0;
    std::size_t p = pos;
    while (p < m_line.size()) {
      if (m_line[p] == c) {
        ++count;
      } else if (!is_space_or_tab(m_line[p])) {
        return 0;
      }
      ++p;
    }
    return count >= 3 ? p - pos : 0;
  }

  // Reads up to seven hashes so that a run of seven is seen as too long, not taken as level 6.
  // Spacing or the line end must follow: "#a" is text, and a lone "#" is an empty heading.
  [[nodiscard]] std::size_t scan_atx_start(std::size_t pos) const {
    std::size_t p = pos;
    while (p < m_line.size() && m_line[p] == '#' && p - pos < 7) ++p;
    const std::size_t level = p - pos;
    if (level == 0 || level > 6) return 0;
    if (!at_line_end(p) && !is_space_or_tab(m_line[p])) return 0;
    return level;
  }

  [[nodiscard]] std::size_t scan_open_fence(std::size_t pos) const {
    const char c = peek(pos);
    if (c != '`' && c != '~') return 0;
    std::size_t p = pos;
    while (p < m_line.size() && m_line[p] == c) ++p;
    const std::size_t length = p - pos;
    if (length < 3) return 0;
    // A backtick later in the line means inline code, such as a word between triple backticks, not
    // an opening fence. Tilde fences have no such limit.
    if (c == '`' && m_line.find('`', p) != std::string_view::npos) return 0;
    return length;
  }

  // Gives the length of the run so that the caller can compare it with the opening fence, which a
  // closing one must at least equal. Anything but spacing after the run makes it content.
  [[nodiscard]] std::size_t scan_close_fence(std::size_t pos, char fence_char) const {
    std::size_t p = pos;
    while (p < m_line.size() && m_line[p] == fence_char) ++p;
    const std::size_t length = p - pos;
    if (length < 3) return 0;
    while (p < m_line.size() && is_space_or_tab(m_line[p])) ++p;
    return at_line_end(p) ? length : 0;
  }

  [[nodiscard]] int scan_setext_underline(std::size_t pos) const {
    const char c = peek(pos);
    if (c != '=' && c != '-') return 0;
    std::size_t p = pos;
    while (p < m_line.size() && m_line[p] == c) ++p;
    while (p < m_line.size() && is_space_or_tab(m_line[p])) ++p;
    if (!at_line_end(p)) return 0;
    return c == '=' ? 1 : 2;
  }

  [[nodiscard]] std::optional<ListMarker> parse_list_marker(std::size_t pos,
                                                            bool interrupts_paragraph) const {
    ListMarker marker;
    std::size_t p = pos;
    const char c = peek(p);
    // A line such as "* * *" is a thematic break and must not be read as three nested bullets.
    if ((c == '*' || c == '-' || c == '+') && scan_thematic_break(pos) == 0) {
      ++p;
      marker.info.bullet = c;
    } else if (is_ascii_digit(c)) {
      std::uint64_t start = 0;
      std::size_t digits = 0;
      // Nine digits at most. A tenth would stand where the delimiter is expected, so the whole
      // marker is refused.
      while (p < m_line.size() && is_ascii_digit(m_line[p]) && digits < 9) {
        start = start * 10 + static_cast<std::uint64_t>(m_line[p] - '0');
        ++p;
        ++digits;
      }
      // Only a list starting at 1 may interrupt a paragraph, so a wrapped line that happens to
      // begin with "1986." stays text.
      if (interrupts_paragraph && start != 1) return std::nullopt;
      const char delimiter = peek(p);
      if (delimiter != '.' && delimiter != ')') return std::nullopt;
      ++p;
      marker.info.ordered = true;
      marker.info.start = start;
      marker.info.delimiter = delimiter == '.' ? ListDelimiter::Period : ListDelimiter::Paren;
    } else {
      return std::nullopt;
    }
    if (!at_line_end(p) && !is_space_or_tab(m_line[p])) return std::nullopt;
    // A marker with nothing after it cannot interrupt a paragraph either, so a lone "-" or "1."
    // there opens no item.
    if (interrupts_paragraph) {
      std::size_t q = p;
      while (q < m_line.size() && is_space_or_tab(m_line[q])) ++q;
      if (at_line_end(q)) return std::nullopt;
    }
    marker.length = p - pos;
    return marker;
  }

  // --- The three steps of a line -------------------------------------------------

  void process_line() {
    m_offset = 0;
    m_column = 0;
    m_partially_consumed_tab = false;
    m_blank = false;
    m_skip_line_content = false;

    bool all_matched = true;
    int depth = 0;
    NodeId container = m_builder.tree().root();
    // Step 1: match the open blocks.
    while (true) {
      const NodeId child = open_last_child(container);
      if (child == kNoNode) break;
      container = child;
      find_first_nonspace();
      bool matched = true;
      switch (kind(container)) {
        case NodeKind::BlockQuote:
          if (m_indent <= 3 && peek(m_first_nonspace) == '>') {
            advance_offset(m_indent + 1, true);
            // One column after ">" belongs to the marker. When a tab follows, only that column is
            // taken: for ">" at column 0 the tab spans 3 columns, and the other 2 still count as
            // indentation inside the quote.
            if (is_space_or_tab(peek(m_offset))) advance_offset(1, true);
            extend_to_line_end(container);
          } else {
            matched = false;
          }
          break;
        case NodeKind::Item: {
          const BlockState& s = state(container);
          // The columns needed are those of the marker's indentation, the marker and its spacing.
          // For "  - a" that is 2 + 2, so later lines need 4 to stay in the item.
          if (m_indent >= s.marker_offset + s.padding) {
            advance_offset(s.marker_offset + s.padding, true);
            extend_to_line_end(container);
          } else if (m_blank && m_builder.node(container).first_child != kNoNode) {
            // A blank line with too little indentation still belongs to an item that has content.
            // An item that is still empty ends here, so its content can begin at most one line
            // after the marker.
            advance_offset(m_first_nonspace - m_offset, false);
          } else {
            matched = false;
          }
          break;
        }
        // A list matches any line. Whether the line stays in it is decided by its item, or by a
        // new item in step 2.
        case NodeKind::List: break;
        case NodeKind::CodeBlock: {
          BlockState& s = state(container);
          if (s.fenced) {
            if (m_indent <= 3 && peek(m_first_nonspace) == s.fence_char &&
                scan_close_fence(m_first_nonspace, s.fence_char) >= s.fence_length) {
              // A closing fence ends the block and the line.
              m_builder.node(container).closed = true;
              extend_to_line_end(container);
              // Returns without add_text(), so the closing fence never becomes content, and the
              // tip moves up to the parent.
              m_tip = finalize(container);
              return;
            }
            std::size_t i = s.fence_offset;
            while (i > 0 && is_space_or_tab(peek(m_offset))) {
              advance_offset(1, true);
              --i;
            }
          } else if (m_indent >= kCodeIndent) {
            advance_offset(kCodeIndent, true);
          } else if (m_blank) {
            advance_offset(m_first_nonspace - m_offset, false);
          } else {
            matched = false;
          }
          break;
        }
        case NodeKind::HtmlBlock: {
          const int type = state(container).html_type;
          // Types 1 to 5 keep blank lines as content and are closed in add_text().
          if (m_blank && (type == 6 || type == 7)) matched = false;
          break;
        }
        case NodeKind::Paragraph:
          if (m_blank) matched = false;
          break;
        // Headings and thematic breaks take a single line, so the next line never matches them.
        default: matched = false; break;
      }
      if (!matched) {
        // The parent is the last block that did match. The unmatched ones stay open for now,
        // because the line may still be a lazy continuation.
        container = m_builder.node(container).parent;
        all_matched = false;
        break;
      }
      if (is_container(kind(container))) ++depth;
    }
    const NodeId last_matched = container;

    // Step 2: open new blocks.
    bool maybe_lazy = kind(m_tip) == NodeKind::Paragraph;
    // One line can open several blocks, one per pass: "> - # a" opens a quote, then a list with
    // its item, then a heading. The order of the tests matters, since some markers could be read
    // in more than one way.
    while (kind(container) != NodeKind::CodeBlock && kind(container) != NodeKind::HtmlBlock) {
      find_first_nonspace();
      const bool indented = m_indent >= kCodeIndent;
      const char c = peek(m_first_nonspace);
      const std::size_t marker_source = m_line_start + m_first_nonspace;
      // Once the limit is reached, ">" and list markers are left as text. An opening item can add
      // two levels, its list and itself, so depth may end one above the limit.
      const bool room_for_container = depth < kMaxBlockDepth;
      std::size_t matched = 0;
      int level = 0;
      std::optional<ListMarker> marker;
      if (!indented && c == '>' && room_for_container) {
        advance_offset(m_first_nonspace + 1 - m_offset, false);
        if (is_space_or_tab(peek(m_offset))) advance_offset(1, true);
        container = add_child(container, NodeKind::BlockQuote, marker_source);
        ++depth;
      } else if (!indented && (matched = scan_atx_start(m_first_nonspace)) != 0) {
        container = add_child(container, NodeKind::Heading, marker_source);
        m_builder.node(container).number = static_cast<std::uint32_t>(matched);
        set_atx_content(container, m_first_nonspace + matched);
        m_skip_line_content = true;
      } else if (!indented && (matched = scan_open_fence(m_first_nonspace)) != 0) {
        container = add_child(container, NodeKind::CodeBlock, marker_source);
        BlockState& s = state(container);
        s.fenced = true;
        s.fence_char = c;
        s.fence_length = matched;
        s.fence_offset = m_first_nonspace - m_offset;
        m_builder.node(container).flag = true;
        std::string info;
        const std::string_view raw = m_line.substr(m_first_nonspace + matched);
        const std::size_t b = raw.find_first_not_of(" \t");
        if (b != std::string_view::npos) {
          const std::size_t e = raw.find_last_not_of(" \t");
          append_unescaped(info, raw.substr(b, e + 1 - b));
        }
        m_builder.set_extra(container, m_builder.store(info), {});
        m_skip_line_content = true;
      } else if (!indented && (level = scan_html_block_start(m_line, m_first_nonspace,
                                                             kind(container) == NodeKind::Paragraph)) != 0) {
        container = add_child(container, NodeKind::HtmlBlock, marker_source);
        state(container).html_type = level;
      } else if (!indented && kind(container) == NodeKind::Paragraph &&
                 (level = scan_setext_underline(m_first_nonspace)) != 0) {
        // This test comes before the thematic break, so "---" under a paragraph makes a level 2
        // heading. If the paragraph held nothing but definitions, there is no text to head, and
        // the underline itself becomes the paragraph's first line.
        if (resolve_reference_definitions(container)) {
          auto& n = m_builder.node(container);
          n.kind = NodeKind::Heading;
          n.number = static_cast<std::uint32_t>(level);
          extend_to_line_end(container);
          m_skip_line_content = true;
          advance_offset(m_line.size() - m_offset, false);
        }
      } else if (!indented && !(kind(container) == NodeKind::Paragraph && !all_matched) &&
                 (matched = scan_thematic_break(m_first_nonspace)) != 0) {
        container = add_child(container, NodeKind::ThematicBreak, marker_source);
        advance_offset(m_line.size() - m_offset, false);
        m_skip_line_content = true;
      } else if (m_indent < 4 && room_for_container &&
                 (marker = parse_list_marker(m_first_nonspace, kind(container) == NodeKind::Paragraph))) {
        advance_offset(m_first_nonspace + marker->length - m_offset, false);
        // Offset, column and tab flag describe one position and are restored together, as the
        // trial advance below may stop inside a tab.
        const bool saved_tab = m_partially_consumed_tab;
        const std::size_t saved_offset = m_offset;
        const std::size_t saved_column = m_column;
        while (m_column - saved_column <= 5 && is_space_or_tab(peek(m_offset))) advance_offset(1, true);
        const std::size_t spaces = m_column - saved_column;
        std::size_t padding = 0;
        // With 1 to 4 columns of spacing, content starts after all of it: "-  a" has padding 1 + 2
        // = 3. With 5 or more, only one column belongs to the marker and the rest indents a code
        // block: six spaces after "-" give padding 2 and leave 5 columns. A marker at the line end
        // also counts one column.
        if (spaces >= 5 || spaces < 1 || at_line_end(m_offset)) {
          padding = marker->length + 1;
          m_offset = saved_offset;
          m_column = saved_column;
          m_partially_consumed_tab = saved_tab;
          if (spaces > 0) advance_offset(1, true);
        } else {
          padding = marker->length + spaces;
        }
        // The number itself is not compared, so any ordered item with the same delimiter continues
        // the list. A change from "-" to "+" starts a new one, and add_child() closes the old.
        const bool continues = kind(container) == NodeKind::List && [&] {
          const ListInfo& existing = m_builder.list(container);
          return existing.ordered == marker->info.ordered && existing.delimiter == marker->info.delimiter &&
                 existing.bullet == marker->info.bullet;
        }();
        if (!continues) {
          container = add_child(container, NodeKind::List, marker_source);
          m_builder.node(container).number = m_builder.add_list(marker->info);
          ++depth;
        }
        container = add_child(container, NodeKind::Item, marker_source);
        // m_indent was measured at the start of this pass, and advancing past the marker has not
        // changed it.
        state(container).marker_offset = m_indent;
        state(container).padding = padding;
        ++depth;
      } else if (indented && !maybe_lazy && !m_blank) {
        // Taken before the indentation is consumed, so the block's range includes it. An indented
        // line after an open paragraph does not get here, because it continues that paragraph.
        const std::size_t start = m_line_start + m_offset;
        advance_offset(kCodeIndent, true);
        container = add_child(container, NodeKind::CodeBlock, start);
        m_builder.set_extra(container, {}, {});
      } else {
        break;
      }
      if (accepts_lines(kind(container))) break;
      // With a container opened on this line, the paragraph at the tip can no longer continue, so
      // indentation from here on may start code.
      maybe_lazy = false;
    }

    // Step 3: add the rest of the line.
    add_text(container, last_matched);
  }

  void set_atx_content(NodeId heading, std::size_t after_hashes) {
    std::size_t b = after_hashes;
    while (b < m_line.size() && is_space_or_tab(m_line[b])) ++b;
    std::size_t e = m_line.size();
    while (e > b && is_space_or_tab(m_line[e - 1])) --e;
    // A closing run of '#' counts when spacing precedes it or it is all there is.
    std::size_t h = e;
    while (h > b && m_line[h - 1] == '#') --h;
    // In "## a ##" a space precedes the closing run, so the content is "a". In "# a#" the run is
    // part of the text. In "# #" the run is all there is, and the heading stays empty, without a
    // map entry.
    if (h < e && (h == b || is_space_or_tab(m_line[h - 1]))) {
      e = h;
      while (e > b && is_space_or_tab(m_line[e - 1])) --e;
    }
    BlockState& s = state(heading);
    if (e > b) {
      s.map.add_line(0, m_line_start + b);
      s.content.assign(m_line.substr(b, e - b));
    }
  }

  void add_line_to(NodeId id) {
    BlockState& s = state(id);
    // The columns left of a tab that was used in part become spaces. In ">", tab, tab, "foo", the
    // quote takes 1 column and the code indentation 4, which ends in the middle of the second tab,
    // so the code line is two spaces and "foo".
    if (m_partially_consumed_tab) {
      ++m_offset;
      const std::size_t chars_to_tab = kTabStop - (m_column % kTabStop);
      s.content.append(chars_to_tab, ' ');
    }
    append_replacing_nul(s.content, m_line.substr(std::min(m_offset, m_line.size())));
    s.content.push_back('\n');
  }

  void add_paragraph_line(NodeId id) {
    BlockState& s = state(id);
    if (!s.content.empty()) s.content.push_back('\n');
    // The LF is appended first, so the segment points at the line's own first byte. For "a" and
    // then "  b", the content is "a", LF, "b" and the segments are {0,0} and {2,4}.
    s.map.add_line(s.content.size(), m_line_start + m_first_nonspace);
    s.content.append(m_line.substr(m_first_nonspace));
    extend_to_line_end(id);
  }

  void add_text(NodeId container, NodeId last_matched) {
    find_first_nonspace();
    if (m_blank && m_builder.node(container).last_child != kNoNode) {
      state(m_builder.node(container).last_child).last_line_blank = true;
    }
    const NodeKind ck = kind(container);
    // Blank lines that separate nothing are left out: those in a quote or inside a fence, and the
    // rest of an item's opening line when only the marker stands there.
    const bool last_line_blank = m_blank && ck != NodeKind::BlockQuote && ck != NodeKind::Heading &&
                                 ck != NodeKind::ThematicBreak &&
                                 !(ck == NodeKind::CodeBlock && state(container).fenced) &&
                                 !(ck == NodeKind::Item && m_builder.node(container).first_child == kNoNode &&
                                   state(container).start_line == m_line_number);
    state(container).last_line_blank = last_line_blank;
    // Only the deepest block a line reaches keeps the flag. Without this, an earlier blank line
    // would go on making an outer item look as if it ended blank.
    for (NodeId p = m_builder.node(container).parent; p != kNoNode; p = m_builder.node(p).parent) {
      state(p).last_line_blank = false;
    }

    // The line matched fewer blocks than are open and opened none, yet the tip is a paragraph, so
    // it takes the text: in "> a" followed by "b", both lines are in the quote. The test must come
    // before the unmatched blocks are closed, as a lazy line keeps them open.
    if (m_tip != last_matched && container == last_matched && !m_blank &&
        kind(m_tip) == NodeKind::Paragraph) {
      // A lazy continuation line.
      add_paragraph_line(m_tip);
      return;
    }
    while (m_tip != last_matched) m_tip = finalize(m_tip);

    if (m_skip_line_content) {
      // The opening line of a fence, an ATX heading, a setext underline or a
      // thematic break: nothing more to add.
    } else if (ck == NodeKind::CodeBlock) {
      add_line_to(container);
      // Trailing blank lines are cut from indented code when it closes, so they do not extend its
      // range. If code follows them, that line extends the range over them.
      if (!m_blank || state(container).fenced) extend_to_line_end(container);
    } else if (ck == NodeKind::HtmlBlock) {
      add_line_to(container);
      extend_to_line_end(container);
      const int type = state(container).html_type;
      // This also runs on the line that opened the block, so a comment that starts and ends on one
      // line closes at once.
      if (type >= 1 && type <= 5 &&
          html_block_ends(type, m_line.substr(std::min(m_first_nonspace, m_line.size())))) {
        m_tip = finalize(container);
        return;
      }
    } else if (m_blank) {
      // Nothing to add.
    } else if (ck == NodeKind::Paragraph) {
      add_paragraph_line(container);
    } else {
      // The container may be a list that the line did not continue with an item. add_child() then
      // closes the list and puts the paragraph beside it.
      container = add_child(container, NodeKind::Paragraph, m_line_start + m_first_nonspace);
      add_paragraph_line(container);
    }
    m_tip = container;
  }

  // --- Inline phase ------------------------------------------------------------------

  void parse_all_inlines(NodeId root) {
    // The blocks are gathered before any inline node exists, with an explicit stack in place of
    // recursion. Inline nodes get no entry in m_states, so state() must be used only with ids from
    // the block phase.
    std::vector<NodeId> blocks;
    std::vector<NodeId> stack{root};
    while (!stack.empty()) {
      const NodeId id = stack.back();
      stack.pop_back();
      const NodeKind k = kind(id);
      if (k == NodeKind::Paragraph || k == NodeKind::Heading) {
        blocks.push_back(id);
        continue;
      }
      for (NodeId c = m_builder.node(id).first_child; c != kNoNode; c = m_builder.node(c).next)
        stack.push_back(c);
    }
    for (const NodeId id : blocks) {
      BlockState& s = state(id);
      std::string& content = s.content;
      // Trailing spacing goes before the inline phase, so two spaces at the end of a paragraph
      // make no hard break. The map needs no change, since no earlier offset moves.
      while (!content.empty() && (is_space_or_tab(content.back()) || content.back() == '\n'))
        content.pop_back();
      if (!content.empty()) {
        parse_inlines(m_builder, id, content, s.map, m_references, m_options);
        limit_inline_depth(m_builder, id, m_input);
      }
      std::string().swap(content);
      s.map = ContentMap();
    }
  }

  std::string_view m_input;
  CommonMarkOptions m_options;
  TreeBuilder m_builder;
  std::vector<BlockState> m_states;
  ReferenceMap m_references;
  // The deepest open block, from which blocks are closed upward. It is kNoNode once the document
  // itself is closed.
  NodeId m_tip = kNoNode;

  std::size_t m_line_start = 0;
  std::string_view m_line;
  std::size_t m_line_number = 0;
  // m_offset counts bytes of m_line and m_column counts columns with tabs expanded. They drift
  // apart at tabs, so only advance_offset() should move them forward together.
  std::size_t m_offset = 0;
  std::size_t m_column = 0;
  bool m_partially_consumed_tab = false;
  std::size_t m_first_nonspace = 0;
  std::size_t m_first_nonspace_column = 0;
  // Columns from m_column to the first non-space, thus relative to what the matched containers
  // already consumed, not to the start of the line.
  std::size_t m_indent = 0;
  bool m_blank = false;
  bool m_skip_line_content = false;
};

}  // namespace

// The tree's pool starts with a copy of the input, so its slices do not depend on the caller's
// buffer.
CommonMarkTree parse_commonmark(std::string_view input, CommonMarkOptions options) {
  CommonMarkTree tree;
  BlockParser parser(input, options, tree);
  parser.run();
  return tree;
}

// Reads the whole text as one paragraph: no block markers are looked for, and a line starting with
// "#" or ">" stays text. Text that is empty, or that held only definitions, gives a tree with just
// the document node.
CommonMarkTree parse_commonmark_inline(std::string_view input, CommonMarkOptions options, bool definitions) {
  CommonMarkTree tree;
  TreeBuilder builder(tree);
  builder.set_input(input);
  const NodeId root = builder.add(NodeKind::Document, {0, input.size()});
  std::string content;
  ContentMap map;
  for (std::size_t pos = 0; pos < input.size();) {
    std::size_t end = pos;
    while (end < input.size() && !is_line_end(input[end])) ++end;
    std::size_t first = pos;
    while (first < end && is_space_or_tab(input[first])) ++first;
    // Blank lines before the first text are dropped, and later ones stay as empty lines. The map
    // is empty until the first line is taken, so it also serves as the mark that text has begun.
    if (!map.empty() || first < end) {
      if (!map.empty()) content.push_back('\n');
      map.add_line(content.size(), first);
      content.append(input.substr(first, end - first));
    }
    if (end < input.size())
      end += (input[end] == '\r' && end + 1 < input.size() && input[end + 1] == '\n') ? 2 : 1;
    pos = end;
  }
  ReferenceMap references;
  // Definitions, and the empty lines between and after them, open the text
  // as paragraphs of their own would open a document. Each group is read
  // where it stands; what they took goes from the text once, at the end.
  std::size_t taken = 0;
  while (definitions) {
    const std::size_t consumed =
        parse_reference_definitions(builder, std::string_view(content).substr(taken), references);
    if (consumed == 0) break;
    taken += consumed;
    while (taken < content.size() && content[taken] == '\n') ++taken;
  }
  if (taken > 0) {
    content.erase(0, taken);
    map.drop_before(taken);
  }
  while (!content.empty() && (is_space_or_tab(content.back()) || content.back() == '\n')) content.pop_back();
  if (content.empty()) return tree;
  // The content is already trimmed, so the end maps to just past its last kept byte, and trailing
  // blank lines stay outside the range.
  const NodeId paragraph =
      builder.add(NodeKind::Paragraph, {map.to_source(0), map.to_source(content.size())});
  builder.append_child(root, paragraph);
  parse_inlines(builder, paragraph, content, map, references, options);
  limit_inline_depth(builder, paragraph, input);
  return tree;
}

std::string resolve_escapes(std::string_view text) {
  std::string out;
  append_unescaped(out, text);
  return out;
}

HtmlAtLineStart html_at_line_start(std::string_view html) {
  HtmlAtLineStart result;
  const std::size_t first_end = std::min(html.find('\n'), html.size());
  const std::string_view first = html.substr(0, first_end);
  std::size_t indent = 0;
  while (indent < 3 && indent < first.size() && first[indent] == ' ') ++indent;
  const int type = scan_html_block_start(first, indent, false);
  if (type == 0) return result;
  result.opens_block = true;
  // A block of type 7 cannot interrupt a paragraph, while the other types can.
  result.follows_paragraph = type != 7;
  if (type <= 5) {
    // Looks for the first line that holds the end and accepts it only if it is the last line. For
    // a comment of 10 bytes followed by LF and "b", the end is at 10 of 12, so ends_within is not
    // set: the block would close before the text does.
    for (std::size_t start = 0; start <= html.size();) {
      const std::size_t end = std::min(html.find('\n', start), html.size());
      if (html_block_ends(type, html.substr(start, end - start))) {
        result.ends_within = end == html.size();
        break;
      }
      start = end + 1;
    }
  }
  HtmlScanMemo memo;
  // True only when a single construct spans the whole text from its first byte.
  result.inline_html = indent == 0 && scan_inline_html(html, 0, memo) == html.size();
  return result;
}

std::vector<ByteRange> inline_html_pieces(std::string_view text) {
  std::vector<ByteRange> pieces;
  // Shared by all scans below. What it remembers holds for the rest of the text, which is enough
  // because the position only moves forward.
  HtmlScanMemo memo;
  for (std::size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos)) {
    const std::size_t length = scan_inline_html(text, pos, memo);
    if (length == 0) {
      // A "<" that opens nothing is passed by one byte. After a match the search resumes behind
      // it, so a "<" inside a quoted attribute starts no second piece and the ranges never
      // overlap.
      ++pos;
      continue;
    }
    pieces.push_back({pos, pos + length});
    pos += length;
  }
  return pieces;
}

}  // namespace orvo::core::markdown
