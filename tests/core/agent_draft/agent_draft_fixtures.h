#pragma once
// Documents, scopes and patches for the task-local draft tests. Blocks carry
// real content hashes; scopes are frozen by the project's own builders at a
// fixed time and checked at a later fixed time.

#include <string>
#include <vector>

#include "core/agent_draft/agent_draft.h"
#include "core/model/document.h"
#include "core/result.h"
#include "core/scope/task_scope.h"
#include "core/time/utc_clock.h"

namespace orvo::core::agent_draft::testing {

inline const Timestamp kDraftFrozenAt = Timestamp::from_unix(1'800'000'000);
inline const UtcClock kDraftClock = [] { return Timestamp::from_unix(1'800'000'100); };
inline const UtcClock kDraftFreezeClock = [] { return kDraftFrozenAt; };
inline constexpr std::uint64_t kDraftLimit = 1'048'576;

inline model::BlockContent paragraph(std::string text) {
  model::BlockContent content;
  content.content = std::move(text);
  return content;
}

inline model::Block draft_test_block(std::string id, std::string text) {
  return MUST(model::Block::with_id(std::move(id), paragraph(std::move(text))));
}

// Document "d" at revision 7 with Blocks A, B, C.
inline model::Document abc_document() {
  model::Document d;
  d.id = "d";
  d.workspace_id = "w";
  d.title = "T";
  d.revision = 7;
  d.blocks = {draft_test_block("A", "alpha"), draft_test_block("B", "beta"), draft_test_block("C", "gamma")};
  return d;
}

// Reads A, B, C; writes A and C in "editBlocks" mode, insertions allowed.
inline scope::TaskScope edit_scope(const model::Document& d, std::vector<std::string> writable = {"A", "C"},
                                   bool allow_insert = true) {
  scope::TaskScope s =
      MUST(scope::TaskScope::for_document_blocks("t", "edit", d, {"A", "B", "C"}, kDraftFreezeClock));
  s.write_scope.block_ids = std::move(writable);
  s.write_scope.allow_insert_adjacent = allow_insert;
  s.document_write_mode = scope::DocumentWriteMode::EditBlocks;
  return s;
}

// Inserts after B in "insertAfterAnchor" mode.
inline scope::TaskScope anchor_scope(const model::Document& d) {
  return MUST(scope::TaskScope::for_document_agent_insert("t", "insert", d, "B", kDraftFreezeClock));
}

inline scope::TaskScope read_only_scope(const model::Document& d) {
  return MUST(scope::TaskScope::for_document_read("t", "read", d, kDraftFreezeClock));
}

inline DocumentAgentDraft fresh_draft(const scope::TaskScope& s, const model::Document& d = abc_document()) {
  return MUST(DocumentAgentDraft::from_frozen_document(s, d, kDraftLimit, kDraftClock));
}

inline std::string arg_hash(char c) { return std::string(64, c); }

inline const model::Block& draft_block(const DocumentAgentDraft& draft, std::string_view id) {
  for (const auto& b : draft.blocks) {
    if (b.block.id == id) return b.block;
  }
  broken_invariant("no such draft block");
}

inline DraftReplaceBlock replace_op(const DocumentAgentDraft& draft, std::string id, std::string text) {
  const std::string hash = draft_block(draft, id).content_hash;
  return DraftReplaceBlock{std::move(id), hash, paragraph(std::move(text))};
}

inline DraftInsertBlock insert_op(const DocumentAgentDraft& draft, std::string after, std::string text) {
  const std::string hash = draft_block(draft, after).content_hash;
  return DraftInsertBlock{std::move(after), hash, paragraph(std::move(text))};
}

inline DocumentAgentDraftPatch patch_of(const DocumentAgentDraft& draft,
                                        std::vector<DocumentAgentDraftOperation> operations) {
  return DocumentAgentDraftPatch{draft.revision, std::move(operations)};
}

// Applies a patch that must succeed, for a fresh tool call id.
inline DocumentAgentDraftApplyOutcome apply_ok(DocumentAgentDraft& draft, const scope::TaskScope& s,
                                               std::vector<DocumentAgentDraftOperation> operations,
                                               char hash = 'a') {
  const std::string id = "call-" + std::to_string(draft.revision);
  return MUST(draft.apply_patch(s, id, arg_hash(hash), patch_of(draft, std::move(operations)), kDraftLimit,
                                kDraftClock));
}

}  // namespace orvo::core::agent_draft::testing
