/*
 * Turns drafted Markdown into block content in two ways. structured_replacement builds content for
 * a given kind and reports the failing domain rule. structured_document_replacement first parses
 * the text and takes the result when it is one block of the wanted kind, otherwise it falls back
 * to structured_replacement. On that fallback a domain error is replaced by an invalid-generation
 * reason.
 */
#include "core/quick_task/structured_replacement.h"

#include <nlohmann/json.hpp>

#include "core/markdown/markdown_import.h"

namespace orvo::core::quick_task {
namespace {

// Tested against both the parsed block and the requested kind, since the two can differ.
bool is_refused_drafted_kind(model::BlockKind kind) {
  return kind == model::BlockKind::ThematicBreak || kind == model::BlockKind::Image ||
         kind == model::BlockKind::FileReference;
}

DomainResult<model::BlockContent> replacement_content(model::BlockKind kind, std::string markdown,
                                                      const model::BlockProperties& properties) {
  if (kind == model::BlockKind::CodeBlock) {
    model::BlockContent code;
    code.kind = kind;
    code.content = markdown;
    code.properties = properties;
    const auto language = properties.value().find("language");
    code.body = rich_text::CodeContent{markdown, language != properties.value().end() && language->is_string()
                                                     ? language->get<std::string>()
                                                     : ""};
    // The move comes last because content and body above still need to copy the text.
    code.markdown_source = std::move(markdown);
    if (auto valid = code.validate(); !valid) return std::unexpected(valid.error());
    return code;
  }
  if (kind == model::BlockKind::Table) {
    auto parsed = markdown::parse_markdown(markdown);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->size() == 1 && parsed->front().kind == model::BlockKind::Table) {
      // The table keeps the properties it was parsed with; the properties argument is not applied.
      model::BlockContent table = parsed->front().as_content();
      table.original_markdown.reset();
      return table;
    }
    // Text that is not exactly one table is still accepted, so the result can be a paragraph
    // although a table was asked for.
    return model::BlockContent::from_inline_markdown(model::BlockKind::Paragraph, std::move(markdown));
  }
  auto content = model::BlockContent::from_inline_markdown(kind, std::move(markdown));
  if (!content) return std::unexpected(content.error());
  // The properties are set after the content is built, so validation has to follow with them in
  // place.
  content->properties = properties;
  if (auto valid = content->validate(); !valid) return std::unexpected(valid.error());
  return content;
}

}  // namespace

AgentResult<model::BlockContent> structured_replacement(model::BlockKind kind, std::string markdown,
                                                        const model::BlockProperties& properties) {
  auto content = replacement_content(kind, std::move(markdown), properties);
  if (!content) return std::unexpected(AgentClientError::domain(std::move(content).error()));
  return *std::move(content);
}

AgentResult<model::BlockContent> structured_document_replacement(std::optional<model::BlockKind> kind,
                                                                 std::string markdown) {
  auto parsed = markdown::parse_markdown(markdown);
  if (!parsed)
    return std::unexpected(AgentClientError::invalid_generation(InvalidGenerationReason::StructuredMarkdown));
  // A heading asked for but a paragraph parsed, or no kind given and two blocks parsed, both fail
  // this test and go on to the fallback.
  if (parsed->size() == 1 && (!kind || parsed->front().kind == *kind)) {
    if (is_refused_drafted_kind(parsed->front().kind)) {
      return std::unexpected(AgentClientError::invalid_generation(InvalidGenerationReason::BlockKind));
    }
    model::BlockContent content = parsed->front().as_content();
    content.original_markdown.reset();
    return content;
  }
  // Catches a refused kind whose text parsed as something else: an Image request with paragraph
  // text would otherwise reach the fallback as an Image.
  if (kind && is_refused_drafted_kind(*kind)) {
    return std::unexpected(AgentClientError::invalid_generation(InvalidGenerationReason::BlockKind));
  }
  auto content = structured_replacement(kind.value_or(model::BlockKind::Paragraph), std::move(markdown),
                                        model::BlockProperties());
  if (!content)
    return std::unexpected(AgentClientError::invalid_generation(InvalidGenerationReason::StructuredMarkdown));
  return content;
}

}  // namespace orvo::core::quick_task
