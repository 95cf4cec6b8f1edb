#pragma once
// What every document-agent tool answers the model with: one compact JSON
// envelope, {"ok":true,"result":...} or {"error":{"code":...},"ok":false},
// bounded by the run budget's result limit, plus the executor's own error
// codes and the two text operations the readers use to keep what they show
// short. Pure functions; safe from any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_draft/agent_draft.h"
#include "desktop/document_agent_runtime/terminal_action.h"

namespace orvo::desktop::document_agent_runtime {

// Declaration order is part of the contract (tables in tests).
enum class DocumentAgentToolStateError : std::uint8_t {
  ToolStateInvalid,
  ObjectNotInScope,
  FrozenContentChanged,
  SourceReadUnavailable,
  StaleDraftRevision,
  StaleDraftHash,
  ToolIdempotencyConflict,
  InvalidDraftPatch,
  DraftTooLarge,
  DraftOperationLimitExceeded,
  NoDraftChanges,
};

// The error's code, which is all of its text: "TOOL_STATE_INVALID",
// "OBJECT_NOT_IN_SCOPE", "FROZEN_CONTENT_CHANGED", "SOURCE_READ_UNAVAILABLE",
// then the draft's codes in the draft's order.
[[nodiscard]] std::string_view tool_state_error_code(DocumentAgentToolStateError error);

// The executor's image of a task-local draft failure (same order, same code).
[[nodiscard]] DocumentAgentToolStateError tool_state_error_from_draft(
    core::agent_draft::DocumentAgentDraftError error);

template <class T>
using ToolStateResult = std::expected<T, DocumentAgentToolStateError>;

// The code of a call that succeeded but whose envelope does not fit.
inline constexpr std::string_view kToolResultTooLargeCode = "TOOL_RESULT_TOO_LARGE";

// An encoded envelope, never longer than the limit it was encoded for, and
// the action of a terminal tool call that succeeded.
struct DocumentAgentToolExecution {
  std::string envelope;
  std::optional<DocumentAgentTerminalAction> terminal_action;
  friend bool operator==(const DocumentAgentToolExecution&, const DocumentAgentToolExecution&) = default;
};

// The compact text of `envelope` (keys in ascending byte order at every
// level), or nothing when the limit is 0 or the text is longer than `limit`
// bytes; a text of exactly the limit fits.
[[nodiscard]] std::optional<DocumentAgentToolExecution> try_encode_execution(const nlohmann::json& envelope,
                                                                             std::size_t limit);

// {"ok":true,"result":result} under `limit`, or nothing when it does not fit.
[[nodiscard]] std::optional<DocumentAgentToolExecution> try_encode_success(const nlohmann::json& result,
                                                                           std::size_t limit);

// The failure envelope of `code`; when it does not fit, a fixed fallback by
// the limit: {"ok":false} from 12 bytes, {} from 2, "0" at 1, "" at 0.
[[nodiscard]] DocumentAgentToolExecution error_execution(std::string_view code, std::size_t limit);

// Runs of White_Space become one blank, both ends are trimmed, and a text of
// more than `limit` characters keeps limit - 1 of them and "…".
[[nodiscard]] std::string compact_text(std::string_view text, std::size_t limit);

// The characters of a chunk a citation quotes: trimmed at both ends, the first
// 240 characters, trimmed again at the end of the cut; inner whitespace stays
// and nothing marks the cut.
[[nodiscard]] std::string source_citation_excerpt(std::string_view chunk_text);

// Excerpt lengths, in characters.
inline constexpr std::size_t kSourceExcerptChars = 240;
inline constexpr std::size_t kBlockSummaryChars = 160;

}  // namespace orvo::desktop::document_agent_runtime
