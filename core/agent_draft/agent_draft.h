#pragma once
// DocumentAgentDraft: the private working copy an edit run changes instead of
// the stored document. It holds the readable Blocks of the task's frozen
// target document, each marked with where it came from, and a journal with
// one entry per applied patch: the forward and inverse operations and the
// draft's content hash before and after. Validation undoes the whole journal
// back to the frozen document and replays it forwards against the scope, so
// an altered checkpoint, or one that belongs to another scope, is refused as
// a whole. The proposal the person reviews is derived from the draft alone.
//
// Plain values with deep copies. Every failure is one of eight fieldless
// DocumentAgentDraftError values; validation never changes a draft and a
// failed apply_patch leaves it exactly as it was. Nothing here does I/O: the
// only effects are the clock the scope check reads and the fresh identifier
// each insertion draws.
//
// JSON: the compact text writes keys in declared order (`kind` first in an
// origin, whose own keys are snake_case) and leaves `createdBlockIds` out
// when empty; it is what the content hash and the byte limit measure. The
// value form, which travels inside a run checkpoint's payload, holds the same
// members with keys in ascending byte order. The reader takes the object form
// only: keys in any order, unknown keys ignored, a repeated key, a missing
// required key and an unknown origin kind refused.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/block.h"
#include "core/patch/patch_operation.h"
#include "core/time/utc_clock.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::model {
struct Document;
}

namespace orvo::core::scope {
struct TaskScope;
}

namespace orvo::core::agent_draft {

// A patch holds at most this many operations, and a journal this many entries.
inline constexpr std::size_t kMaxDraftPatchOperations = 16;
inline constexpr std::size_t kMaxDraftJournalEntries = 16;
// A proposal derived from a draft holds at most this many operations.
inline constexpr std::size_t kMaxDraftProposalOperations = 32;
// The longest tool call identifier, in bytes.
inline constexpr std::size_t kMaxToolCallIdBytes = 160;

// Declaration order is part of the contract (tables in tests).
enum class DocumentAgentDraftError : std::uint8_t {
  ObjectNotInScope,
  StaleDraftRevision,
  StaleDraftHash,
  ToolIdempotencyConflict,
  InvalidDraftPatch,
  DraftTooLarge,
  DraftOperationLimitExceeded,
  NoDraftChanges,
};

// The tool error code the model is answered with: "OBJECT_NOT_IN_SCOPE",
// "STALE_DRAFT_REVISION", "STALE_DRAFT_HASH", "TOOL_IDEMPOTENCY_CONFLICT",
// "INVALID_DRAFT_PATCH", "DRAFT_TOO_LARGE", "DRAFT_OPERATION_LIMIT_EXCEEDED",
// "NO_DRAFT_CHANGES".
[[nodiscard]] std::string_view draft_error_code(DocumentAgentDraftError error);

template <class T>
using DraftResult = std::expected<T, DocumentAgentDraftError>;

// A Block of the frozen base document, possibly with replaced content.
struct ExistingOrigin {
  std::string base_hash;               // its content hash in the scope's frozen Blocks
  std::uint64_t authorized_order = 0;  // its position among the draft's existing Blocks
  friend bool operator==(const ExistingOrigin&, const ExistingOrigin&) = default;
};
// A Block an insertion in this draft created.
struct InsertedOrigin {
  friend bool operator==(const InsertedOrigin&, const InsertedOrigin&) = default;
};
using DocumentAgentDraftBlockOrigin = std::variant<ExistingOrigin, InsertedOrigin>;

struct DocumentAgentDraftBlock {
  model::Block block;
  DocumentAgentDraftBlockOrigin origin;
  [[nodiscard]] bool is_inserted() const { return std::holds_alternative<InsertedOrigin>(origin); }
  friend bool operator==(const DocumentAgentDraftBlock&, const DocumentAgentDraftBlock&) = default;
};

struct DocumentAgentDraftJournalEntry {
  std::string tool_call_id;
  std::string argument_hash;  // as the caller gave it
  std::uint64_t input_revision = 0;
  std::uint64_t output_revision = 0;
  std::string input_hash;
  std::string output_hash;
  patch::PatchOperations forward_operations;
  patch::PatchOperations inverse_operations;  // in the order that undoes the patch
  std::vector<std::string> created_block_ids;
  friend bool operator==(const DocumentAgentDraftJournalEntry&,
                         const DocumentAgentDraftJournalEntry&) = default;
};

// One requested change; in memory only.
struct DraftReplaceBlock {
  std::string block_id;
  std::string expected_hash;
  model::BlockContent content;
  friend bool operator==(const DraftReplaceBlock&, const DraftReplaceBlock&) = default;
};
struct DraftInsertBlock {
  std::string after_block_id;
  std::string expected_after_hash;
  model::BlockContent content;
  friend bool operator==(const DraftInsertBlock&, const DraftInsertBlock&) = default;
};
using DocumentAgentDraftOperation = std::variant<DraftReplaceBlock, DraftInsertBlock>;

struct DocumentAgentDraftPatch {
  std::uint64_t draft_revision = 0;  // the revision the model read
  std::vector<DocumentAgentDraftOperation> operations;
  friend bool operator==(const DocumentAgentDraftPatch&, const DocumentAgentDraftPatch&) = default;
};

struct DocumentAgentDraftApplyOutcome {
  std::string draft_hash;
  std::vector<std::string> created_block_ids;
  std::uint64_t revision = 0;
  bool replayed = false;  // a journaled tool call answered again; nothing applied
  friend bool operator==(const DocumentAgentDraftApplyOutcome&,
                         const DocumentAgentDraftApplyOutcome&) = default;
};

struct DocumentAgentDraft {
  std::uint32_t draft_version = 1;
  std::string document_id;
  std::int64_t base_revision = 0;
  std::uint64_t revision = 0;  // the number of journal entries
  std::vector<DocumentAgentDraftBlock> blocks;
  std::vector<DocumentAgentDraftJournalEntry> journal;

  // A fresh draft of the scope's frozen target document: revision 0, the
  // readable Blocks in document order as existing Blocks, an empty journal;
  // validated against the scope and `byte_limit`.
  [[nodiscard]] static DraftResult<DocumentAgentDraft> from_frozen_document(
      const scope::TaskScope& scope, const model::Document& document, std::uint64_t byte_limit,
      const UtcClock& clock = system_utc_clock());

  // Applies one patch for one tool call, in place on success only. A tool
  // call id already journaled answers the journaled outcome again when the
  // argument hash is the same (ToolIdempotencyConflict otherwise), whatever
  // the patch says. Draws a fresh id for an insertion.
  [[nodiscard]] DraftResult<DocumentAgentDraftApplyOutcome> apply_patch(
      const scope::TaskScope& scope, std::string_view tool_call_id, std::string_view argument_hash,
      const DocumentAgentDraftPatch& patch, std::uint64_t byte_limit,
      const UtcClock& clock = system_utc_clock());

  // The proposal's operations in the order they apply: a replace_block per
  // changed existing Block and an insert_block per inserted Block, anchored on
  // the Block before it. Empty when nothing changed.
  [[nodiscard]] DraftResult<patch::PatchOperations> proposal_operations(
      const scope::TaskScope& scope, const UtcClock& clock = system_utc_clock()) const;

  // draft_content_hash of this draft.
  [[nodiscard]] std::string content_hash() const;

  // The patch against the scope and the Blocks it would apply to: targets
  // writable or inserted, insertion allowed, and under "insertAfterAnchor"
  // no replacement and every insertion at the end of the anchor's run.
  [[nodiscard]] static DraftResult<void> authorize_patch(
      std::span<const DocumentAgentDraftBlock> blocks, const scope::TaskScope& scope,
      std::span<const DocumentAgentDraftOperation> operations);

  // validate_integrity, then the byte limit on the compact text (journal
  // included; a limit of 0 refuses every draft).
  [[nodiscard]] DraftResult<void> validate(const scope::TaskScope& scope, std::uint64_t byte_limit,
                                           const UtcClock& clock = system_utc_clock()) const;
  // The scope rule, the record's invariants, each Block and journal entry,
  // then validate_journal.
  [[nodiscard]] DraftResult<void> validate_integrity(const scope::TaskScope& scope,
                                                     const UtcClock& clock = system_utc_clock()) const;
  // Undoes the journal back to the frozen Blocks, checks them, replays it
  // forwards with each entry re-authorised and compares the result.
  [[nodiscard]] DraftResult<void> validate_journal(const scope::TaskScope& scope) const;

  friend bool operator==(const DocumentAgentDraft&, const DocumentAgentDraft&) = default;
};

// SHA-256 (lower-case hex) of the compact {documentId, baseRevision,
// revision, blocks} text.
[[nodiscard]] std::string draft_content_hash(std::string_view document_id, std::int64_t base_revision,
                                             std::uint64_t revision,
                                             std::span<const DocumentAgentDraftBlock> blocks);

// Not blank, no leading or trailing whitespace, no NUL, at most 160 bytes.
[[nodiscard]] bool valid_tool_call_id(std::string_view id);

// The scope a draft can be built on: a valid frozen snapshot at the clock's
// time; "editBlocks" or "insertAfterAnchor" writing one document, or no write
// mode and an empty write scope; at least one readable Block. Else
// InvalidDraftPatch.
[[nodiscard]] DraftResult<void> validate_document_agent_scope(const scope::TaskScope& scope,
                                                              const UtcClock& clock = system_utc_clock());

// The draft operations a journal entry's forward operations request.
[[nodiscard]] DraftResult<DocumentAgentDraftPatch> journal_authorization_patch(
    const DocumentAgentDraftJournalEntry& entry);

// --- JSON ---

void write_draft(json::JsonWriter& out, const DocumentAgentDraft& draft);
void write_draft_block(json::JsonWriter& out, const DocumentAgentDraftBlock& block);
// The compact text.
[[nodiscard]] std::string draft_json(const DocumentAgentDraft& draft);
// The key-sorted value a checkpoint payload carries.
[[nodiscard]] nlohmann::json draft_value(const DocumentAgentDraft& draft);

[[nodiscard]] json::JsonResult<DocumentAgentDraft> read_draft(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentDraft> parse_draft(std::string_view text);
[[nodiscard]] json::JsonResult<DocumentAgentDraftBlock> read_draft_block(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentDraftJournalEntry> read_draft_journal_entry(
    const json::Node& node);

}  // namespace orvo::core::agent_draft
