#pragma once
// BlockContent: everything a block says about its text — kind, plain text,
// properties, the Markdown it came from and an optional structured body.
// Validation is the one place that decides whether a content is acceptable;
// the JSON reader checks types only.

#include <optional>
#include <string>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/model/block_kind.h"
#include "core/model/block_properties.h"
#include "core/rich_text/block_body.h"
#include "core/rich_text/inline_markdown.h"

namespace orvo::core::model {

inline constexpr std::size_t kMaxBlockContentBytes = 1'048'576;
inline constexpr std::size_t kMaxBlockMarkdownBytes = 2'097'152;

struct BlockContent {
  BlockKind kind = BlockKind::Paragraph;
  std::string content;
  BlockProperties properties;
  std::optional<std::string> original_markdown;
  std::optional<std::string> markdown_source;
  std::optional<rich_text::BlockBody> body;

  // Success, or DomainError::InvalidBlock with the detail of the first rule
  // broken: sizes, body projection and kind, list indent, todo.checked,
  // codeBlock.language.
  [[nodiscard]] DomainResult<void> validate() const;

  // The structured block hash of kind, content, properties and body.
  [[nodiscard]] std::string content_hash() const;

  // A validated content of `kind` made from inline Markdown: an inline body
  // parsed under the system dialect (link reference definitions opening the
  // text as inline_definitions(kind) says), its plain text as `content`, the given
  // text whole as `markdownSource`, empty properties, no originalMarkdown.
  // Fails with the parser's error (a NUL byte) or the first validation rule
  // broken (sizes; codeBlock, table and thematicBreak admit no inline body).
  [[nodiscard]] static DomainResult<BlockContent> from_inline_markdown(BlockKind kind, std::string markdown);

  friend bool operator==(const BlockContent&, const BlockContent&) = default;
};

// Whether link reference definitions may open the inline Markdown of a
// block of `kind`: not on a heading's line, which is inline text alone.
[[nodiscard]] rich_text::LeadingDefinitions inline_definitions(BlockKind kind);

// Refuses inline Markdown that validate() would refuse whatever its inlines
// turn out to be, before anything is parsed: a text over
// kMaxBlockMarkdownBytes. The error names the content limit when the plain
// text is sure to pass it, else the size of the Markdown: of the source
// fragment of `original_bytes` around the text when that passes the limit too,
// of the text itself otherwise. A text holding a NUL byte is left to the
// parser, whose error comes first.
[[nodiscard]] DomainResult<void> refuse_oversized_inline_markdown(std::string_view markdown,
                                                                  std::size_t original_bytes = 0);

// Writes the content's JSON object (keys kind, content, properties,
// originalMarkdown?, markdownSource?, body?).
void write_block_content(json::JsonWriter& out, const BlockContent& content);
[[nodiscard]] std::string block_content_json(const BlockContent& content);
[[nodiscard]] json::JsonResult<BlockContent> read_block_content(const json::Node& value);
[[nodiscard]] json::JsonResult<BlockContent> parse_block_content(std::string_view text);

// Reads "properties" of a block or content: missing gives an empty object, an
// object is taken as a generic value (later of two equal keys wins), anything
// else (null included) fails.
[[nodiscard]] json::JsonResult<BlockProperties> read_block_properties(const json::Node* value);

}  // namespace orvo::core::model
