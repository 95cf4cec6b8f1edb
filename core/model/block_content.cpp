#include "core/model/block_content.h"

#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/block_hash.h"
#include "core/result.h"
#include "core/rich_text/inline_markdown.h"

namespace orvo::core::model {
namespace {

using rich_text::BlockBody;
using rich_text::CodeContent;
using rich_text::InlineContent;
using rich_text::MathContent;
using rich_text::TableContent;

constexpr std::string_view kContentTooLarge = "content exceeds the one MiB block limit";
constexpr std::string_view kOriginalTooLarge = "original Markdown fragment is too large";
constexpr std::string_view kSourceTooLarge = "canonical Markdown source is too large";
constexpr std::string_view kKindMismatch = "structured Block body does not match its Block kind";

std::unexpected<DomainError> invalid(std::string_view detail) {
  return std::unexpected(DomainError::invalid_block(std::string(detail)));
}

const nlohmann::json* property(const BlockProperties& properties, const char* key) {
  const auto& object = properties.value();
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

DomainResult<void> validate_body(const BlockContent& c, const BlockBody& body) {
  if (rich_text::block_body_plain_text(body) != c.content) {
    return invalid("structured Block body does not match its plain-text projection");
  }
  if (std::holds_alternative<InlineContent>(body)) {
    if (c.kind == BlockKind::CodeBlock || c.kind == BlockKind::Table || c.kind == BlockKind::ThematicBreak) {
      return invalid(kKindMismatch);
    }
  } else if (const auto* code = std::get_if<CodeContent>(&body)) {
    if (c.kind != BlockKind::CodeBlock) return invalid(kKindMismatch);
    const nlohmann::json* language = property(c.properties, "language");
    if (language != nullptr && language->is_string() &&
        language->get_ref<const std::string&>() != code->language) {
      return invalid("code body language must match codeBlock.language");
    }
  } else if (const auto* table = std::get_if<TableContent>(&body)) {
    if (c.kind != BlockKind::Table) return invalid(kKindMismatch);
    bool shaped = !table->alignments.empty() && !table->rows.empty();
    for (const auto& row : table->rows) shaped = shaped && row.size() == table->alignments.size();
    if (!shaped) return invalid("table rows must be non-empty and match the alignment column count");
  } else if (std::holds_alternative<MathContent>(body)) {
    return invalid(kKindMismatch);
  }
  return {};
}

}  // namespace

DomainResult<void> refuse_oversized_inline_markdown(std::string_view markdown, std::size_t original_bytes) {
  // Up to the limit the parse costs little and decides exactly.
  if (markdown.size() <= kMaxBlockMarkdownBytes) return {};
  if (markdown.find('\0') != std::string_view::npos) return {};
  if (rich_text::inline_plain_text_lower_bound(markdown) > kMaxBlockContentBytes)
    return invalid(kContentTooLarge);
  return invalid(original_bytes > kMaxBlockMarkdownBytes ? kOriginalTooLarge : kSourceTooLarge);
}

rich_text::LeadingDefinitions inline_definitions(BlockKind kind) {
  return kind >= BlockKind::Heading1 && kind <= BlockKind::Heading6 ? rich_text::LeadingDefinitions::Text
                                                                    : rich_text::LeadingDefinitions::Read;
}

DomainResult<BlockContent> BlockContent::from_inline_markdown(BlockKind kind, std::string markdown) {
  TRY(refuse_oversized_inline_markdown(markdown));
  rich_text::InlineNodes inlines = TRY(rich_text::parse_inline_markdown(
      markdown, rich_text::kSystemMarkdownDialect, inline_definitions(kind)));
  BlockContent result;
  result.kind = kind;
  result.content = rich_text::inline_plain_text(inlines);
  result.markdown_source = std::move(markdown);
  result.body = InlineContent{std::move(inlines)};
  TRY(result.validate());
  return result;
}

DomainResult<void> BlockContent::validate() const {
  if (content.size() > kMaxBlockContentBytes) return invalid(kContentTooLarge);
  if (original_markdown && original_markdown->size() > kMaxBlockMarkdownBytes)
    return invalid(kOriginalTooLarge);
  if (markdown_source && markdown_source->size() > kMaxBlockMarkdownBytes) return invalid(kSourceTooLarge);
  if (body) TRY(validate_body(*this, *body));
  if (is_list_kind(kind)) {
    if (const nlohmann::json* indent = property(properties, "indent")) {
      const bool ok = indent->is_number_integer() &&
                      (indent->is_number_unsigned()
                           ? indent->get<std::uint64_t>() <= 6
                           : indent->get<std::int64_t>() >= 0 && indent->get<std::int64_t>() <= 6);
      if (!ok) return invalid("list indent must be an integer from zero through six");
    }
    if (kind == BlockKind::Todo) {
      const nlohmann::json* checked = property(properties, "checked");
      if (checked != nullptr && !checked->is_boolean()) return invalid("todo.checked must be a boolean");
    }
  }
  if (kind == BlockKind::CodeBlock) {
    const nlohmann::json* language = property(properties, "language");
    if (language != nullptr && !language->is_string()) return invalid("codeBlock.language must be a string");
  }
  return {};
}

std::string BlockContent::content_hash() const {
  return canonical_structured_block_hash(kind, content, properties, body);
}

void write_block_content(json::JsonWriter& out, const BlockContent& c) {
  out.begin_object();
  out.key("kind").string(block_kind_name(c.kind));
  out.key("content").string(c.content);
  out.key("properties").value(c.properties.value());
  if (c.original_markdown) out.key("originalMarkdown").string(*c.original_markdown);
  if (c.markdown_source) out.key("markdownSource").string(*c.markdown_source);
  if (c.body) {
    out.key("body");
    rich_text::write_block_body(out, *c.body);
  }
  out.end_object();
}

std::string block_content_json(const BlockContent& content) {
  json::JsonWriter out;
  write_block_content(out, content);
  return out.take();
}

json::JsonResult<BlockProperties> read_block_properties(const json::Node* value) {
  if (value == nullptr) return BlockProperties{};
  if (value->type != json::NodeType::Object) return std::unexpected(json::invalid_type(*value, "a map"));
  return BlockProperties(json::to_value(*value));
}

json::JsonResult<BlockContent> read_block_content(const json::Node& value) {
  json::ObjectReader r =
      TRY(json::ObjectReader::open(value, "struct BlockContent", json::UnknownKeys::Ignore));
  const json::Node* kind = TRY(r.required("kind"));
  const json::Node* properties = TRY(r.present("properties"));
  const json::Node* body = TRY(r.optional("body"));
  BlockContent c;
  c.kind = TRY(read_block_kind(*kind));
  c.content = TRY(r.required_string("content"));
  c.properties = TRY(read_block_properties(properties));
  c.original_markdown = TRY(r.optional_string("originalMarkdown"));
  c.markdown_source = TRY(r.optional_string("markdownSource"));
  if (body != nullptr) c.body = TRY(rich_text::read_block_body(*body));
  return c;
}

json::JsonResult<BlockContent> parse_block_content(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_block_content(node);
}

}  // namespace orvo::core::model
