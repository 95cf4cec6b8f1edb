#pragma once
// The four streamed quick-task model calls on an attempt's model access: a
// conversation answer, a block rewrite, a rewrite of selected ranges and a
// composition of new blocks after an anchor. Each call gets a fresh model call
// id, records the raw reply for client debug under its operation label, reads
// the model's JSON out of the reply envelope, checks it in a fixed order down
// to its citations and hands back a draft; an unusable reply is an
// InvalidGeneration error carrying the call's ids. The reply body is a
// SecretText, so it is wiped on every path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/block.h"
#include "core/model/block_content.h"
#include "core/quick_task/agent_client_error.h"
#include "core/quick_task/request_values.h"
#include "core/tasks/task_message.h"
#include "desktop/account_client/gateway_stream.h"
#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::desktop::client_debug {
class ClientDebugRuntime;
}

namespace orvo::desktop::agent_model {

using core::quick_task::AgentResult;

inline constexpr std::size_t kMaxAnswerCodePoints = 16'000;
inline constexpr std::size_t kMaxAnswerBytes = 64'000;
inline constexpr std::size_t kMaxDraftBytes = 1'048'576;
inline constexpr std::size_t kMaxComposedBlocks = 16;
inline constexpr std::size_t kMaxTitleCodePoints = 80;
inline constexpr std::uint64_t kBlockGenerationOutputTokens = 4096;
inline constexpr std::uint64_t kDocumentCompositionOutputTokens = 8192;

struct AgentConversationAnswer {
  std::string answer;                        // as received, surrounding whitespace kept
  std::vector<std::string> cited_chunk_ids;  // offered ids in the model's order
};

// What a block rewrite shows the model; "replaceBlock" is the operation in use.
struct BlockGenerationRequest {
  std::string operation;
  std::string instruction;
  core::model::Block target;
  std::vector<core::quick_task::AgentDocumentContext> source_documents;
  std::vector<core::quick_task::AgentSourceContext> sources;
  std::optional<core::quick_task::AgentDocumentContext> current_document;
  core::model::BlockProperties carried_properties;
  core::model::BlockKind carried_kind = core::model::BlockKind::Paragraph;
};

struct AgentDraft {
  core::model::BlockContent content;
  std::vector<std::string> cited_chunk_ids;
  std::vector<std::string> cited_document_ids;
};

struct AgentSelectionDraft {
  std::vector<core::quick_task::AgentBlockDraft> replacements;  // one per target, in target order
  std::vector<std::string> cited_chunk_ids;
};

// New blocks go after the anchor; the previous draft's blocks are shown
// without their ids.
struct DocumentCompositionRequest {
  core::model::Block anchor;
  std::vector<core::model::Block> previous_draft_blocks;
  core::quick_task::AgentDocumentContext current_document;
};

struct AgentDocumentDraft {
  std::string title;  // one line, 1 to 80 characters
  std::vector<core::model::BlockContent> blocks;
  std::vector<std::string> cited_chunk_ids;
};

class GatewayAgentClient {
 public:
  // `debug` receives the raw replies; nullptr is the process's client-debug
  // runtime (none before it is initialised: nothing is recorded).
  explicit GatewayAgentClient(AgentModelContext& model, client_debug::ClientDebugRuntime* debug = nullptr);

  // Streamed with the caller's time limit; the instruction is trimmed.
  [[nodiscard]] AgentResult<AgentConversationAnswer> answer_in_context(
      std::string_view instruction, std::span<const core::task::TaskMessage> history,
      const core::quick_task::AgentDocumentContext& document,
      std::span<const core::quick_task::AgentSourceContext> sources, std::uint64_t max_output_tokens,
      std::chrono::nanoseconds time_limit, const account::GatewayProgressCallback& progress);
  // The sizes of the request answer_in_context would send, the instruction
  // untrimmed; nothing is sent.
  [[nodiscard]] static AgentResult<core::quick_task::RequestSize> answer_request_size(
      std::string_view instruction, std::span<const core::task::TaskMessage> history,
      const core::quick_task::AgentDocumentContext& document,
      std::span<const core::quick_task::AgentSourceContext> sources, std::uint64_t max_output_tokens);

  // "replaceBlock" of one block: no current document, the target's kind and
  // properties carried.
  [[nodiscard]] AgentResult<AgentDraft> replace_block_in_context(
      std::string_view instruction, const core::model::Block& target,
      std::span<const core::quick_task::AgentSourceContext> sources,
      std::span<const core::quick_task::AgentDocumentContext> source_documents,
      const account::GatewayProgressCallback& progress);
  [[nodiscard]] AgentResult<AgentDraft> generate_in_context(const BlockGenerationRequest& request,
                                                            const account::GatewayProgressCallback& progress);

  // The caller's operation label, prompt and budget; each replacement is
  // spliced into its block's Markdown text at the target's byte offsets.
  [[nodiscard]] AgentResult<AgentSelectionDraft> replace_targets_in_context(
      std::string_view instruction, std::span<const core::quick_task::AgentSelectionTarget> targets,
      std::span<const core::quick_task::AgentSourceContext> sources,
      std::span<const core::quick_task::AgentDocumentContext> source_documents, std::string_view operation,
      std::string_view system_prompt, std::uint64_t max_output_tokens,
      const account::GatewayProgressCallback& progress);

  // "insertBlocksAfterAnchor": 1 to 16 new blocks and a settled title.
  [[nodiscard]] AgentResult<AgentDocumentDraft> compose_document_in_context(
      std::string_view instruction, const DocumentCompositionRequest& request,
      std::span<const core::quick_task::AgentSourceContext> sources,
      const account::GatewayProgressCallback& progress);

 private:
  struct Reply;
  // Sends the request (streamed; with a time limit when given) and records
  // the reply; a failed call is mapped and records nothing.
  [[nodiscard]] AgentResult<Reply> call(std::string_view operation, const nlohmann::json& request,
                                        std::optional<std::chrono::nanoseconds> time_limit,
                                        const account::GatewayProgressCallback& progress);

  AgentModelContext& m_model;
  client_debug::ClientDebugRuntime* m_debug;
};

}  // namespace orvo::desktop::agent_model
