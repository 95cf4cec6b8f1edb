#pragma once
// Strict readers of quick-task model replies and the citation checks. The
// reply body is the gateway envelope {message: {content}}, and the content is
// itself one JSON object of the call's record. In every record a key not
// listed is skipped (also when repeated), a listed key given twice fails, a
// list member may be absent (empty) but not null, and any other optional
// member may be null (absent). A failure keeps only its InvalidGeneration
// reason: 0 for the envelope, 1 for the record read from the content.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/block_kind.h"
#include "core/quick_task/agent_client_error.h"
#include "core/quick_task/request_values.h"

namespace orvo::core::quick_task {

inline constexpr std::size_t kMaxCitedIds = 64;

struct ModelConversationAnswer {
  std::string answer;
  std::vector<std::string> cited_chunk_ids;
};

struct ModelDraft {
  std::string content;
  std::optional<model::BlockKind> kind;  // absent: the block keeps its kind
  std::vector<std::string> cited_chunk_ids;
  std::vector<std::string> cited_document_ids;
};

struct ModelSelectionReplacement {
  std::string block_id;
  std::string selected_markdown;
};

struct ModelSelectionDraft {
  std::vector<ModelSelectionReplacement> replacements;
  std::vector<std::string> cited_chunk_ids;
};

struct ModelDocumentBlock {
  std::string content;
  std::optional<model::BlockKind> kind;
};

struct ModelDocumentDraft {
  std::optional<std::string> title;
  std::optional<model::BlockKind> kind;
  std::optional<std::string> content;
  std::vector<ModelDocumentBlock> blocks;
  std::vector<std::string> cited_chunk_ids;
};

// The model's text (message.content) of a reply body; reason 0 otherwise.
[[nodiscard]] AgentResult<std::string> read_gateway_envelope(std::string_view body);

// The records of the message content; reason 1 otherwise.
[[nodiscard]] AgentResult<ModelConversationAnswer> read_conversation_answer(std::string_view content);
[[nodiscard]] AgentResult<ModelDraft> read_model_draft(std::string_view content);
[[nodiscard]] AgentResult<ModelSelectionDraft> read_selection_draft(std::string_view content);
[[nodiscard]] AgentResult<ModelDocumentDraft> read_document_draft(std::string_view content);

// The cited ids that were offered, in order; tolerated ids are dropped. An id
// neither offered nor tolerated, an offered id cited twice, or more than 64
// ids fail with reason 5. Ids compare byte for byte.
[[nodiscard]] AgentResult<std::vector<std::string>> validate_scoped_citation_ids(
    std::span<const std::string> cited, const std::set<std::string, std::less<>>& offered,
    const std::set<std::string, std::less<>>& tolerated);

// Cited document ids of a block edit: the related documents' ids are offered;
// the target block, the current document's id and blocks, the related
// documents' blocks and the sources' chunk and file ids are tolerated.
[[nodiscard]] AgentResult<std::vector<std::string>> validate_cited_document_ids(
    std::span<const std::string> cited, std::span<const AgentDocumentContext> related,
    std::span<const AgentSourceContext> sources, std::string_view target_block_id,
    const std::optional<AgentDocumentContext>& current);

}  // namespace orvo::core::quick_task
