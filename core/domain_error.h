#pragma once
// DomainError: the error type of the core model. Each variant has a fixed
// English message; the store and the application wrap it in their own errors.
// Values are plain data and may be copied and shared between threads.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace orvo::core {

// Declaration order is part of the contract (debug output, tables in tests).
enum class DomainErrc : std::uint8_t {
  InvalidBlock,
  DocumentNotFound,
  BlockNotFound,
  DuplicateTarget,
  BlockAlreadyExists,
  InvalidBlockAnchor,
  NoOpBlockMove,
  EmptyDocument,
  DuplicateDocumentMetadata,
  DocumentOutOfScope,
  BlockOutOfScope,
  RenameOutOfScope,
  FavoriteOutOfScope,
  MoveDocumentOutOfScope,
  ArchiveDocumentOutOfScope,
  DeleteDocumentOutOfScope,
  InsertBlockOutOfScope,
  MoveBlockOutOfScope,
  DeleteBlockOutOfScope,
  LargeDeleteRequiresConfirmation,
  StaleBlockHash,
  StaleDocumentTitle,
  InvalidDocumentTitle,
  StaleDocumentFavorite,
  NoOpDocumentFavorite,
  StaleDocumentStatus,
  NoOpDocumentStatus,
  StaleDocumentParent,
  NoOpDocumentMove,
  RevisionConflict,
  ChangeSetDocumentMismatch,
  NonTargetChanged,
  EmptyPatch,
  TooManyPatchOperations,
  ScopeNotFrozen,
  DocumentReadOutOfScope,
  BlockReadOutOfScope,
  SourceFileReadOutOfScope,
  StaleReadSourceFile,
  InvalidSourceFile,
  InvalidSourceChunk,
  InvalidSourceCitation,
  StaleReadDocument,
  StaleReadBlock,
  InvalidTaskScope,
  InvalidTaskTransition,
  TaskAttemptOverflow,
  InvalidAgentRun,
  InvalidResourceWorkspace,
  EmptyTaskMessage,
  InvalidTaskMessage,
  InvalidTaskMessageSequence,
  RevisionOverflow,
  BlockVersionOverflow,
  DocumentTitleTooLong,
};

inline constexpr int kDomainErrcCount = 55;

// The fields a variant carries. Which shape goes with which code is fixed; the
// factories below refuse a mismatch as a broken invariant.
struct StaleBlockHashFields {
  std::string block_id;
  std::string expected;
  std::string actual;
  friend bool operator==(const StaleBlockHashFields&, const StaleBlockHashFields&) = default;
};
struct RevisionConflictFields {
  std::int64_t expected = 0;
  std::int64_t actual = 0;
  friend bool operator==(const RevisionConflictFields&, const RevisionConflictFields&) = default;
};
struct StaleReadDocumentFields {
  std::string document_id;
  std::int64_t expected_revision = 0;
  std::int64_t actual_revision = 0;
  friend bool operator==(const StaleReadDocumentFields&, const StaleReadDocumentFields&) = default;
};
struct StaleReadBlockFields {
  std::string block_id;
  std::int64_t expected_version = 0;
  std::int64_t actual_version = 0;
  friend bool operator==(const StaleReadBlockFields&, const StaleReadBlockFields&) = default;
};
struct TaskTransitionFields {
  std::string from;
  std::string to;
  friend bool operator==(const TaskTransitionFields&, const TaskTransitionFields&) = default;
};

class DomainError {
 public:
  using Payload = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, StaleBlockHashFields,
                               RevisionConflictFields, StaleReadDocumentFields, StaleReadBlockFields,
                               TaskTransitionFields>;

  // A variant with a fixed message (EmptyDocument, ScopeNotFrozen, ...).
  [[nodiscard]] static DomainError make(DomainErrc code);
  // A variant carrying one text: an identifier or a detail written by the raiser.
  [[nodiscard]] static DomainError make(DomainErrc code, std::string text);

  [[nodiscard]] static DomainError invalid_block(std::string detail) {
    return make(DomainErrc::InvalidBlock, std::move(detail));
  }
  [[nodiscard]] static DomainError too_many_patch_operations(std::uint64_t limit);
  [[nodiscard]] static DomainError invalid_task_message_sequence(std::int64_t found);
  [[nodiscard]] static DomainError stale_block_hash(std::string block_id, std::string expected,
                                                    std::string actual);
  [[nodiscard]] static DomainError revision_conflict(std::int64_t expected, std::int64_t actual);
  [[nodiscard]] static DomainError stale_read_document(std::string document_id,
                                                       std::int64_t expected_revision,
                                                       std::int64_t actual_revision);
  [[nodiscard]] static DomainError stale_read_block(std::string block_id, std::int64_t expected_version,
                                                    std::int64_t actual_version);
  [[nodiscard]] static DomainError invalid_task_transition(std::string from, std::string to);

  DomainErrc code() const { return m_code; }
  const Payload& payload() const { return m_payload; }
  // The one text a single-text variant carries; empty for other shapes.
  const std::string& text() const;

  // The fixed English message with its fields filled in; no final full stop.
  std::string message() const;
  // The variant name and its fields, for diagnostics: InvalidBlock("x"),
  // RevisionConflict { expected: 3, actual: 5 }, EmptyDocument.
  std::string debug_string() const;

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  DomainError(DomainErrc code, Payload payload) : m_code(code), m_payload(std::move(payload)) {}
  DomainErrc m_code;
  Payload m_payload;
};

// The variant's name as declared ("InvalidBlock").
std::string_view domain_errc_name(DomainErrc code);

template <class T>
using DomainResult = std::expected<T, DomainError>;

}  // namespace orvo::core
