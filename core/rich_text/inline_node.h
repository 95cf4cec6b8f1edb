#pragma once
// Inline rich text: a list of InlineNode trees. Each node holds one
// InlineNodeKind (a text run, strong, a link, a code span, ...), the byte range
// of the inline Markdown it was parsed from, and its children (containers
// only). Plain values; every function here is pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::rich_text {

// Declaration order fixes the order of tags in reader errors.
enum class InlineKind : std::uint8_t {
  Text,
  Strong,
  Emphasis,
  Strikethrough,
  Link,
  Image,
  InlineCode,
  SoftBreak,
  InlineMath,
  RawExtension,
};

// The tag written under "kind": "text", "strong", ..., "rawExtension".
[[nodiscard]] std::string_view inline_kind_tag(InlineKind kind);

// One record with a tag and two texts. `value` is the variant's own text:
// Text.text, InlineCode.code, InlineMath/RawExtension.source, Link/Image
// .destination; `title` is used by Link and Image only. Variants without a
// payload keep both empty.
struct InlineNodeKind {
  InlineKind kind = InlineKind::Text;
  std::string value;
  std::string title;

  [[nodiscard]] static InlineNodeKind text(std::string text) {
    return {InlineKind::Text, std::move(text), {}};
  }
  [[nodiscard]] static InlineNodeKind strong() { return {InlineKind::Strong, {}, {}}; }
  [[nodiscard]] static InlineNodeKind emphasis() { return {InlineKind::Emphasis, {}, {}}; }
  [[nodiscard]] static InlineNodeKind strikethrough() { return {InlineKind::Strikethrough, {}, {}}; }
  [[nodiscard]] static InlineNodeKind link(std::string destination, std::string title) {
    return {InlineKind::Link, std::move(destination), std::move(title)};
  }
  [[nodiscard]] static InlineNodeKind image(std::string destination, std::string title) {
    return {InlineKind::Image, std::move(destination), std::move(title)};
  }
  [[nodiscard]] static InlineNodeKind inline_code(std::string code) {
    return {InlineKind::InlineCode, std::move(code), {}};
  }
  [[nodiscard]] static InlineNodeKind soft_break() { return {InlineKind::SoftBreak, {}, {}}; }
  [[nodiscard]] static InlineNodeKind inline_math(std::string source) {
    return {InlineKind::InlineMath, std::move(source), {}};
  }
  [[nodiscard]] static InlineNodeKind raw_extension(std::string source) {
    return {InlineKind::RawExtension, std::move(source), {}};
  }

  // Strong, Emphasis, Strikethrough, Link and Image carry their content as
  // children; every other kind is a leaf.
  bool is_container() const;

  friend bool operator==(const InlineNodeKind&, const InlineNodeKind&) = default;
};

// Half-open byte range [start, end) into the parsed text.
struct SourceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

struct InlineNode {
  InlineNodeKind node;
  SourceRange source_range;
  std::vector<InlineNode> children;
  friend bool operator==(const InlineNode&, const InlineNode&) = default;
};

using InlineNodes = std::vector<InlineNode>;

// An open container while a tree is being built.
struct InlineFrame {
  InlineNodeKind kind;
  InlineNodes children;
  std::uint64_t start = 0;
};

// Adds a finished node to the innermost open frame, or to `roots` when no
// frame is open.
void append_node(InlineNodes& roots, std::vector<InlineFrame>& frames, InlineNode node);

// Concatenated plain text: text, code and sources as they are, a soft break
// as "\n", containers by their children; children of leaves are ignored.
[[nodiscard]] std::string inline_plain_text(const InlineNodes& nodes);

// Inline Markdown for the nodes. Nothing is escaped: texts, destinations,
// titles and code are written unchanged.
[[nodiscard]] std::string serialize_inlines(const InlineNodes& nodes);

// JSON: {"node":{"kind":...},"sourceRange":{"start":..,"end":..},"children":[...]}
// with "children" only when there are some.
void write_inline_node_kind(json::JsonWriter& out, const InlineNodeKind& kind);
void write_inline_node(json::JsonWriter& out, const InlineNode& node);
void write_inline_nodes(json::JsonWriter& out, const InlineNodes& nodes);
[[nodiscard]] std::string inline_nodes_json(const InlineNodes& nodes);

[[nodiscard]] json::JsonResult<InlineNodeKind> read_inline_node_kind(const json::Node& value);
[[nodiscard]] json::JsonResult<SourceRange> read_source_range(const json::Node& value);
[[nodiscard]] json::JsonResult<InlineNode> read_inline_node(const json::Node& value);
[[nodiscard]] json::JsonResult<InlineNodes> read_inline_nodes(const json::Node& value);

}  // namespace orvo::core::rich_text
