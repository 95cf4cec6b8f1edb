/*
 * Builds the JSON pieces of a request from documents, sources, selections and history, and
 * measures a finished request in bytes. Sizes are taken from the written JSON text, so quotes,
 * escapes and key names count as well as the content. The size and selection functions can fail,
 * and do so with an internal error; the other builders return their value directly.
 */
#include "core/quick_task/request_values.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "core/json/json_writer.h"
#include "core/text/utf8.h"

namespace orvo::core::quick_task {
namespace {

// An exception from the writer is turned into an internal error here, so callers only have results
// to check.
AgentResult<std::size_t> written_size(const nlohmann::json& value) {
  try {
    return json::to_json_text(value).size();
  } catch (const std::exception&) {
    return std::unexpected(AgentClientError::internal());
  }
}

}  // namespace

// The limit is in bytes, and the cut moves back until it no longer splits a character. For "a文",
// which is 4 bytes, a limit of 3 falls inside the second character, so the cut goes from 3 to 1
// and "a" is returned.
std::string bounded_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && !text::is_char_boundary(text, cut)) --cut;
  return std::string(text.substr(0, cut));
}

// Measures the whole request and then a smaller object with just the messages, tools and response
// format. A request that is not an object or has no messages is an internal error.
AgentResult<RequestSize> request_size(const nlohmann::json& request) {
  RequestSize size;
  auto request_bytes = written_size(request);
  if (!request_bytes) return std::unexpected(request_bytes.error());
  size.request_bytes = *request_bytes;

  if (!request.is_object() || !request.contains("messages"))
    return std::unexpected(AgentClientError::internal());
  nlohmann::json model_input = nlohmann::json::object();
  model_input["messages"] = request.at("messages");
  // Absent tools are counted as an empty array, while an absent responseFormat adds nothing to the
  // size.
  model_input["tools"] = request.contains("tools") ? request.at("tools") : nlohmann::json::array();
  if (request.contains("responseFormat")) model_input["responseFormat"] = request.at("responseFormat");
  auto input_bytes = written_size(model_input);
  if (!input_bytes) return std::unexpected(input_bytes.error());
  size.model_input_bytes = *input_bytes;
  return size;
}

// An absent heading or page number is written as null, so every source has the same keys.
nlohmann::json source_value(const AgentSourceContext& source) {
  const auto& chunk = source.chunk;
  return nlohmann::json{
      {"sourceId", source.source.id},
      {"fileName", source.source.file_name},
      {"chunkId", chunk.id},
      {"heading", chunk.heading ? nlohmann::json(*chunk.heading) : nlohmann::json(nullptr)},
      {"pageNumber", chunk.page_number ? nlohmann::json(*chunk.page_number) : nlohmann::json(nullptr)},
      {"text", chunk.text},
  };
}

nlohmann::json document_value(const AgentDocumentContext& document) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const auto& block : document.blocks) {
    blocks.push_back({{"blockId", block.block_id},
                      {"kind", std::string(model::block_kind_name(block.kind))},
                      {"content", block.content}});
  }
  return nlohmann::json{
      {"documentId", document.id}, {"title", document.title}, {"blocks", std::move(blocks)}};
}

// Offsets are bytes into the Markdown source, or into the content if there is none, with the end
// excluded. In "abc文d", start 3 and end 6 select "文"; equal offsets are allowed and select empty
// text.
AgentResult<nlohmann::json> selection_target_value(const AgentSelectionTarget& target) {
  const std::string& markdown =
      target.block.markdown_source ? *target.block.markdown_source : target.block.content;
  // The range tests come first, so the boundary tests see only offsets within the text and the
  // length passed to substr cannot wrap below zero.
  if (target.start > target.end || target.end > markdown.size() ||
      !text::is_char_boundary(markdown, target.start) || !text::is_char_boundary(markdown, target.end)) {
    return std::unexpected(AgentClientError::internal());
  }
  return nlohmann::json{
      {"blockId", target.block.id},
      {"kind", std::string(model::block_kind_name(target.block.kind))},
      {"markdownSource", markdown},
      {"selection",
       {{"startByte", target.start},
        {"endByte", target.end},
        {"selectedMarkdown", markdown.substr(target.start, target.end - target.start)}}},
  };
}

nlohmann::json conversation_history_value(std::span<const task::TaskMessage> messages) {
  nlohmann::json history = nlohmann::json::array();
  for (const auto& message : messages) {
    if (message.role != task::TaskMessageRole::User && message.role != task::TaskMessageRole::Assistant)
      continue;
    // The filter above leaves two roles, so whatever is not User here is Assistant. The inner
    // pairs form one object, because nlohmann reads a list of string-keyed pairs that way.
    history.push_back({{"role", message.role == task::TaskMessageRole::User ? "user" : "assistant"},
                       {"content", message.content}});
  }
  return history;
}

nlohmann::json composition_block_value(const model::Block& block) {
  return nlohmann::json{{"kind", std::string(model::block_kind_name(block.kind))},
                        {"content", block.content}};
}

// Takes each block's content, not its Markdown source, so the byte offsets of a selection must not
// be applied to these copies.
AgentDocumentContext AgentDocumentContext::from_document(const model::Document& document) {
  AgentDocumentContext context{document.id, document.title, {}};
  context.blocks.reserve(document.blocks.size());
  for (const auto& block : document.blocks) context.blocks.push_back({block.id, block.content, block.kind});
  return context;
}

std::vector<std::string> document_identifiers(const AgentDocumentContext& document) {
  std::vector<std::string> ids;
  // The extra place is for the document's own id, which comes first.
  ids.reserve(document.blocks.size() + 1);
  ids.push_back(document.id);
  for (const auto& block : document.blocks) ids.push_back(block.block_id);
  return ids;
}

}  // namespace orvo::core::quick_task
