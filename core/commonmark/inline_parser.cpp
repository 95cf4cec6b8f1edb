// The inline phase of the CommonMark parser: code spans, escapes, character
// references, autolinks, raw HTML, breaks, the emphasis delimiter algorithm
// (with GFM strikethrough), links and images, and optional inline math.
//
// Work is linear in the content on the known pathological inputs: openers
// that found no closer are remembered per kind (openers_bottom), link
// openers are deactivated once (stopping at the first inactive one, and
// stepping from one link opener to the next past any image openers between),
// closing backtick runs and unclosed HTML constructs are remembered after one
// scan, and the math closers are listed once.

#include <algorithm>
#include <array>

#include "core/commonmark/commonmark_internal.h"
#include "core/commonmark/unicode_tables.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {
namespace {

// Reads the text of one block from left to right and appends inline nodes under a parent.
// Delimiter runs and opening brackets first become plain Text nodes and are also put on two
// stacks; a closing bracket or the end of the content then regroups those nodes into links, images
// and emphasis. Scanners work on content offsets, which a ContentMap turns into source offsets for
// node ranges. Reference definitions are read from the head of a text into the map that link
// lookups use, and a separate pass flattens inline containers nested too deeply.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Grows by the steps of each run() on this thread and is not reset here, so the cost of one parse
// is the difference between two readings.
thread_local std::size_t t_stack_steps = 0;

// An entry of a doubly linked list whose links are indexes into m_delimiters. Removed entries stay
// in the vector, so indexes remain valid, and a higher index always means a later position in the
// text.
struct Delimiter {
  NodeId node = kNoNode;
  char ch = 0;
  std::size_t count = 0;     // delimiters left in the run
  // Matching rules use this length even after part of the run has been consumed, while count tells
  // how much is left to use.
  std::size_t original = 0;  // length of the run as read
  bool can_open = false;
  bool can_close = false;
  int prev = -1;
  int next = -1;
};

struct Bracket {
  NodeId node = kNoNode;     // the "[" or "![" text
  std::size_t position = 0;  // content offset just after the bracket
  // The top of the delimiter stack when the bracket was read; emphasis inside the link is resolved
  // only above this index.
  int previous_delimiter = -1;
  bool image = false;
  // Cleared once a link has been built after this bracket, since a link around it would then
  // contain a link.
  bool active = true;
  // Set when another bracket is opened above this one. The text up to the closing bracket then
  // holds a bracket and is not tried as a collapsed or shortcut label.
  bool bracket_after = false;
  int link_below = -1;  // the nearest "[" opener under this one on the stack, -1 when none
};

bool is_inline_container(NodeKind kind) {
  return kind == NodeKind::Emphasis || kind == NodeKind::Strong || kind == NodeKind::Strikethrough ||
         kind == NodeKind::Link || kind == NodeKind::Image;
}

// Decodes the character that ends just before `pos`; a line start counts as
// a line feed.
char32_t char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return U'\n';
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto decoded = text::decode_utf8_at(text, start);
  // Accepts the decoded character only if it ends exactly at pos; malformed bytes fall back to the
  // value of the last byte.
  if (decoded && start + decoded->length == pos) return decoded->code_point;
  return static_cast<unsigned char>(text[pos - 1]);
}

char32_t char_at(std::string_view text, std::size_t pos) {
  // The end of the content counts as a line end, so a delimiter run there has whitespace after it
  // and cannot open emphasis.
  if (pos >= text.size()) return U'\n';
  const auto decoded = text::decode_utf8_at(text, pos);
  return decoded ? decoded->code_point : static_cast<unsigned char>(text[pos]);
}

bool is_punctuation(char32_t c) {
  return c < 0x80 ? is_ascii_punctuation(static_cast<char>(c)) : is_unicode_punctuation(c);
}

class InlineParser {
 public:
  InlineParser(TreeBuilder& builder, NodeId parent, std::string_view content, const ContentMap& map,
               const ReferenceMap& references, const CommonMarkOptions& options)
      : m_b(builder), m_parent(parent), m_s(content), m_map(map), m_refs(references), m_options(options) {
    // Marks the bytes at which a run of ordinary text must stop so that parse_one() can look at
    // them. A new case in its switch needs an entry here too, or it is seen only when it happens
    // to begin a run.
    for (const char c : std::string_view("\n\\`&<*_[]!")) m_special[static_cast<unsigned char>(c)] = true;
    // Set by hand because a string_view made from a literal ends at the first NUL.
    m_special[0] = true;
    if (options.strikethrough) m_special['~'] = true;
    if (options.math) m_special['$'] = true;
  }

  void run() {
    while (m_pos < m_s.size()) parse_one();
    // Delimiters outside links can be paired only now, since a later bracket could still have
    // enclosed some of them.
    process_emphasis(-1);
    t_stack_steps += m_steps;
  }

 private:
  // --- Nodes ---------------------------------------------------------------

  [[nodiscard]] ByteRange source_range(std::size_t start, std::size_t end) const {
    // Both ends are mapped separately, so a range that crosses a line end may cover more source
    // bytes than content bytes.
    return {m_map.to_source(start), m_map.to_source(end)};
  }

  NodeId append(NodeKind kind, std::size_t start, std::size_t end) {
    const NodeId id = m_b.add(kind, source_range(start, end));
    m_b.append_child(m_parent, id);
    return id;
  }

  NodeId append_text(std::size_t start, std::size_t end, std::string_view literal) {
    const NodeId id = append(NodeKind::Text, start, end);
    m_b.node(id).literal = m_b.store(literal);
    return id;
  }

  // Text that stands in the input as it is (one line, no escapes, no NUL).
  NodeId append_verbatim(std::size_t start, std::size_t end) {
    const NodeId id = append(NodeKind::Text, start, end);
    auto& node = m_b.node(id);
    node.literal = TreeBuilder::input_slice(node.range.start, end - start);
    return id;
  }

  // --- Dispatch ---------------------------------------------------------------

  void parse_one() {
    // Every branch below must move m_pos forward, or run() would not end.
    const char c = m_s[m_pos];
    switch (c) {
      case '\n': handle_newline(); return;
      case '\\': handle_backslash(); return;
      case '`': handle_backticks(); return;
      case '&': handle_entity(); return;
      case '<': handle_pointy_brace(); return;
      case '*':
      case '_': handle_delimiter(c); return;
      case '~':
        if (m_options.strikethrough) {
          handle_delimiter(c);
          return;
        }
        break;
      case '$':
        // A false result leaves m_pos alone and adds no node, so the dollar sign is then appended
        // as one byte of text.
        if (m_options.math && handle_math()) return;
        if (m_options.math) {
          append_verbatim(m_pos, m_pos + 1);
          ++m_pos;
          return;
        }
        break;
      case '[':
        push_bracket(append_verbatim(m_pos, m_pos + 1), m_pos + 1, false);
        ++m_pos;
        return;
      case '!':
        // The exclamation mark and the bracket share one Text node, so building the image later
        // removes both by unlinking a single node.
        if (m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '[') {
          push_bracket(append_verbatim(m_pos, m_pos + 2), m_pos + 2, true);
          m_pos += 2;
        } else {
          append_verbatim(m_pos, m_pos + 1);
          ++m_pos;
        }
        return;
      case ']': handle_close_bracket(); return;
      case '\0':
        // The literal is the three bytes of U+FFFD, but the range still covers the single NUL
        // byte.
        append_text(m_pos, m_pos + 1, kReplacementCharacter);
        ++m_pos;
        return;
      default: break;
    }
    // A run of ordinary text.
    std::size_t end = m_pos + 1;
    while (end < m_s.size() && !m_special[static_cast<unsigned char>(m_s[end])]) ++end;
    std::size_t text_end = end;
    if (end < m_s.size() && m_s[end] == '\n') {
      // Spacing before a line ending belongs to the break.
      while (text_end > m_pos && is_space_or_tab(m_s[text_end - 1])) --text_end;
    }
    // Nothing is added when the run was only spacing before a line end; handle_newline() takes
    // those bytes into its range.
    if (text_end > m_pos) append_verbatim(m_pos, text_end);
    m_pos = end;
  }

  void handle_newline() {
    const std::size_t nl = m_pos;
    std::size_t start = nl;
    while (start > 0 && is_space_or_tab(m_s[start - 1])) --start;
    // Needs two spaces directly before the line feed; a tab does not count. For "a  \nb" the line
    // feed is at 3, start goes back to 1, and the hard break covers offsets 1 to 4.
    const bool hard = nl >= 2 && m_s[nl - 1] == ' ' && m_s[nl - 2] == ' ';
    append(hard ? NodeKind::HardBreak : NodeKind::SoftBreak, start, nl + 1);
    ++m_pos;
    while (m_pos < m_s.size() && is_space_or_tab(m_s[m_pos])) ++m_pos;
  }

  // An escaped character becomes a finished Text node and never reaches the delimiter or bracket
  // stacks, so it cannot act as markup. The range covers the backslash as well, which makes it one
  // byte longer than the literal.
  void handle_backslash() {
    const std::size_t start = m_pos;
    ++m_pos;
    if (m_pos < m_s.size() && is_ascii_punctuation(m_s[m_pos])) {
      append_text(start, m_pos + 1, m_s.substr(m_pos, 1));
      ++m_pos;
    } else if (m_pos < m_s.size() && m_s[m_pos] == '\n') {
      append(NodeKind::HardBreak, start, m_pos + 1);
      ++m_pos;
      while (m_pos < m_s.size() && is_space_or_tab(m_s[m_pos])) ++m_pos;
    } else {
      // Only the backslash is consumed; the byte after it is parsed normally in the next round.
      append_verbatim(start, start + 1);
    }
  }

  // Finds a closing run of exactly `length` backticks from m_pos; returns the
  // offset just after it, or 0.
  std::size_t scan_closing_backticks(std::size_t length) {
    // After one scan has reached the end of the content, the table holds the start of the last run
    // of each length. In "`` a ` b" the opening run finds no partner, and the scan records a run
    // of length 1 at offset 5. When that backtick is read itself, m_pos is 6, and 5 <= 6 answers
    // without another scan.
    if (m_scanned_backticks && (length >= m_backtick_ends.size() || m_backtick_ends[length] <= m_pos))
      return 0;
    std::size_t p = m_pos;
    while (true) {
      while (p < m_s.size() && m_s[p] != '`') ++p;
      if (p >= m_s.size()) break;
      const std::size_t run_start = p;
      while (p < m_s.size() && m_s[p] == '`') ++p;
      const std::size_t run = p - run_start;
      if (run >= m_backtick_ends.size()) m_backtick_ends.resize(run + 1, 0);
      // Takes the maximum because a later scan can start before runs that are already recorded.
      m_backtick_ends[run] = std::max(m_backtick_ends[run], run_start);
      // Runs of another length are part of the code, so the scan goes on past them.
      if (run == length) return p;
    }
    m_scanned_backticks = true;
    return 0;
  }

  void handle_backticks() {
    const std::size_t start = m_pos;
    while (m_pos < m_s.size() && m_s[m_pos] == '`') ++m_pos;
    const std::size_t length = m_pos - start;
    const std::size_t end = scan_closing_backticks(length);
    if (end == 0) {
      // The whole run becomes text. Stepping on by one backtick instead would let the tail of the
      // run act as a shorter opener.
      append_verbatim(start, m_pos);
      return;
    }
    std::string code(m_s.substr(m_pos, end - length - m_pos));
    std::replace(code.begin(), code.end(), '\n', ' ');
    // Removes one space from each side, so that code may begin or end with a backtick: "`` `a` ``"
    // yields `a` with its backticks. Content made of spaces only is kept as it is.
    if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
        code.find_first_not_of(' ') != std::string::npos) {
      code = code.substr(1, code.size() - 2);
    }
    std::string literal;
    append_nul_replaced(literal, code);
    const NodeId id = append(NodeKind::Code, start, end);
    m_b.node(id).literal = m_b.store(literal);
    m_pos = end;
  }

  static void append_nul_replaced(std::string& out, std::string_view text) {
    for (const char c : text) {
      if (c == '\0') {
        out.append(kReplacementCharacter);
      } else {
        out.push_back(c);
      }
    }
  }

  void handle_entity() {
    if (auto ref = scan_character_reference(m_s, m_pos)) {
      // The resolved character is plain text and cannot open or close anything: &#42; gives a
      // literal asterisk, not a delimiter. The range covers the whole reference.
      append_text(m_pos, m_pos + ref->length, ref->utf8);
      m_pos += ref->length;
      return;
    }
    append_verbatim(m_pos, m_pos + 1);
    ++m_pos;
  }

  void handle_pointy_brace() {
    const std::size_t start = m_pos;
    // Tries a URI autolink, then an e-mail autolink, then raw HTML; if all fail, the bracket alone
    // becomes text and the bytes after it are parsed as usual.
    std::size_t length = scan_uri_autolink(m_s, start);
    bool email = false;
    if (length == 0) {
      length = scan_email_autolink(m_s, start);
      email = length != 0;
    }
    if (length != 0) {
      const std::string_view address = m_s.substr(start + 1, length - 2);
      const NodeId link = append(NodeKind::Link, start, start + length);
      std::string destination = email ? "mailto:" : "";
      destination.append(address);
      m_b.set_extra(link, m_b.store(destination), {});
      m_b.node(link).flag = true;
      // The visible text is a child whose range leaves out the angle brackets, while the link's
      // own range includes them.
      const NodeId text = m_b.add(NodeKind::Text, source_range(start + 1, start + length - 1));
      m_b.node(text).literal = TreeBuilder::input_slice(m_b.node(text).range.start, address.size());
      m_b.append_child(link, text);
      m_pos = start + length;
      return;
    }
    length = scan_inline_html(m_s, start, m_html_memo);
    if (length != 0) {
      const NodeId html = append(NodeKind::HtmlInline, start, start + length);
      std::string literal;
      append_nul_replaced(literal, m_s.substr(start, length));
      m_b.node(html).literal = m_b.store(literal);
      m_pos = start + length;
      return;
    }
    append_verbatim(start, start + 1);
    ++m_pos;
  }

  // --- Math ----------------------------------------------------------------

  bool handle_math() {
    const std::size_t start = m_pos;
    // An opener needs a byte after it that is neither spacing, a line end nor another dollar sign,
    // so "$$" starts no formula.
    if (start + 1 >= m_s.size() || is_space_or_tab(m_s[start + 1]) || m_s[start + 1] == '\n' ||
        m_s[start + 1] == '$') {
      return false;
    }
    if (!m_math_closers_listed) {
      // A closer follows a non-space, is not escaped, and no digit follows it.
      for (std::size_t p = 1; p < m_s.size(); ++p) {
        // Skips the byte after a backslash, so an escaped dollar sign never enters the list.
        if (m_s[p] == '\\') {
          ++p;
          continue;
        }
        // The digit rule keeps prices apart: in "$5-$6" the second sign is followed by a digit and
        // closes nothing.
        if (m_s[p] == '$' && !is_space_or_tab(m_s[p - 1]) && m_s[p - 1] != '\n' &&
            !(p + 1 < m_s.size() && is_ascii_digit(m_s[p + 1]))) {
          m_math_closers.push_back(p);
        }
      }
      m_math_closers_listed = true;
    }
    // The list was filled in ascending order, so a binary search finds the nearest closer.
    // Searching beyond start + 1 guarantees at least one byte of formula.
    const auto found = std::upper_bound(m_math_closers.begin(), m_math_closers.end(), start + 1);
    if (found == m_math_closers.end()) return false;
    const std::size_t close = *found;
    std::string literal;
    append_nul_replaced(literal, m_s.substr(start + 1, close - start - 1));
    const NodeId id = append(NodeKind::Math, start, close + 1);
    m_b.node(id).literal = m_b.store(literal);
    m_pos = close + 1;
    return true;
  }

  // --- Emphasis ---------------------------------------------------------------

  void handle_delimiter(char c) {
    const std::size_t start = m_pos;
    while (m_pos < m_s.size() && m_s[m_pos] == c) ++m_pos;
    const std::size_t count = m_pos - start;
    const char32_t before = char_before(m_s, start);
    const char32_t after = char_at(m_s, m_pos);
    const bool before_space = is_commonmark_whitespace(before);
    const bool after_space = is_commonmark_whitespace(after);
    const bool before_punct = is_punctuation(before);
    const bool after_punct = is_punctuation(after);
    // A run can open when text follows it directly; if punctuation follows, spacing or punctuation
    // must also stand before it. The next line is the mirror image for closing.
    const bool left = !after_space && (!after_punct || before_space || before_punct);
    const bool right = !before_space && (!before_punct || after_space || after_punct);
    bool can_open = left;
    bool can_close = right;
    // Underscores inside a word do nothing: in snake_case the run has letters on both sides, so it
    // is both left and right, and without punctuation beside it neither flag stays set.
    if (c == '_') {
      can_open = left && (!right || before_punct);
      can_close = right && (!left || after_punct);
    } else if (c == '~' && count > 2) {
      can_open = can_close = false;
    }
    // The run stands as text from the start. insert_emphasis() trims the node as delimiters are
    // used, so whatever finds no partner needs no further work.
    const NodeId node = append_verbatim(start, m_pos);
    if (!can_open && !can_close) return;
    Delimiter d;
    d.node = node;
    d.ch = c;
    d.count = d.original = count;
    d.can_open = can_open;
    d.can_close = can_close;
    d.prev = m_last_delimiter;
    m_delimiters.push_back(d);
    const int index = static_cast<int>(m_delimiters.size()) - 1;
    if (m_last_delimiter >= 0) m_delimiters[static_cast<std::size_t>(m_last_delimiter)].next = index;
    m_last_delimiter = index;
  }

  Delimiter& delim(int index) { return m_delimiters[static_cast<std::size_t>(index)]; }

  // The entry must still be linked. Its own links are reset to -1 here, so removing it a second
  // time would also set m_last_delimiter to -1 and lose the rest of the stack.
  void remove_delimiter(int index) {
    Delimiter& d = delim(index);
    if (d.prev >= 0) delim(d.prev).next = d.next;
    if (d.next >= 0) {
      delim(d.next).prev = d.prev;
    } else {
      m_last_delimiter = d.prev;
    }
    d.prev = d.next = -1;
  }

  // Gives closers that accept the same openers a shared slot: three characters, times can_open or
  // not, times length modulo 3, makes 18. An underscore run of length 4 that can also open gets 6
  // + 3 + 1 = 10.
  static std::size_t bottom_slot(const Delimiter& closer) {
    const std::size_t kind = closer.ch == '*' ? 0 : closer.ch == '_' ? 1 : 2;
    return kind * 6 + (closer.can_open ? 3 : 0) + closer.original % 3;
  }

  // Resolves emphasis among the delimiters above `stack_bottom` (an index, or
  // -1 for the whole stack), then removes them.
  void process_emphasis(int stack_bottom) {
    // For each slot, openers at or below the stored index have already been searched without
    // success, so later closers of that slot stop there.
    std::array<int, 18> openers_bottom;
    openers_bottom.fill(stack_bottom);
    int closer = first_delimiter_above(stack_bottom);
    while (closer >= 0) {
      if (!delim(closer).can_close) {
        closer = delim(closer).next;
        continue;
      }
      const std::size_t slot = bottom_slot(delim(closer));
      int opener = delim(closer).prev;
      bool found = false;
      while (opener >= 0 && opener > stack_bottom && opener > openers_bottom[slot]) {
        ++m_steps;
        const Delimiter& o = delim(opener);
        const Delimiter& c = delim(closer);
        if (o.can_open && o.ch == c.ch) {
          if (c.ch == '~') {
            // Strikethrough pairs only runs of equal length, so one tilde never closes two.
            if (o.original == c.original) {
              found = true;
              break;
            }
          } else {
            // If either run could both open and close, lengths that add up to a multiple of 3 do
            // not pair unless both are multiples of 3. In "*foo**bar*" the inner run of 2 is
            // refused by both single asterisks (1 + 2 = 3), so the outer two pair and the inner
            // run stays text.
            const bool odd_match = (c.can_open || o.can_close) && (o.original + c.original) % 3 == 0 &&
                                   !(o.original % 3 == 0 && c.original % 3 == 0);
            if (!odd_match) {
              found = true;
              break;
            }
          }
        }
        opener = o.prev;
      }
      const int old_closer = closer;
      if (found) {
        // Returns the same closer while it has delimiters left, so one run can close several
        // openers.
        closer = insert_emphasis(opener, closer);
      } else {
        closer = delim(closer).next;
        // Must come before the removal below, which resets prev to -1. A closer that can also open
        // stays on the stack, as a later run may still pair with it.
        openers_bottom[slot] = delim(old_closer).prev;
        if (!delim(old_closer).can_open) remove_delimiter(old_closer);
      }
    }
    // Whatever is left above the bottom is plain text.
    while (m_last_delimiter > stack_bottom && m_last_delimiter >= 0) remove_delimiter(m_last_delimiter);
  }

  // Finds the earliest remaining delimiter above the bottom by walking down from the top, or -1
  // when there is none. Comparing indexes is enough because they follow text order.
  int first_delimiter_above(int stack_bottom) {
    int d = m_last_delimiter;
    if (d <= stack_bottom) return -1;
    while (delim(d).prev > stack_bottom) {
      ++m_steps;
      d = delim(d).prev;
    }
    return d;
  }

  int insert_emphasis(int opener, int closer) {
    Delimiter& o = delim(opener);
    Delimiter& c = delim(closer);
    // Takes two from each side when both have them. For "***a***" the first round uses two and
    // builds Strong; one is left on each side, and the second round wraps it in Emphasis.
    std::size_t use = (c.count >= 2 && o.count >= 2) ? 2 : 1;
    // Tildes are used up as a whole run; the opener has the same count because only equal lengths
    // match.
    if (c.ch == '~') use = c.count;
    const NodeId opener_node = o.node;
    const NodeId closer_node = c.node;
    o.count -= use;
    c.count -= use;
    {
      // The opener loses bytes at its end and the closer at its start, the sides next to the
      // content. Literal and range must shrink together, or the remaining text would point at the
      // wrong source bytes.
      auto& on = m_b.node(opener_node);
      on.literal.length -= use;
      on.range.end -= use;
      auto& cn = m_b.node(closer_node);
      cn.literal.offset += use;
      cn.literal.length -= use;
      cn.range.start += use;
    }
    const NodeKind kind = c.ch == '~' ? NodeKind::Strikethrough
                          : use == 2  ? NodeKind::Strong
                                      : NodeKind::Emphasis;
    // Taken after the trimming, so it includes the consumed delimiters: for "*a*" the opener
    // shrinks to 0..0 and the closer to 3..3, which gives 0..3.
    const ByteRange range{m_b.node(opener_node).range.end, m_b.node(closer_node).range.start};
    const NodeId emphasis = m_b.add(kind, range);
    // The new node goes in right after the opener, so what lies between it and the closer is
    // exactly the content to move inside.
    m_b.insert_after(opener_node, emphasis);
    m_b.move_between_into(emphasis, closer_node, emphasis);
    // Delimiters between opener and closer are now inside: plain text.
    int d = delim(closer).prev;
    while (d >= 0 && d != opener) {
      // Read first, because remove_delimiter() clears the links of the entry.
      const int prev = delim(d).prev;
      remove_delimiter(d);
      d = prev;
    }
    // A run that is used up leaves an empty Text node, which is unlinked from the tree along with
    // its stack entry.
    if (delim(opener).count == 0) {
      m_b.unlink(opener_node);
      remove_delimiter(opener);
    }
    if (delim(closer).count == 0) {
      const int next = delim(closer).next;
      m_b.unlink(closer_node);
      remove_delimiter(closer);
      return next;
    }
    return closer;
  }

  // --- Links and images -----------------------------------------------------------

  // The nearest "[" opener at or under the top of the stack, -1 when none.
  [[nodiscard]] int top_link_opener() const {
    if (m_brackets.empty()) return -1;
    // Follows at most one stored link, so a long row of image openers on the stack is passed in
    // one step.
    return m_brackets.back().image ? m_brackets.back().link_below : static_cast<int>(m_brackets.size()) - 1;
  }

  void push_bracket(NodeId node, std::size_t position, bool image) {
    Bracket b;
    // Computed before the push, while the top of the stack is still the entry below the new one.
    b.link_below = top_link_opener();
    if (!m_brackets.empty()) m_brackets.back().bracket_after = true;
    b.node = node;
    b.position = position;
    b.image = image;
    b.previous_delimiter = m_last_delimiter;
    m_brackets.push_back(b);
  }

  // Holds either an inline target in its two strings or a pointer to a definition; when reference
  // is set, the strings are not used.
  struct LinkTarget {
    std::string destination;
    std::string title;
    const LinkReference* reference = nullptr;
    std::size_t end = 0;  // content offset after the link
  };

  // An inline link "(dest "title")" at `pos`.
  std::optional<LinkTarget> parse_inline_target(std::size_t pos) {
    if (pos >= m_s.size() || m_s[pos] != '(') return std::nullopt;
    std::size_t p = pos + 1;
    p += scan_spacing_with_one_line_end(m_s, p);
    const ScannedDestination dest = scan_link_destination(m_s, p);
    if (!dest.matched) return std::nullopt;
    const std::size_t after_dest = p + dest.length;
    const std::size_t spacing = scan_spacing_with_one_line_end(m_s, after_dest);
    std::size_t title_length = 0;
    // A title needs spacing before it and a destination that is not empty.
    if (spacing > 0 && dest.length > 0) title_length = scan_link_title(m_s, after_dest + spacing);
    // For (/u "t") at offset 0 the destination ends at 3, one space and a title of 3 bytes lead to
    // 7, where the closing parenthesis stands, so the link ends at 8.
    std::size_t end = title_length > 0 ? after_dest + spacing + title_length : after_dest;
    end += scan_spacing_with_one_line_end(m_s, end);
    if (end >= m_s.size() || m_s[end] != ')') return std::nullopt;
    LinkTarget target;
    append_unescaped(target.destination, dest.raw);
    if (title_length > 0) {
      append_unescaped(target.title, m_s.substr(after_dest + spacing + 1, title_length - 2));
    }
    target.end = end + 1;
    return target;
  }

  const LinkReference* lookup(std::string_view label) const {
    // Rejects an overlong label before the cost of normalizing it.
    if (label.size() > kMaxLabelLength) return nullptr;
    const auto found = m_refs.find(normalize_label(label));
    return found == m_refs.end() ? nullptr : &found->second;
  }

  void handle_close_bracket() {
    const std::size_t close = m_pos;
    ++m_pos;
    if (m_brackets.empty()) {
      append_verbatim(close, close + 1);
      return;
    }
    // A copy, because the entry is popped below while its fields are still needed.
    const Bracket opener = m_brackets.back();
    // Reached in "[a [b](u) c](v)": the inner link has switched off the first bracket, so the last
    // closing bracket is plain text.
    if (!opener.active) {
      m_brackets.pop_back();
      append_verbatim(close, close + 1);
      return;
    }
    std::optional<LinkTarget> target = parse_inline_target(m_pos);
    if (!target) {
      // A reference: full "[label]", collapsed "[]" or shortcut.
      const bool collapsed = m_s.substr(m_pos, 2) == "[]";
      const std::size_t label_length = collapsed ? 2 : scan_link_label(m_s, m_pos);
      const LinkReference* ref = nullptr;
      std::size_t end = m_pos;
      // When a full label follows, only that label counts. If it has no definition, the text in
      // the first brackets is not tried as a shortcut.
      if (label_length > 2) {
        ref = lookup(m_s.substr(m_pos + 1, label_length - 2));
        end = m_pos + label_length;
      } else if (!opener.bracket_after) {
        ref = lookup(m_s.substr(opener.position, close - opener.position));
        // A collapsed reference also consumes the empty brackets; a shortcut ends right after its
        // own closing bracket.
        if (label_length == 2) end = m_pos + 2;
      }
      if (ref != nullptr) {
        target = LinkTarget{};
        target->reference = ref;
        target->end = end;
      }
    }
    if (!target) {
      // The opener leaves the stack but its Text node stays in the tree, so both brackets appear
      // as written.
      m_brackets.pop_back();
      append_verbatim(close, close + 1);
      return;
    }

    const std::size_t opener_start = m_b.node(opener.node).range.start;
    const NodeId link = m_b.add(opener.image ? NodeKind::Image : NodeKind::Link,
                                {opener_start, m_map.to_source(target->end)});
    if (target->reference != nullptr) {
      // Links to the same definition share its stored slices, so a long destination is not stored
      // again for each use.
      m_b.set_extra(link, target->reference->destination, target->reference->title);
    } else {
      m_b.set_extra(link, m_b.store(target->destination), m_b.store(target->title));
    }
    // The link takes the place of the bracket text, the siblings after that text move into the
    // link, and only then is the bracket node unlinked, since it marks where the move begins.
    m_b.insert_before(opener.node, link);
    m_b.move_between_into(opener.node, kNoNode, link);
    m_b.unlink(opener.node);
    m_pos = target->end;
    // Resolves and then drops the delimiters read since the bracket, so emphasis cannot cross the
    // edge of a link: in "*a [b* c](u)" the second asterisk stays text.
    process_emphasis(opener.previous_delimiter);
    m_brackets.pop_back();
    // Images skip this step, so an image inside link text does not keep the outer bracket from
    // becoming a link.
    if (!opener.image) {
      // Links may not contain links: earlier "[" openers can no longer open
      // one. Those deactivated before lie under the rest, so the walk stops
      // at the first; image openers stay active and are stepped past.
      for (int i = top_link_opener(); i >= 0 && m_brackets[static_cast<std::size_t>(i)].active;) {
        ++m_steps;
        Bracket& link_opener = m_brackets[static_cast<std::size_t>(i)];
        link_opener.active = false;
        i = link_opener.link_below;
      }
    }
  }

  TreeBuilder& m_b;
  NodeId m_parent;
  // A view, like the references around it, so the content must outlive the parser.
  std::string_view m_s;
  const ContentMap& m_map;
  const ReferenceMap& m_refs;
  CommonMarkOptions m_options;
  std::size_t m_pos = 0;
  std::array<bool, 256> m_special{};

  std::vector<Delimiter> m_delimiters;
  int m_last_delimiter = -1;
  std::vector<Bracket> m_brackets;
  std::size_t m_steps = 0;  // stack entries stepped over (inline_stack_steps_on_this_thread)

  bool m_scanned_backticks = false;
  // Indexed by run length; each value is the offset at which the last known run of that length
  // starts, with 0 for none.
  std::vector<std::size_t> m_backtick_ends;
  HtmlScanMemo m_html_memo;
  bool m_math_closers_listed = false;
  std::vector<std::size_t> m_math_closers;
};

// One link reference definition at `pos`; bytes consumed, 0 when none.
std::size_t parse_one_definition(TreeBuilder& builder, std::string_view s, std::size_t pos,
                                 ReferenceMap& references) {
  const std::size_t label_length = scan_link_label(s, pos);
  if (label_length == 0) return 0;
  std::size_t p = pos + label_length;
  if (p >= s.size() || s[p] != ':') return 0;
  ++p;
  p += scan_spacing_with_one_line_end(s, p);
  const ScannedDestination dest = scan_link_destination(s, p);
  // Unlike an inline link, a definition may not have an empty destination.
  if (!dest.matched || dest.length == 0) return 0;
  const std::size_t after_dest = p + dest.length;

  // Returns the start of the next line when only spacing remains on this one, or nothing when
  // other text follows.
  const auto line_rest_blank = [&](std::size_t q) -> std::optional<std::size_t> {
    while (q < s.size() && is_space_or_tab(s[q])) ++q;
    if (q >= s.size()) return q;
    if (s[q] == '\n') return q + 1;
    return std::nullopt;
  };

  std::string_view title_raw;
  std::optional<std::size_t> end;
  const std::size_t spacing = scan_spacing_with_one_line_end(s, after_dest);
  if (spacing > 0) {
    const std::size_t title_length = scan_link_title(s, after_dest + spacing);
    if (title_length > 0) {
      end = line_rest_blank(after_dest + spacing + title_length);
      // The title is kept only if the rest of its line is blank.
      if (end) title_raw = s.substr(after_dest + spacing + 1, title_length - 2);
    }
  }
  // Falls back to a definition without a title. In "[a]: /u\n\"t\" x" the x spoils the title, so
  // the definition ends after the first line, 8 bytes, and the second line stays as text. With the
  // spoiled title on the destination's own line, the whole definition fails.
  if (!end) {
    end = line_rest_blank(after_dest);
    if (!end) return 0;
  }
  std::string key = normalize_label(s.substr(pos + 1, label_length - 2));
  if (key.empty()) return 0;
  // The first definition of a label wins; a repeated one is still consumed, so it does not show up
  // as text.
  if (references.find(key) == references.end()) {
    std::string destination;
    append_unescaped(destination, dest.raw);
    std::string title;
    append_unescaped(title, title_raw);
    LinkReference ref;
    ref.destination = builder.store(destination);
    ref.title = builder.store(title);
    references.emplace(std::move(key), ref);
  }
  return *end - pos;
}

}  // namespace

void parse_inlines(TreeBuilder& builder, NodeId parent, std::string_view content, const ContentMap& map,
                   const ReferenceMap& references, const CommonMarkOptions& options) {
  // A new parser for each content, since its remembered offsets have meaning only within that
  // string.
  InlineParser parser(builder, parent, content, map, references, options);
  parser.run();
}

std::size_t inline_stack_steps_on_this_thread() { return t_stack_steps; }

// Returns the offset of the first byte that belongs to no definition; 0 means there was none, and
// content.size() that nothing else is left. Definitions must follow one another directly from the
// start.
std::size_t parse_reference_definitions(TreeBuilder& builder, std::string_view content,
                                        ReferenceMap& references) {
  std::size_t pos = 0;
  while (pos < content.size() && content[pos] == '[') {
    const std::size_t consumed = parse_one_definition(builder, content, pos, references);
    if (consumed == 0) break;
    pos += consumed;
  }
  return pos;
}

// Walks the inline children of a block with its own stack, so deep nesting cannot exhaust the call
// stack. Each level remembers the next sibling to visit and its depth, where direct children of
// the block have depth 1.
void limit_inline_depth(TreeBuilder& builder, NodeId block, std::string_view input) {
  struct Level {
    NodeId next;
    int depth;
  };
  std::vector<Level> stack{{builder.node(block).first_child, 1}};
  while (!stack.empty()) {
    const NodeId id = stack.back().next;
    const int depth = stack.back().depth;
    if (id == kNoNode) {
      stack.pop_back();
      continue;
    }
    // Advanced before anything is pushed, so the level resumes at the right sibling once the
    // children are done.
    stack.back().next = builder.node(id).next;
    if (!is_inline_container(builder.node(id).kind)) continue;
    if (depth <= kMaxInlineDepth) {
      stack.push_back({builder.node(id).first_child, depth + 1});
      continue;
    }
    // Too deep: the delimiters become text and the children move up a level.
    const ByteRange range = builder.node(id).range;
    const NodeId first = builder.node(id).first_child;
    const NodeId last = builder.node(id).last_child;
    // The bytes before the first child are the opening delimiter; a container without children
    // becomes text over its whole range.
    const std::size_t open_end = first == kNoNode ? range.end : builder.node(first).range.start;
    const auto make_text = [&](std::size_t start, std::size_t end) {
      std::string literal;
      append_unescaped(literal, input.substr(start, end - start));
      const NodeId text = builder.add(NodeKind::Text, {start, end});
      builder.node(text).literal = builder.store(literal);
      return text;
    };
    const NodeId open_text = make_text(range.start, open_end);
    builder.insert_before(id, open_text);
    NodeId cursor = open_text;
    for (NodeId child = first; child != kNoNode;) {
      // Saved before the unlink, which takes the child out of its sibling chain.
      const NodeId following = builder.node(child).next;
      builder.unlink(child);
      builder.insert_after(cursor, child);
      cursor = child;
      child = following;
    }
    // What lies after the last child is the closing part, for a link also its destination; no node
    // is made when nothing is left there.
    if (last != kNoNode && builder.node(last).range.end < range.end) {
      builder.insert_after(cursor, make_text(builder.node(last).range.end, range.end));
    }
    builder.unlink(id);
    // Continues at the first lifted child instead of behind it. The children now sit at this same
    // depth, so any containers among them are flattened in turn.
    stack.back().next = builder.node(open_text).next;
  }
}

}  // namespace orvo::core::markdown
