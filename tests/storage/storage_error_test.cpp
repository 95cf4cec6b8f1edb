/*
 * Pins the message text, debug form, wrapped source and failure classification of StorageError,
 * the error type of the storage layer. Errors are built through the factory functions, or by
 * conversion from a core DomainError, and then read back through their accessors, so no database
 * is opened. The tests compare exact strings: rewording a message, reordering its fields or
 * changing how an SQLite result code is grouped shows up here. The tests share no state and can
 * run in any order.
 */
#include "storage/storage_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

namespace orvo::storage {
namespace {

// One row of the table below: an error, the code it must report and its full message text.
struct DisplayCase {
  StorageError error;
  StorageErrc code;
  std::string text;
};

TEST(StorageError, DisplaysEachVariantWithItsFields) {
  // Argument order matters where two fields have the same type, and the message may show them the
  // other way round. revision_conflict("d1", 4, 5) takes expected before actual yet prints "at
  // revision 5, expected 4", and proposal_task_mismatch takes the task before the proposal. For
  // SQLite errors the message holds the text but neither of the two result codes.
  const std::vector<DisplayCase> cases = {
      {StorageError::sqlite({19, 1811, "task scope is immutable"}), StorageErrc::Sqlite,
       "SQLite error: task scope is immutable"},
      {StorageError::serialization("missing field `id`"), StorageErrc::Serialization,
       "failed to encode or decode persisted data: missing field `id`"},
      {StorageError::unsupported_schema(30, 26), StorageErrc::UnsupportedSchema,
       "database schema version 30 is newer than supported version 26"},
      {StorageError::not_found("source file", "s1"), StorageErrc::NotFound, "source file s1 was not found"},
      {StorageError::already_exists("notebook", "n1"), StorageErrc::AlreadyExists,
       "notebook n1 already exists"},
      {StorageError::change_id_collision("c1"), StorageErrc::ChangeIdCollision,
       "change ID c1 was already used with a different payload"},
      {StorageError::revision_conflict("d1", 4, 5), StorageErrc::RevisionConflict,
       "document d1 is at revision 5, expected 4"},
      {StorageError::not_latest_change("c1", "c2"), StorageErrc::NotLatestChange,
       "change c1 cannot be undone because latest undoable change is c2"},
      {StorageError::nothing_to_undo("d1"), StorageErrc::NothingToUndo, "document d1 has no change to undo"},
      {StorageError::invalid_task_state("t1", "cancel a Fast Edit task", "completed"),
       StorageErrc::InvalidTaskState, "task t1 cannot cancel a Fast Edit task while it is completed"},
      {StorageError::proposal_task_mismatch("t1", "p1"), StorageErrc::ProposalTaskMismatch,
       "proposal p1 does not belong to task t1"},
      {StorageError::task_context_too_large("Resource Manifest"), StorageErrc::TaskContextTooLarge,
       "Resource Manifest task context exceeds the bounded local execution limit"},
      {StorageError::task_message_too_large(), StorageErrc::TaskMessageTooLarge,
       "task message or message history exceeds the bounded local persistence limit"},
      {StorageError::invalid_data("document title cannot be empty"), StorageErrc::InvalidData,
       "invalid local content: document title cannot be empty"},
  };
  for (const DisplayCase& c : cases) {
    // The expected text is streamed so that a wrong code names the row it came from.
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(StorageError, FieldsAreNeitherTruncatedNorEscaped) {
  // Long enough to exceed a fixed-size message buffer of a few kilobytes; the quote and newline
  // added below would change if the message were escaped as the debug form quotes its strings.
  const std::string id(5000, 'x');
  EXPECT_EQ(StorageError::not_found("document", id + "\"\n").message(),
            "document " + id + "\"\n was not found");
}

TEST(StorageError, LiftsADomainErrorUnchanged) {
  const core::DomainError lower = core::DomainError::make(core::DomainErrc::EmptyDocument);
  const StorageError lifted = lower;  // the one implicit conversion
  EXPECT_EQ(lifted.code(), StorageErrc::Domain);
  EXPECT_EQ(lifted.message(), lower.message());
  ASSERT_NE(lifted.domain_error(), nullptr);
  // The wrapped error is compared as a value, so its fields have to survive the conversion as well
  // as its text.
  EXPECT_EQ(*lifted.domain_error(), lower);
  EXPECT_EQ(lifted.source_text(), "");  // a wrapped domain error is not reported as the source
}

TEST(StorageError, SourceIsTheWrappedSqliteOrJsonError) {
  EXPECT_EQ(StorageError::sqlite({5, 5, "database is locked"}).source_text(), "database is locked");
  EXPECT_EQ(StorageError::serialization("recursion limit exceeded").source_text(),
            "recursion limit exceeded");
  // An error that wraps nothing answers an empty string, so callers can ask for the source without
  // checking the variant first.
  EXPECT_EQ(StorageError::nothing_to_undo("d1").source_text(), "");
}

TEST(StorageError, DebugFormShowsVariantAndFieldsInDeclarationOrder) {
  EXPECT_EQ(StorageError::revision_conflict("d1", 4, 5).debug_string(),
            "RevisionConflict { document_id: \"d1\", expected: 4, actual: 5 }");
  // A variant without fields prints its bare name, with no braces or parentheses.
  EXPECT_EQ(StorageError::task_message_too_large().debug_string(), "TaskMessageTooLarge");
  EXPECT_EQ(StorageError::invalid_data("x").debug_string(), "InvalidData(\"x\")");
}

}  // namespace
}  // namespace orvo::storage

namespace orvo::storage {
namespace {

// SQLite keeps the primary code in the low byte of an extended code. SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xff gives 5, which is SQLITE_BUSY, so both count as Busy.
TEST(StorageFailureKind, SqliteCodesAreClassifiedByTheirPrimaryCode) {
  struct Case {
    int code;
    StorageFailureKind kind;
  };
  const std::vector<Case> cases = {
      {0, StorageFailureKind::None},
      {SQLITE_BUSY, StorageFailureKind::Busy},
      {SQLITE_BUSY_SNAPSHOT, StorageFailureKind::Busy},
      {SQLITE_LOCKED, StorageFailureKind::Busy},
      {SQLITE_IOERR_FSYNC, StorageFailureKind::Io},
      {SQLITE_IOERR_WRITE, StorageFailureKind::Io},
      {SQLITE_CANTOPEN, StorageFailureKind::Io},
      {SQLITE_CORRUPT, StorageFailureKind::Corrupt},
      {SQLITE_NOTADB, StorageFailureKind::Corrupt},
      {SQLITE_FULL, StorageFailureKind::Full},
      {SQLITE_CONSTRAINT_UNIQUE, StorageFailureKind::Constraint},
      {SQLITE_READONLY, StorageFailureKind::Permission},
      {SQLITE_NOMEM, StorageFailureKind::ResourceLimit},
      {SQLITE_SCHEMA, StorageFailureKind::SchemaChanged},
      {SQLITE_MISUSE, StorageFailureKind::Other},
      {SQLITE_MISMATCH, StorageFailureKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_sqlite_code(c.code), c.kind) << c.code;
    // Builds the pair of codes as SQLite reports them: the masked primary code first, the unmasked
    // extended code second. For a primary code such as SQLITE_FULL the two are equal.
    const StorageError error = StorageError::sqlite({c.code & 0xff, c.code, "text"});
    EXPECT_EQ(error.failure_kind(), c.kind) << c.code;
    // Classification must not cost detail: the extended code stays readable after the kind was
    // derived.
    EXPECT_EQ(error.sqlite_failure()->extended_code, c.code);
  }
  // None also covers failures that did not come from SQLite, so it does not mean that the
  // operation succeeded.
  EXPECT_EQ(StorageError::not_found("document", "d").failure_kind(), StorageFailureKind::None);
}

}  // namespace
}  // namespace orvo::storage
