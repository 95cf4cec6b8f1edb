/*
 * Pins down how a DomainError reads and compares: its user-facing message, its equality, its debug
 * string and the arguments its factory accepts. The first test walks a table that pairs a built
 * error with its exact message, and collects the codes it meets so that their number can be held
 * against kDomainErrcCount. The remaining tests build a few errors directly and cover what the
 * table leaves open, such as data that takes part in equality without showing in the message.
 */
#include "core/domain_error.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace orvo::core {
namespace {

using E = DomainErrc;

// Errors with no payload or a single string come from make, while those carrying numbers or
// several strings have a factory of their own. The text is compared in full, so changing a word, a
// capital letter or the order of two numbers fails here.
TEST(DomainError, EveryMessage) {
  struct Case {
    DomainError error;
    std::string message;
  };
  // Where an error carries two values, the expected one comes first and the found one second:
  // revision_conflict(3, 5) gives "expected 3, found 5". Negative numbers are printed as they are,
  // as in "found -1" for stale_read_block. A new code needs a row here, and the order of rows has
  // no effect.
  const Case cases[] = {
      {DomainError::invalid_block("bad"), "block schema is invalid: bad"},
      {DomainError::make(E::DocumentNotFound, "d1"), "document d1 was not found"},
      {DomainError::make(E::BlockNotFound, "b1"), "block b1 was not found"},
      {DomainError::make(E::DuplicateTarget, "b1"), "block b1 appears more than once in a patch"},
      {DomainError::make(E::BlockAlreadyExists, "b1"), "block b1 already exists"},
      {DomainError::make(E::InvalidBlockAnchor, "x"), "block anchor is invalid: x"},
      {DomainError::make(E::NoOpBlockMove, "b1"), "block b1 cannot be moved to its current position"},
      {DomainError::make(E::EmptyDocument), "a document must contain at least one block"},
      {DomainError::make(E::DuplicateDocumentMetadata),
       "document metadata appears more than once in a patch"},
      {DomainError::make(E::DocumentOutOfScope, "d1"), "document d1 is outside the task write scope"},
      {DomainError::make(E::BlockOutOfScope, "b1"), "block b1 is outside the task write scope"},
      {DomainError::make(E::RenameOutOfScope), "renaming the document is outside the task action scope"},
      {DomainError::make(E::FavoriteOutOfScope), "favoriting the document is outside the task action scope"},
      {DomainError::make(E::MoveDocumentOutOfScope), "moving the document is outside the task action scope"},
      {DomainError::make(E::ArchiveDocumentOutOfScope),
       "archiving the document is outside the task action scope"},
      {DomainError::make(E::DeleteDocumentOutOfScope),
       "deleting or restoring the document is outside the task action scope"},
      {DomainError::make(E::InsertBlockOutOfScope), "inserting a block is outside the task write scope"},
      {DomainError::make(E::MoveBlockOutOfScope), "moving a block is outside the task action scope"},
      {DomainError::make(E::DeleteBlockOutOfScope), "deleting a block is outside the task action scope"},
      {DomainError::make(E::LargeDeleteRequiresConfirmation),
       "deleting more than 20% of a document requires a separately confirmed task scope"},
      {DomainError::stale_block_hash("b1", "aaa", "bbb"), "block b1 changed after the task started"},
      {DomainError::make(E::StaleDocumentTitle), "document title changed after the operation started"},
      {DomainError::make(E::InvalidDocumentTitle), "document title must not be empty"},
      {DomainError::make(E::StaleDocumentFavorite),
       "document favorite state changed after the operation started"},
      {DomainError::make(E::NoOpDocumentFavorite), "document favorite operation does not change the value"},
      {DomainError::make(E::StaleDocumentStatus), "document status changed after the operation started"},
      {DomainError::make(E::NoOpDocumentStatus), "document status operation does not change the value"},
      {DomainError::make(E::StaleDocumentParent), "document parent changed after the operation started"},
      {DomainError::make(E::NoOpDocumentMove), "document move does not change the parent"},
      {DomainError::revision_conflict(3, 5), "document revision conflict: expected 3, found 5"},
      {DomainError::make(E::ChangeSetDocumentMismatch),
       "change set document does not match the loaded document"},
      {DomainError::make(E::NonTargetChanged, "b2"),
       "a non-target block changed while applying the patch: b2"},
      {DomainError::make(E::EmptyPatch), "patch must contain at least one operation"},
      {DomainError::too_many_patch_operations(200), "an Agent patch exceeds the operation limit of 200"},
      {DomainError::make(E::ScopeNotFrozen), "task scope must be frozen before execution"},
      {DomainError::make(E::DocumentReadOutOfScope, "d1"), "document d1 is outside the task read scope"},
      {DomainError::make(E::BlockReadOutOfScope, "b1"), "block b1 is outside the task read scope"},
      {DomainError::make(E::SourceFileReadOutOfScope, "s1"), "source file s1 is outside the task read scope"},
      {DomainError::make(E::StaleReadSourceFile, "s1"), "source file s1 changed after the task scope froze"},
      {DomainError::make(E::InvalidSourceFile, "x"), "source file schema is invalid: x"},
      {DomainError::make(E::InvalidSourceChunk, "x"), "source chunk schema is invalid: x"},
      {DomainError::make(E::InvalidSourceCitation, "x"), "source citation schema is invalid: x"},
      {DomainError::stale_read_document("d1", 4, 7),
       "document d1 changed after the task scope froze: expected revision 4, found 7"},
      {DomainError::stale_read_block("b", 2, -1),
       "block b changed after the task scope froze: expected version 2, found -1"},
      {DomainError::make(E::InvalidTaskScope, "x"), "task scope is invalid: x"},
      {DomainError::invalid_task_transition("completed", "running"),
       "invalid task transition from completed to running"},
      {DomainError::make(E::TaskAttemptOverflow), "task attempt counter overflow"},
      {DomainError::make(E::InvalidAgentRun, "x"), "document Agent Run is invalid: x"},
      {DomainError::make(E::InvalidResourceWorkspace, "x"), "Resource Workspace is invalid: x"},
      {DomainError::make(E::EmptyTaskMessage), "task message must not be empty"},
      {DomainError::make(E::InvalidTaskMessage, "x"), "task message is invalid: x"},
      {DomainError::invalid_task_message_sequence(-4),
       "task message sequence must be non-negative, found -4"},
      {DomainError::make(E::RevisionOverflow), "numeric revision overflow"},
      {DomainError::make(E::BlockVersionOverflow, "b1"), "block version overflow: b1"},
      {DomainError::make(E::DocumentTitleTooLong), "document title is longer than 1000 characters"},
  };
  // A set counts a code once however many rows use it, so a repeated row cannot make up for a code
  // that has none.
  std::set<DomainErrc> seen;
  for (const Case& c : cases) {
    // Rows carry no label, so the name of the code is streamed to show which one failed.
    EXPECT_EQ(c.error.message(), c.message) << domain_errc_name(c.error.code());
    seen.insert(c.error.code());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDomainErrcCount)) << "every variant has a row";
}

TEST(DomainError, EdgeCases) {
  // An empty detail is accepted and leaves the prefix with its trailing space.
  EXPECT_EQ(DomainError::invalid_block("").message(), "block schema is invalid: ");
  // Arguments go into the text verbatim: "{}" comes out as "{}" and is not taken as a format
  // placeholder.
  EXPECT_EQ(DomainError::invalid_task_transition("a b", "{}").message(),
            "invalid task transition from a b to {}");
  // The two hashes are left out of the message, so errors that differ only in them read alike.
  EXPECT_EQ(DomainError::stale_block_hash("b", "x", "y").message(),
            DomainError::stale_block_hash("b", "p", "q").message());
  // Equality does look at the hashes, so equal messages do not imply equal errors.
  EXPECT_NE(DomainError::stale_block_hash("b", "x", "y"), DomainError::stale_block_hash("b", "p", "q"));
}

TEST(DomainError, DebugForm) {
  EXPECT_EQ(DomainError::make(E::EmptyDocument).debug_string(), "EmptyDocument");
  // A string payload is quoted and escaped: the three characters a"b appear between quotes with a
  // backslash before the inner one.
  EXPECT_EQ(DomainError::invalid_block("a\"b").debug_string(), "InvalidBlock(\"a\\\"b\")");
  // An error with two values prints them as named fields in braces, while one with a single value,
  // string or number, uses parentheses.
  EXPECT_EQ(DomainError::revision_conflict(3, 5).debug_string(),
            "RevisionConflict { expected: 3, actual: 5 }");
  EXPECT_EQ(DomainError::too_many_patch_operations(7).debug_string(), "TooManyPatchOperations(7)");
}

// make checks that its arguments fit the code and throws std::logic_error if they do not. The
// three cases are a required string left out, a string given to a code that takes none, and a
// string given to a code that carries two numbers.
TEST(DomainError, AVariantBuiltWithTheWrongFieldsIsABrokenInvariant) {
  EXPECT_THROW((void)DomainError::make(E::InvalidBlock), std::logic_error);
  EXPECT_THROW((void)DomainError::make(E::EmptyDocument, "x"), std::logic_error);
  EXPECT_THROW((void)DomainError::make(E::RevisionConflict, "x"), std::logic_error);
}

}  // namespace
}  // namespace orvo::core
