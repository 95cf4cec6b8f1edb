#pragma once
// The agent-call types in which the task runtime hands documents, selections
// and sources to the quick-task request builders, and the JSON value each of
// them becomes inside a request. Requests are generic JSON values; written out
// by the ordinary writer their object keys are in ascending byte order and the
// text is compact, and request_size counts exactly that text.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/block.h"
#include "core/model/block_content.h"
#include "core/model/block_kind.h"
#include "core/model/document.h"
#include "core/quick_task/agent_client_error.h"
#include "core/source/source_records.h"
#include "core/tasks/task_message.h"

namespace orvo::core::quick_task {

struct AgentDocumentBlockContext {
  std::string block_id;
  std::string content;  // the text shown to the model (possibly already cut)
  model::BlockKind kind = model::BlockKind::Paragraph;
  friend bool operator==(const AgentDocumentBlockContext&, const AgentDocumentBlockContext&) = default;
};

struct AgentDocumentContext {
  std::string id;
  std::string title;
  std::vector<AgentDocumentBlockContext> blocks;  // document order

  // The id, the title and each block's id, plain content and kind; the
  // revision, hashes and rich-text bodies are not carried.
  [[nodiscard]] static AgentDocumentContext from_document(const model::Document& document);
  friend bool operator==(const AgentDocumentContext&, const AgentDocumentContext&) = default;
};

// One retrieved chunk with its file; chunk.source_file_id equals source.id.
struct AgentSourceContext {
  source::SourceChunk chunk;
  source::SourceFile source;
};

// A selected range of one block: UTF-8 byte offsets into the block's
// Markdown text (markdown_source when present, else the plain content).
struct AgentSelectionTarget {
  model::Block block;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
};

// The drafted new content of one block.
struct AgentBlockDraft {
  std::string block_id;
  model::BlockContent content;
};

// The text cut to at most `limit` bytes on a character boundary; no mark added.
[[nodiscard]] std::string bounded_utf8(std::string_view text, std::size_t limit);

struct RequestSize {
  std::size_t model_input_bytes = 0;  // "messages", "tools" (absent: []) and "responseFormat"
  std::size_t request_bytes = 0;      // the whole request
  friend bool operator==(const RequestSize&, const RequestSize&) = default;
};

// The byte sizes of a finished request. A request without "messages" is an
// Internal error.
[[nodiscard]] AgentResult<RequestSize> request_size(const nlohmann::json& request);

// {chunkId, fileName, heading (or null), pageNumber (or null), sourceId, text}.
[[nodiscard]] nlohmann::json source_value(const AgentSourceContext& source);
// {blocks: [{blockId, content, kind}], documentId, title}.
[[nodiscard]] nlohmann::json document_value(const AgentDocumentContext& document);
// {blockId, kind, markdownSource, selection: {endByte, selectedMarkdown,
// startByte}}. Reversed, out-of-range or mid-character offsets are Internal.
[[nodiscard]] AgentResult<nlohmann::json> selection_target_value(const AgentSelectionTarget& target);
// One {content, role} per user or assistant message, in order; system and
// tool messages are left out.
[[nodiscard]] nlohmann::json conversation_history_value(std::span<const task::TaskMessage> messages);
// A block as the document-composition request shows it: {content, kind}.
[[nodiscard]] nlohmann::json composition_block_value(const model::Block& block);
// The document id followed by its block ids, in order.
[[nodiscard]] std::vector<std::string> document_identifiers(const AgentDocumentContext& document);

}  // namespace orvo::core::quick_task
