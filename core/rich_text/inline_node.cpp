#include "core/rich_text/inline_node.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::rich_text {
namespace {

using json::JsonError;
using json::JsonResult;
using json::Node;
using json::NodeType;
using json::ObjectReader;
using json::UnknownKeys;

constexpr std::array<std::string_view, 10> kTags = {
    "text",  "strong",     "emphasis",  "strikethrough", "link",
    "image", "inlineCode", "softBreak", "inlineMath",    "rawExtension",
};

// The payload key of each kind's `value` field, empty for kinds without one.
std::string_view value_key(InlineKind kind) {
  switch (kind) {
    case InlineKind::Text: return "text";
    case InlineKind::Link:
    case InlineKind::Image: return "destination";
    case InlineKind::InlineCode: return "code";
    case InlineKind::InlineMath:
    case InlineKind::RawExtension: return "source";
    default: return {};
  }
}

std::string_view struct_variant_name(InlineKind kind) {
  switch (kind) {
    case InlineKind::Text: return "struct variant InlineNodeKind::Text";
    case InlineKind::Link: return "struct variant InlineNodeKind::Link";
    case InlineKind::Image: return "struct variant InlineNodeKind::Image";
    case InlineKind::InlineCode: return "struct variant InlineNodeKind::InlineCode";
    case InlineKind::InlineMath: return "struct variant InlineNodeKind::InlineMath";
    case InlineKind::RawExtension: return "struct variant InlineNodeKind::RawExtension";
    default: return "internally tagged enum InlineNodeKind";
  }
}

void append_plain_text(std::string& out, const InlineNodes& nodes) {
  for (const InlineNode& n : nodes) {
    switch (n.node.kind) {
      case InlineKind::Text:
      case InlineKind::InlineCode:
      case InlineKind::InlineMath:
      case InlineKind::RawExtension: out += n.node.value; break;
      case InlineKind::SoftBreak: out += '\n'; break;
      default: append_plain_text(out, n.children);
    }
  }
}

void append_markdown(std::string& out, const InlineNodes& nodes) {
  for (const InlineNode& n : nodes) {
    const InlineNodeKind& k = n.node;
    switch (k.kind) {
      case InlineKind::Text:
      case InlineKind::RawExtension: out += k.value; break;
      case InlineKind::Strong:
        out += "**";
        append_markdown(out, n.children);
        out += "**";
        break;
      case InlineKind::Emphasis:
        out += '*';
        append_markdown(out, n.children);
        out += '*';
        break;
      case InlineKind::Strikethrough:
        out += "~~";
        append_markdown(out, n.children);
        out += "~~";
        break;
      case InlineKind::Image: out += '!'; [[fallthrough]];
      case InlineKind::Link:
        out += '[';
        append_markdown(out, n.children);
        out += "](";
        out += k.value;
        if (!k.title.empty()) {
          out += " \"";
          out += k.title;
          out += '"';
        }
        out += ')';
        break;
      case InlineKind::InlineCode:
        out += '`';
        out += k.value;
        out += '`';
        break;
      case InlineKind::SoftBreak: out += '\n'; break;
      case InlineKind::InlineMath:
        out += '$';
        out += k.value;
        out += '$';
        break;
    }
  }
}

}  // namespace

std::string_view inline_kind_tag(InlineKind kind) { return kTags[static_cast<std::size_t>(kind)]; }

bool InlineNodeKind::is_container() const {
  switch (kind) {
    case InlineKind::Strong:
    case InlineKind::Emphasis:
    case InlineKind::Strikethrough:
    case InlineKind::Link:
    case InlineKind::Image: return true;
    default: return false;
  }
}

void append_node(InlineNodes& roots, std::vector<InlineFrame>& frames, InlineNode node) {
  (frames.empty() ? roots : frames.back().children).push_back(std::move(node));
}

std::string inline_plain_text(const InlineNodes& nodes) {
  std::string out;
  append_plain_text(out, nodes);
  return out;
}

std::string serialize_inlines(const InlineNodes& nodes) {
  std::string out;
  append_markdown(out, nodes);
  return out;
}

void write_inline_node_kind(json::JsonWriter& out, const InlineNodeKind& kind) {
  out.begin_object().key("kind").string(inline_kind_tag(kind.kind));
  if (const std::string_view key = value_key(kind.kind); !key.empty()) out.key(key).string(kind.value);
  if (kind.kind == InlineKind::Link || kind.kind == InlineKind::Image) out.key("title").string(kind.title);
  out.end_object();
}

void write_inline_node(json::JsonWriter& out, const InlineNode& node) {
  out.begin_object().key("node");
  write_inline_node_kind(out, node.node);
  out.key("sourceRange").begin_object();
  out.key("start").unsigned_integer(node.source_range.start);
  out.key("end").unsigned_integer(node.source_range.end);
  out.end_object();
  if (!node.children.empty()) {
    out.key("children");
    write_inline_nodes(out, node.children);
  }
  out.end_object();
}

void write_inline_nodes(json::JsonWriter& out, const InlineNodes& nodes) {
  out.begin_array();
  for (const InlineNode& node : nodes) write_inline_node(out, node);
  out.end_array();
}

std::string inline_nodes_json(const InlineNodes& nodes) {
  json::JsonWriter out;
  write_inline_nodes(out, nodes);
  return out.take();
}

JsonResult<InlineNodeKind> read_inline_node_kind(const Node& value) {
  ObjectReader tag_reader =
      TRY(ObjectReader::open(value, "internally tagged enum InlineNodeKind", UnknownKeys::Ignore));
  const Node* tag_node = TRY(tag_reader.required("kind"));
  if (tag_node->type != NodeType::String)
    return std::unexpected(json::invalid_type(*tag_node, "variant identifier"));
  InlineKind kind{};
  bool known = false;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (tag_node->text == kTags[i]) {
      kind = static_cast<InlineKind>(i);
      known = true;
    }
  }
  if (!known) return std::unexpected(json::unknown_variant(tag_node->text, kTags));

  InlineNodeKind result{kind, {}, {}};
  ObjectReader payload = TRY(ObjectReader::open(value, struct_variant_name(kind), UnknownKeys::Ignore));
  if (const std::string_view key = value_key(kind); !key.empty())
    result.value = TRY(payload.required_string(key));
  if (kind == InlineKind::Link || kind == InlineKind::Image)
    result.title = TRY(payload.required_string("title"));
  return result;
}

JsonResult<SourceRange> read_source_range(const Node& value) {
  ObjectReader r = TRY(ObjectReader::open(value, "struct SourceRange", UnknownKeys::Ignore));
  const Node* start = TRY(r.required("start"));
  const Node* end = TRY(r.required("end"));
  SourceRange range;
  range.start = TRY(json::read_u64(*start));
  range.end = TRY(json::read_u64(*end));
  return range;
}

JsonResult<InlineNode> read_inline_node(const Node& value) {
  ObjectReader r = TRY(ObjectReader::open(value, "struct InlineNode", UnknownKeys::Ignore));
  const Node* kind = TRY(r.required("node"));
  const Node* range = TRY(r.required("sourceRange"));
  const Node* children = TRY(r.present("children"));  // missing: no children; null fails
  InlineNode node;
  node.node = TRY(read_inline_node_kind(*kind));
  node.source_range = TRY(read_source_range(*range));
  if (children != nullptr) node.children = TRY(read_inline_nodes(*children));
  return node;
}

JsonResult<InlineNodes> read_inline_nodes(const Node& value) {
  if (value.type != NodeType::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  InlineNodes nodes;
  nodes.reserve(value.elements.size());
  for (const Node& element : value.elements) nodes.push_back(TRY(read_inline_node(element)));
  return nodes;
}

}  // namespace orvo::core::rich_text
