/*
 * Runs task scope validation over a table of small changes to two valid scopes and checks the
 * exact text of each result. A row holds a function that builds the scope, the expected text and
 * the time of the check. Some rows break two rules at once to fix which one is reported, so
 * reordering the validator's checks can fail them even if the same scopes are refused. Further
 * tests cover the separate error for a scope frozen later than the check, the hash of Markdown
 * source and the rule for unique IDs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "tests/core/scope/scope_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::scope {
namespace {

using namespace testing;
using source::SourceParseStatus;

const std::string kHash(64, 'a');
const std::string kSourceHash(64, 'c');

// A valid document-level insert scope: reads d (a, b), writes only after b.
TaskScope insert_base() {
  TaskScope s;
  s.task_id = "t";
  s.instruction = "i";
  s.level = ScopeLevel::Document;
  s.read_scope.note_ids = {"d"};
  s.read_scope.block_ids = {"a", "b"};
  s.read_scope.frozen_documents = {{"d", 0}};
  s.read_scope.frozen_blocks = {{"a", 1, kHash}, {"b", 1, kHash}};
  // The freeze time equals the default time of a row's check, which is the latest one allowed.
  s.read_scope.frozen_at = kT0;
  // Writing at document level needs this shape: one writable Block, which is also the anchor, with
  // adjacent insertion enabled.
  s.write_scope = {{"d"}, {"b"}, false, true, "b"};
  return s;
}

// A valid read-write selection scope over Blocks a, b of d.
TaskScope selection_base() {
  TaskScope s = insert_base();
  s.level = ScopeLevel::Blocks;
  // The write list names the same Blocks in the same order as the read list and the snapshot.
  // Draft creation stays off because it would break the selection match.
  s.write_scope = {{"d"}, {"a", "b"}, false, false, std::nullopt};
  s.document_write_mode = DocumentWriteMode::ReplaceSelection;
  // The numbers of a Block are source length, start and end. Block a selects 0 to 2 of 6; b has
  // the empty range 1 to 1 of 3, which is allowed as long as another Block selects content.
  s.selection_snapshot =
      TaskSelectionSnapshot{"d", 0, {{"a", kHash, kSourceHash, 6, 0, 2}, {"b", kHash, kSourceHash, 3, 1, 1}}};
  return s;
}

struct ValidationRow {
  std::string name;
  std::function<TaskScope()> make;
  std::string expected;  // "ok" or the full display text
  Timestamp now = kT0;
};

std::string invalid(std::string_view m) { return invalid_text(m); }

// Used without invalid(), because a scope that is not yet frozen has an error kind of its own.
const std::string kNotFrozen = "task scope must be frozen before execution";

std::vector<ValidationRow> validation_rows() {
  // Captures both functions by value, since the returned closure runs only after this call has
  // ended. The base is built anew and then changed, so a row shows just its difference from a
  // valid scope.
  const auto with = [](TaskScope (*base)(), std::function<void(TaskScope&)> change) {
    return [base, change] {
      TaskScope s = base();
      change(s);
      return s;
    };
  };
  // Gives a source that passes, with two chunks and both hashes in lower-case hex, so that a row
  // can spoil a single field.
  const auto ready = [](std::string id) {
    return FrozenSourceFile{std::move(id), std::string(64, 'e'), 2, std::string(64, 'f'),
                            SourceParseStatus::Ready};
  };
  const std::string frozen_docs =
      "frozen document snapshots must be unique, readable, and have a valid revision";
  // Versions start at 1, unlike document revisions, where 0 is accepted.
  const std::string frozen_blocks =
      "frozen Block snapshots must be unique, readable, and have a valid version and Hash";
  const std::string frozen_sources =
      "frozen source snapshots must be unique, readable, and have valid content and chunk metadata";
  const std::string selection_match =
      "a text selection must exactly match one frozen document's ordered read/write Blocks";
  // Covers start 3 after end 2, end 4 past a length of 3, a content hash other than the frozen
  // one, and a source hash that is not 64 hex digits.
  const std::string selection_range = "a frozen text selection contains an invalid Block source range";
  // This mode belongs to a text selection, so insert_base fails with it at document level even
  // though its anchor is in order.
  const std::string replace_mode =
      "selection replacement mode must use the exact frozen selection with structural actions disabled";
  // Most of the rows break one rule. Blank text includes Unicode spaces: the task ID made of a
  // space, a tab and U+3000 is refused. Letter case in a hash depends on the field: the content
  // hash of a source file must be lower case, while the source hash of a selected Block and the
  // hash of a conversation seed may be upper case.
  return {
      {"insert base passes", insert_base, "ok"},
      {"selection base passes", selection_base, "ok"},
      {"frozen at now passes", insert_base, "ok", kT0},
      {"one nanosecond early fails before any other rule",
       with(insert_base,
            [](TaskScope& s) {
              // These two changes break other rules as well, but the time check must win. The
              // check runs one nanosecond before the freeze, which needs kT0 to have a nonzero
              // nanosecond part.
              s.task_id = " ";
              s.read_scope.note_ids.push_back("d");
            }),
       kNotFrozen, Timestamp::from_unix(kT0.unix_seconds(), kT0.subsec_nanos() - 1)},
      {"blank task id", with(insert_base, [](TaskScope& s) { s.task_id = " \t\u3000"; }),
       invalid("task ID and initial instruction are required")},
      {"blank instruction", with(insert_base, [](TaskScope& s) { s.instruction = ""; }),
       invalid("task ID and initial instruction are required")},
      {"duplicate read document",
       with(insert_base, [](TaskScope& s) { s.read_scope.note_ids.push_back("d"); }),
       invalid("read document IDs must be non-empty and unique")},
      {"duplicate read Block with correct snapshots",
       with(insert_base, [](TaskScope& s) { s.read_scope.block_ids.push_back("a"); }),
       invalid("read Block IDs must be non-empty and unique")},
      {"blank read source file",
       with(insert_base, [](TaskScope& s) { s.read_scope.source_file_ids = {" "}; }),
       invalid("read source file IDs must be non-empty and unique")},
      {"duplicate write document",
       with(insert_base, [](TaskScope& s) { s.write_scope.note_ids.push_back("d"); }),
       invalid("write document IDs must be non-empty and unique")},
      {"duplicate write Block and a missing frozen document",
       with(insert_base,
            [](TaskScope& s) {
              // The write list is checked for duplicates before the snapshots are, so the cleared
              // documents go unreported.
              s.write_scope.block_ids.push_back("b");
              s.read_scope.frozen_documents.clear();
            }),
       invalid("write Block IDs must be non-empty and unique")},
      {"ids differing by whitespace are different",
       with(insert_base,
            [](TaskScope& s) {
              // IDs are compared as written, without trimming, so an a with a leading space is
              // another Block than a. It needs a snapshot of its own to pass.
              s.read_scope.block_ids.push_back(" a");
              s.read_scope.frozen_blocks.push_back({" a", 1, kHash});
            }),
       "ok"},
      {"revision 0 accepted", insert_base, "ok"},
      {"revision -1", with(insert_base, [](TaskScope& s) { s.read_scope.frozen_documents[0].revision = -1; }),
       invalid(frozen_docs)},
      {"frozen document not readable",
       with(insert_base,
            [](TaskScope& s) {
              s.read_scope.frozen_documents.push_back({"x", 0});
            }),
       invalid(frozen_docs)},
      {"version 0", with(insert_base, [](TaskScope& s) { s.read_scope.frozen_blocks[0].version = 0; }),
       invalid(frozen_blocks)},
      {"blank Block hash",
       with(insert_base, [](TaskScope& s) { s.read_scope.frozen_blocks[0].content_hash = " "; }),
       invalid(frozen_blocks)},
      {"repeated frozen Block",
       with(insert_base,
            [](TaskScope& s) {
              // The read list still names a once, so the duplicate check on that list passes and
              // the one on snapshots has to catch this.
              s.read_scope.frozen_blocks.push_back({"a", 1, kHash});
            }),
       invalid(frozen_blocks)},
      {"read document without snapshot",
       with(insert_base, [](TaskScope& s) { s.read_scope.note_ids.push_back("e"); }),
       invalid("durable task Scope must freeze every readable document and Block")},
      {"read Block without snapshot",
       with(insert_base, [](TaskScope& s) { s.read_scope.block_ids.push_back("c"); }),
       invalid("durable task Scope must freeze every readable document and Block")},
      {"ready and failed sources pass",
       with(insert_base,
            [ready](TaskScope& s) {
              s.read_scope.source_file_ids = {"s1", "s2"};
              // A failed source is accepted without chunks: its count is 0 and it has no chunk-set
              // hash.
              s.read_scope.frozen_source_files = {
                  ready("s1"), {"s2", std::string(64, 'e'), 0, std::nullopt, SourceParseStatus::Failed}};
            }),
       "ok"},
      {"stale source",
       with(insert_base,
            [ready](TaskScope& s) {
              s.read_scope.source_file_ids = {"s1"};
              s.read_scope.frozen_source_files = {ready("s1")};
              s.read_scope.frozen_source_files[0].parse_status = SourceParseStatus::Stale;
            }),
       invalid(frozen_sources)},
      {"pending source",
       with(insert_base,
            [](TaskScope& s) {
              s.read_scope.source_file_ids = {"s1"};
              // The metadata matches that of the failed source that passes, so the refusal comes
              // from Pending alone.
              s.read_scope.frozen_source_files = {
                  {"s1", std::string(64, 'e'), 0, std::nullopt, SourceParseStatus::Pending}};
            }),
       invalid(frozen_sources)},
      {"failed source with a chunk-set hash",
       with(insert_base,
            [](TaskScope& s) {
              s.read_scope.source_file_ids = {"s1"};
              s.read_scope.frozen_source_files = {
                  {"s1", std::string(64, 'e'), 0, std::string(64, 'f'), SourceParseStatus::Failed}};
            }),
       invalid(frozen_sources)},
      {"upper-case source content hash",
       with(insert_base,
            [ready](TaskScope& s) {
              s.read_scope.source_file_ids = {"s1"};
              s.read_scope.frozen_source_files = {ready("s1")};
              s.read_scope.frozen_source_files[0].content_hash = std::string(64, 'E');
            }),
       invalid(frozen_sources)},
      {"ready source without chunks",
       with(insert_base,
            [ready](TaskScope& s) {
              s.read_scope.source_file_ids = {"s1"};
              s.read_scope.frozen_source_files = {ready("s1")};
              // Ready needs at least one chunk, whereas the failed source above passes with 0.
              s.read_scope.frozen_source_files[0].chunk_count = 0;
            }),
       invalid(frozen_sources)},
      {"read source without snapshot",
       with(insert_base, [](TaskScope& s) { s.read_scope.source_file_ids = {"s1"}; }),
       invalid("durable task Scope must freeze every readable source file")},
      {"write Block not read",
       with(insert_base,
            [](TaskScope& s) {
              // Document level accepts only the anchor as a writable Block, so the level changes
              // to leave the subset rule as the one broken.
              s.level = ScopeLevel::Blocks;
              s.write_scope.block_ids.push_back("z");
            }),
       invalid("write Scope must be a subset of the frozen read Scope")},
      {"anchor without adjacent insertion",
       with(insert_base, [](TaskScope& s) { s.write_scope.allow_insert_adjacent = false; }),
       invalid("a fixed insert anchor must be a writable Block with adjacent insertion enabled")},
      {"anchor read but not written",
       with(insert_base,
            [](TaskScope& s) {
              // Blocks level keeps the document rules out, so the error comes from a being
              // readable but missing from the write list.
              s.level = ScopeLevel::Blocks;
              s.write_scope.insert_after_block_id = "a";
            }),
       invalid("a fixed insert anchor must be a writable Block with adjacent insertion enabled")},
      {"document level writing without anchor",
       with(insert_base, [](TaskScope& s) { s.write_scope.insert_after_block_id.reset(); }),
       invalid("a document task requires a fixed insert anchor")},
      {"document level with a second write Block",
       with(insert_base,
            [](TaskScope& s) {
              s.write_scope.block_ids = {"a", "b"};
            }),
       invalid("a document task must write only after its confirmed frozen anchor Block")},
      {"read-only document level needs no anchor",
       with(insert_base, [](TaskScope& s) { s.write_scope = WriteScope{}; }), "ok"},
      {"replaceSelection at document level without anchor",
       with(insert_base,
            [](TaskScope& s) {
              // With the anchor gone two rules are broken, and the anchor rule is reported. The
              // next row keeps the anchor and so reaches the mode rule.
              s.write_scope.insert_after_block_id.reset();
              s.document_write_mode = DocumentWriteMode::ReplaceSelection;
            }),
       invalid("a document task requires a fixed insert anchor")},
      {"replaceSelection at document level with anchor",
       with(insert_base, [](TaskScope& s) { s.document_write_mode = DocumentWriteMode::ReplaceSelection; }),
       invalid(replace_mode)},
      {"replaceSelection with an action",
       with(selection_base, [](TaskScope& s) { s.action_scope.allow_move = true; }), invalid(replace_mode)},
      {"editBlocks at document level",
       with(insert_base, [](TaskScope& s) { s.document_write_mode = DocumentWriteMode::EditBlocks; }),
       invalid(
           "document Block edit mode requires one document, explicit writable Blocks, and disabled document "
           "actions")},
      {"editBlocks passes at Blocks level",
       with(selection_base,
            [](TaskScope& s) {
              s.selection_snapshot.reset();
              s.document_write_mode = DocumentWriteMode::EditBlocks;
              // Adjacent insertion may be enabled here without a fixed anchor, which writing at
              // document level would demand.
              s.write_scope.allow_insert_adjacent = true;
            }),
       "ok"},
      {"insertAfterAnchor at Blocks level",
       with(insert_base,
            [](TaskScope& s) {
              s.level = ScopeLevel::Blocks;
              s.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
            }),
       invalid("document insertion mode requires the frozen document anchor contract")},
      {"insertAfterAnchor passes with draft creation",
       with(insert_base,
            [](TaskScope& s) {
              s.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
              s.write_scope.allow_create_draft = true;
            }),
       "ok"},
      {"selection in another order",
       with(selection_base,
            [](TaskScope& s) {
              // Read and write lists still agree with each other, but the snapshot holds a before
              // b, so order counts as well as membership.
              s.read_scope.block_ids = {"b", "a"};
              s.write_scope.block_ids = {"b", "a"};
            }),
       invalid(selection_match)},
      {"selection at another revision",
       with(selection_base, [](TaskScope& s) { s.selection_snapshot->document_revision = 1; }),
       invalid(selection_match)},
      {"selection with draft creation",
       with(selection_base, [](TaskScope& s) { s.write_scope.allow_create_draft = true; }),
       invalid(selection_match)},
      {"read-only selection without write lists",
       with(selection_base,
            [](TaskScope& s) {
              // A selection can also serve reading only; the write lists may then be empty instead
              // of matching the snapshot.
              s.write_scope = WriteScope{};
              s.document_write_mode.reset();
            }),
       "ok"},
      {"selection start after end",
       with(selection_base, [](TaskScope& s) { s.selection_snapshot->blocks[0].start = 3; }),
       invalid(selection_range)},
      {"selection end past length",
       with(selection_base, [](TaskScope& s) { s.selection_snapshot->blocks[1].end = 4; }),
       invalid(selection_range)},
      {"selection hash differing from the frozen Block",
       with(selection_base,
            [](TaskScope& s) { s.selection_snapshot->blocks[0].content_hash = std::string(64, 'b'); }),
       invalid(selection_range)},
      {"selection source hash not a digest",
       with(selection_base, [](TaskScope& s) { s.selection_snapshot->blocks[0].source_hash = "c"; }),
       invalid(selection_range)},
      {"upper-case selection source hash passes",
       with(selection_base,
            [](TaskScope& s) { s.selection_snapshot->blocks[0].source_hash = std::string(64, 'C'); }),
       "ok"},
      {"every selection range empty",
       with(selection_base, [](TaskScope& s) { s.selection_snapshot->blocks[0].end = 0; }),
       invalid("a text selection must contain source content")},
      {"upper-case seed hash passes",
       with(insert_base,
            [](TaskScope& s) {
              s.conversation_seed = ConversationSeed{"t0", "m", std::string(64, 'A')};
            }),
       "ok"},
      {"seed with blank message",
       with(insert_base,
            [](TaskScope& s) {
              s.conversation_seed = ConversationSeed{"t0", " ", std::string(64, 'a')};
            }),
       invalid("conversation seed requires task/message IDs and a SHA-256 content Hash")},
      {"seed with short hash",
       with(insert_base,
            [](TaskScope& s) {
              s.conversation_seed = ConversationSeed{"t0", "m", std::string(63, 'a')};
            }),
       invalid("conversation seed requires task/message IDs and a SHA-256 content Hash")},
  };
}

TEST(ScopeValidation, EveryFixedMessageInOrder) {
  for (const ValidationRow& row : validation_rows()) {
    const TaskScope scope = row.make();
    const TaskScope before = scope;
    EXPECT_EQ(scope_error(scope.validate_task_snapshot(row.now)), row.expected) << row.name;
    EXPECT_EQ(scope, before) << row.name;
  }
}

TEST(ScopeValidation, NotFrozenIsItsOwnVariant) {
  TaskScope scope = insert_base();
  // One nanosecond after the check is enough to count as not frozen; equal times pass, as the
  // table shows.
  scope.read_scope.frozen_at = Timestamp::from_unix(kT0.unix_seconds(), kT0.subsec_nanos() + 1);
  auto result = scope.validate_frozen(kT0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DomainError::make(DomainErrc::ScopeNotFrozen));
}

TEST(ScopeRules, MarkdownSourceHashKeepsLineEndings) {
  // printf 'a\r\nb' | sha256sum
  EXPECT_EQ(markdown_source_hash("a\r\nb"),
            "18745f36a05e29072709042d6062ce54f1b08ff36c27ba80c39f81fb010c8ce2");
  // If line endings were normalized before hashing, these two would be equal, and a change to the
  // endings alone would go unnoticed.
  EXPECT_NE(markdown_source_hash("a\r\nb"), markdown_source_hash("a\nb"));
}

TEST(ScopeRules, UniqueNonEmptyNamesItsLabel) {
  EXPECT_EQ(scope_error(unique_non_empty({"a", "b"}, "x")), "ok");
  // The label opens the message, so one check can serve different ID lists and still say which one
  // failed.
  EXPECT_EQ(scope_error(unique_non_empty({"a", "a"}, "pinned document")),
            invalid_text("pinned document IDs must be non-empty and unique"));
  // U+00A0, the no-break space, takes two bytes in UTF-8, so blankness has to be judged by Unicode
  // character and not by ASCII space.
  EXPECT_EQ(scope_error(unique_non_empty({"\u00a0"}, "x")),
            invalid_text("x IDs must be non-empty and unique"));
}

}  // namespace
}  // namespace orvo::core::scope
