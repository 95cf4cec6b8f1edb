#pragma once
// The model requests built here as JSON values: the conversation answer
// ("answerInContext") and the intent routing ("routeDocumentIntent"). Both are
// pure; callers also build them only to measure them with request_size, so the
// same inputs always give the same text.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/quick_task/agent_client_error.h"
#include "core/quick_task/request_values.h"

namespace orvo::core::quick_task {

inline constexpr std::size_t kMaxSourceDisplayNameBytes = 160;
inline constexpr std::size_t kMaxSourceHeadingBytes = 96;

// A file's name as the conversation catalog shows it, with its request-local
// reference: "<name> [s1]", the middle of a long name elided with "…", never
// over 160 bytes.
[[nodiscard]] std::string source_display_name(std::string_view file_name, std::string_view source_ref);

// The conversation-answer request. The sources are named by references s1,
// s2, … in order of first appearance; a chunk whose file is not its source
// file is Internal.
[[nodiscard]] AgentResult<nlohmann::json> conversation_request(std::string_view instruction,
                                                               std::span<const task::TaskMessage> history,
                                                               const AgentDocumentContext& document,
                                                               std::span<const AgentSourceContext> sources,
                                                               std::uint64_t max_output_tokens);

// The request-local reference of the index block at 0-based position i: "b"(i+1).
[[nodiscard]] std::string target_ref(std::size_t index);

// The intent-routing request: every index block is listed in "blockIndex"
// and the context's blocks appear under their targetRef. A context block
// missing from the index is Internal.
[[nodiscard]] AgentResult<nlohmann::json> intent_request(
    std::string_view instruction, std::span<const task::TaskMessage> history,
    std::span<const AgentDocumentBlockContext> index_blocks, const AgentDocumentContext& context,
    bool has_exact_selection, std::uint64_t max_output_tokens);

}  // namespace orvo::core::quick_task
