/*
 * Turns the outcome of a tool call into text of bounded size. Results and error codes are wrapped
 * in an envelope, encoded in full and then measured; an error that does not fit falls back to ever
 * shorter fixed texts, so a failure can be answered under any limit. Draft errors are mapped to
 * the executor's errors and borrow the draft's own codes. The text helpers count characters,
 * whereas the envelope limit counts bytes.
 */
#include "desktop/document_agent_runtime/tool_results.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "core/json/json_writer.h"
#include "core/text/utf8.h"

namespace orvo::desktop::document_agent_runtime {

namespace {

// Indexed by the enumerator's value, so the order must match the first four members of
// DocumentAgentToolStateError: ObjectNotInScope has value 1 and picks the second entry.
constexpr std::array<std::string_view, 4> kStateOnlyCodes = {
    "TOOL_STATE_INVALID",
    "OBJECT_NOT_IN_SCOPE",
    "FROZEN_CONTENT_CHANGED",
    "SOURCE_READ_UNAVAILABLE",
};

}  // namespace

std::string_view tool_state_error_code(DocumentAgentToolStateError error) {
  using core::agent_draft::DocumentAgentDraftError;
  switch (error) {
    case DocumentAgentToolStateError::ToolStateInvalid:
    case DocumentAgentToolStateError::ObjectNotInScope:
    case DocumentAgentToolStateError::FrozenContentChanged:
    case DocumentAgentToolStateError::SourceReadUnavailable:
      return kStateOnlyCodes[static_cast<std::size_t>(error)];
    case DocumentAgentToolStateError::StaleDraftRevision:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::StaleDraftRevision);
    case DocumentAgentToolStateError::StaleDraftHash:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::StaleDraftHash);
    case DocumentAgentToolStateError::ToolIdempotencyConflict:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::ToolIdempotencyConflict);
    case DocumentAgentToolStateError::InvalidDraftPatch:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::InvalidDraftPatch);
    case DocumentAgentToolStateError::DraftTooLarge:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::DraftTooLarge);
    case DocumentAgentToolStateError::DraftOperationLimitExceeded:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::DraftOperationLimitExceeded);
    case DocumentAgentToolStateError::NoDraftChanges:
      return core::agent_draft::draft_error_code(DocumentAgentDraftError::NoDraftChanges);
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a case.
  return kStateOnlyCodes[0];
}

DocumentAgentToolStateError tool_state_error_from_draft(core::agent_draft::DocumentAgentDraftError error) {
  using core::agent_draft::DocumentAgentDraftError;
  switch (error) {
    case DocumentAgentDraftError::ObjectNotInScope: return DocumentAgentToolStateError::ObjectNotInScope;
    case DocumentAgentDraftError::StaleDraftRevision: return DocumentAgentToolStateError::StaleDraftRevision;
    case DocumentAgentDraftError::StaleDraftHash: return DocumentAgentToolStateError::StaleDraftHash;
    case DocumentAgentDraftError::ToolIdempotencyConflict:
      return DocumentAgentToolStateError::ToolIdempotencyConflict;
    case DocumentAgentDraftError::InvalidDraftPatch: return DocumentAgentToolStateError::InvalidDraftPatch;
    case DocumentAgentDraftError::DraftTooLarge: return DocumentAgentToolStateError::DraftTooLarge;
    case DocumentAgentDraftError::DraftOperationLimitExceeded:
      return DocumentAgentToolStateError::DraftOperationLimitExceeded;
    case DocumentAgentDraftError::NoDraftChanges: return DocumentAgentToolStateError::NoDraftChanges;
  }
  return DocumentAgentToolStateError::ToolStateInvalid;
}

std::optional<DocumentAgentToolExecution> try_encode_execution(const nlohmann::json& envelope,
                                                               std::size_t limit) {
  // Encoded whole before the length test: nothing partial leaves this function.
  std::string text;
  text.reserve(128);
  core::json::append_json_value(text, envelope);
  if (limit == 0 || text.size() > limit) return std::nullopt;
  return DocumentAgentToolExecution{.envelope = std::move(text), .terminal_action = std::nullopt};
}

std::optional<DocumentAgentToolExecution> try_encode_success(const nlohmann::json& result,
                                                             std::size_t limit) {
  return try_encode_execution(nlohmann::json{{"ok", true}, {"result", result}}, limit);
}

DocumentAgentToolExecution error_execution(std::string_view code, std::size_t limit) {
  const nlohmann::json envelope = {{"error", {{"code", std::string(code)}}}, {"ok", false}};
  if (auto encoded = try_encode_execution(envelope, limit)) return *std::move(encoded);
  // The text is exactly 12 bytes long, hence the bound. Each step down is still valid JSON until a
  // limit of 0 leaves nothing.
  if (limit >= 12) return {.envelope = R"({"ok":false})", .terminal_action = std::nullopt};
  if (limit >= 2) return {.envelope = "{}", .terminal_action = std::nullopt};
  if (limit == 1) return {.envelope = "0", .terminal_action = std::nullopt};
  return {};
}

std::string compact_text(std::string_view text, std::size_t limit) {
  std::string joined = core::text::collapse_unicode_whitespace(text);
  if (core::text::code_point_prefix(joined, limit).size() == joined.size()) return joined;
  // Without this test, limit - 1 below would wrap to the largest size_t and the whole text would
  // be kept.
  if (limit == 0) return {};
  // One character is given up for the ellipsis. With limit 3, "a  b c" collapses to "a b c", keeps
  // "a " and becomes "a …". The ellipsis is three bytes but counts as one character.
  joined.resize(core::text::code_point_prefix(joined, limit - 1).size());
  joined.append("\xE2\x80\xA6");
  return joined;
}

std::string source_citation_excerpt(std::string_view chunk_text) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(chunk_text);
  const std::string_view cut = core::text::code_point_prefix(trimmed, kSourceExcerptChars);
  // The cut can fall just after an inner blank, and a candidate whose excerpt ends in whitespace
  // is refused by the state's validation.
  return std::string(core::text::trim_end_unicode_whitespace(cut));
}

}  // namespace orvo::desktop::document_agent_runtime
