/*
 * Checks how the TaskScope builders freeze documents into a scope: which ids, revisions, hashes
 * and permissions they record, how they use the clock, and which error they return for bad input.
 * Expected scopes are assembled by hand from the same documents that are passed to the builders
 * and compared whole. The clock and failure tables store each builder call as a function, so one
 * loop can run it and compare its result. Failures are compared by their full text, which also
 * fixes which check wins when an input breaks several rules.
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
using model::Block;
using model::Document;

// kT0 is an inline variable defined earlier in this translation unit, so it is initialized before
// this constant reads it.
const Timestamp kSecondLater = Timestamp::from_unix(kT0.unix_seconds() + 1);

// A document of workspace `workspace` with one Block per id.
Document document_of(std::string id, std::vector<std::string> block_ids, std::string workspace = "w") {
  // Ids are used as given, so a caller can repeat one to build a deliberately invalid document.
  // Each text derives from its id, so Blocks with different ids differ in content.
  model::Blocks blocks;
  for (std::string& b : block_ids) blocks.push_back(block(b, "text of " + b));
  Document d = model::Document::create(std::move(workspace), "T", std::move(blocks));
  d.id = std::move(id);
  d.revision = 3;
  return d;
}

// Takes the version and hash from the Block itself, so the expected values do not depend on how a
// hash is computed.
FrozenBlock frozen(const Block& b) { return {b.id, b.version, b.content_hash}; }

// The read part every whole-document builder shares.
TaskScope whole_document_expected(const Document& d) {
  TaskScope s;
  // The surrounding spaces are deliberate: the builders must keep the task id and instruction as
  // given, without trimming.
  s.task_id = " t ";
  s.instruction = " i ";
  s.level = ScopeLevel::Document;
  s.read_scope.note_ids = {d.id};
  for (const Block& b : d.blocks) {
    s.read_scope.block_ids.push_back(b.id);
    s.read_scope.frozen_blocks.push_back(frozen(b));
  }
  s.read_scope.frozen_documents = {{d.id, d.revision}};
  // The whole document is frozen here, in contrast to the Blocks and selection builders, which
  // record only the chosen Blocks and use ReadMode::Relevant.
  s.read_scope.mode = ReadMode::FullCoverage;
  s.read_scope.frozen_at = kT0;
  return s;
}

TEST(ScopeFreeze, FieldTableForEachBuilder) {
  const Document d = document(3);
  EXPECT_EQ(TaskScope::for_document_read(" t ", " i ", d, held()).value(), whole_document_expected(d));
  TaskScope insert = whole_document_expected(d);
  // An insert reads all three Blocks but names only the anchor b2 on the write side, once in the
  // Block list and once as the anchor itself.
  insert.write_scope = {{"d"}, {"b2"}, false, true, "b2"};
  EXPECT_EQ(TaskScope::for_document_insert(" t ", " i ", d, "b2", held()).value(), insert);
  TaskScope agent = insert;
  agent.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
  EXPECT_EQ(TaskScope::for_document_agent_insert(" t ", " i ", d, "b2", held()).value(), agent);

  TaskScope blocks;
  blocks.task_id = " t ";
  blocks.instruction = " i ";
  blocks.level = ScopeLevel::Blocks;
  blocks.read_scope.note_ids = {"d"};
  // The order is the caller's, b2 before b1, and not the document's. The frozen Blocks and the
  // write list below follow the same order.
  blocks.read_scope.block_ids = {"b2", "b1"};
  blocks.read_scope.frozen_documents = {{"d", 7}};
  blocks.read_scope.frozen_blocks = {frozen(d.blocks[1]), frozen(d.blocks[0])};
  blocks.read_scope.mode = ReadMode::Relevant;
  blocks.read_scope.frozen_at = kT0;
  blocks.write_scope = {{"d"}, {"b2", "b1"}, false, false, std::nullopt};
  EXPECT_EQ(TaskScope::for_document_blocks(" t ", " i ", d, {"b2", "b1"}, held()).value(), blocks);

  TaskScope selection = blocks;
  selection.read_scope.block_ids = {"b2", "b3"};
  selection.read_scope.frozen_blocks = {frozen(d.blocks[1]), frozen(d.blocks[2])};
  selection.write_scope.block_ids = {"b2", "b3"};
  // Each entry holds two hashes, the Block's content hash and the hash of its Markdown source,
  // then the source length and the range. "text 2" is 6 bytes, so b2 with range 0 to 2 ends in 6,
  // 0, 2. The empty range 1 to 1 on b3 is kept.
  selection.selection_snapshot =
      TaskSelectionSnapshot{"d",
                            7,
                            {{"b2", d.blocks[1].content_hash, markdown_source_hash("text 2"), 6, 0, 2},
                             {"b3", d.blocks[2].content_hash, markdown_source_hash("text 3"), 6, 1, 1}}};
  EXPECT_EQ(TaskScope::for_document_selection(" t ", " i ", d, {{"b2", 0, 2}, {"b3", 1, 1}}, held()).value(),
            selection);

  const std::vector<Document> sources = {document_of("A", {"a1", "a2"}), document_of("B", {"x1"})};
  const Document output = document_of("O", {"o1"});
  TaskScope workspace;
  workspace.task_id = " t ";
  workspace.instruction = " i ";
  workspace.level = ScopeLevel::Workspace;
  // Sources come first in the order given and the output last; the Block ids and frozen entries
  // below keep that order.
  workspace.read_scope.note_ids = {"A", "B", "O"};
  workspace.read_scope.block_ids = {"a1", "a2", "x1", "o1"};
  workspace.read_scope.frozen_documents = {{"A", 3}, {"B", 3}, {"O", 3}};
  workspace.read_scope.frozen_blocks = {frozen(sources[0].blocks[0]), frozen(sources[0].blocks[1]),
                                        frozen(sources[1].blocks[0]), frozen(output.blocks[0])};
  workspace.read_scope.mode = ReadMode::FullCoverage;
  workspace.read_scope.frozen_at = kT0;
  // All three documents are readable, but only the output and its single Block may be written.
  workspace.write_scope = {{"O"}, {"o1"}, false, false, std::nullopt};
  EXPECT_EQ(TaskScope::for_workspace_draft(" t ", " i ", sources, output, held()).value(), workspace);
}

TEST(ScopeFreeze, AgentInsertDiffersOnlyInWriteModeAndFrozenAt) {
  const Document d = document(3);
  const TaskScope insert = TaskScope::for_document_insert("t", "i", d, "b3", held(kT0)).value();
  TaskScope agent = TaskScope::for_document_agent_insert("t", "i", d, "b3", held(kSecondLater)).value();
  EXPECT_EQ(agent.document_write_mode, DocumentWriteMode::InsertAfterAnchor);
  EXPECT_EQ(agent.read_scope.frozen_at, kSecondLater);
  // Once the two expected differences are undone, whole-object equality proves that no other field
  // differs.
  agent.document_write_mode.reset();
  agent.read_scope.frozen_at = kT0;
  EXPECT_EQ(agent, insert);
}

// reads is the number of times a successful build calls the clock.
struct ClockRow {
  std::string name;
  std::function<DomainResult<TaskScope>(const UtcClock&)> build;
  int reads;
};

std::vector<ClockRow> clock_rows() {
  // Static storage lets the captureless lambdas below use these objects after this function has
  // returned.
  static const Document d = document(3);
  static const std::vector<Document> sources = {document_of("A", {"a1"})};
  static const Document output = document_of("O", {"o1"});
  return {
      {"read", [](const UtcClock& c) { return TaskScope::for_document_read("t", "i", d, c); }, 2},
      {"insert", [](const UtcClock& c) { return TaskScope::for_document_insert("t", "i", d, "b1", c); }, 1},
      {"agent insert",
       [](const UtcClock& c) { return TaskScope::for_document_agent_insert("t", "i", d, "b1", c); }, 2},
      {"blocks", [](const UtcClock& c) { return TaskScope::for_document_blocks("t", "i", d, {"b1"}, c); }, 1},
      {"selection",
       [](const UtcClock& c) {
         return TaskScope::for_document_selection("t", "i", d, {{"b1", 0, 1}}, c);
       },
       2},
      {"workspace draft",
       [](const UtcClock& c) { return TaskScope::for_workspace_draft("t", "i", sources, output, c); }, 1},
  };
}

TEST(ScopeFreeze, ClockReadingsAndFrozenAt) {
  for (const ClockRow& row : clock_rows()) {
    SteppingClock forward({kT0, kSecondLater});
    auto scope = row.build(forward.clock());
    ASSERT_OK(scope);
    // Even in builders that read the clock twice, the freeze time is the first reading.
    EXPECT_EQ(scope->read_scope.frozen_at, kT0) << row.name;
    // The counter is shared with the function that clock() returned, so calls made inside the
    // builder show up here.
    EXPECT_EQ(*forward.reads, row.reads) << row.name;
    // A clock that steps back between the first and the last reading.
    SteppingClock back({kSecondLater, kT0});
    // A builder with two readings freezes at kSecondLater and then reads kT0, so the freeze time
    // lies in the future and the scope is refused. A builder with one reading never sees the step
    // back and succeeds.
    const std::string expected = row.reads == 2 ? "task scope must be frozen before execution" : "ok";
    EXPECT_EQ(scope_error(row.build(back.clock())), expected) << row.name;
  }
}

struct FailureRow {
  std::string name;
  std::function<DomainResult<TaskScope>()> build;
  std::string expected;
};

// Takes the document by value, so the caller's valid one stays intact. index must name an existing
// Block.
Document with_block(Document d, std::function<void(Block&)> change, std::size_t index = 0) {
  change(d.blocks[index]);
  return d;
}

TEST(ScopeFreeze, EveryFailureWithItsText) {
  const Document d = document(3);
  Document archived = d;
  archived.status = model::DocumentStatus::Archived;
  Document empty = d;
  empty.blocks.clear();
  // One byte over the limit. The stored hash is not updated, so it no longer matches either, yet
  // the rows expect the content error: content is checked before the hash.
  const Document oversized =
      with_block(d, [](Block& b) { b.content = std::string(model::kMaxBlockContentBytes + 1, 'x'); });
  // The expected text comes from the content validator itself and carries no task scope prefix,
  // because the builders pass that error through unchanged.
  const std::string oversized_error = oversized.blocks[0].as_content().validate().error().message();
  const Document blank_id = with_block(d, [](Block& b) { b.id = " "; });
  const Document version_zero = with_block(d, [](Block& b) { b.version = 0; });
  const Document wrong_hash = with_block(d, [](Block& b) { b.content_hash = std::string(64, '0'); });
  Document duplicate = d;
  // The ids become b1, b2, b1. The default anchor b2 is still present once, so the insert row gets
  // past the anchor check and fails on the repeat.
  duplicate.blocks[2].id = "b1";
  Document negative = d;
  negative.revision = -1;
  const std::string conversation =
      invalid_text("a document conversation requires a non-empty active document");
  const std::string insert_active = invalid_text("a document insert task requires an active document");
  const std::string insert_anchor = invalid_text("a document insert task requires a current anchor Block");
  // The wording speaks of insert tasks, but the whole-document read builder returns the same text.
  const std::string hash_consistent =
      invalid_text("document insert tasks require unique, valid, Hash-consistent Blocks");
  const std::string selection_active =
      invalid_text("a text selection requires an active document and at least one Block");
  // Covers Blocks out of order (b3, b2), a gap (b1, b3) and a range list that runs on past the
  // last Block (b3, b4).
  const std::string contiguous = invalid_text("selected Blocks must be contiguous and ordered");
  // "text 1" is 6 bytes long, so a range of 0 to 7 fails here, as does one whose start 2 lies
  // after its end 1.
  const std::string utf8 = invalid_text("selection range for Block b1 is not a valid UTF-8 source range");
  const std::string required = invalid_text("task ID and initial instruction are required");
  const std::string unique_docs =
      invalid_text("workspace source and output documents must be unique and belong to one workspace");
  // a and o form a valid draft pair; the draft rows start from them and change the part under
  // test.
  const Document a = document_of("A", {"a1"});
  const Document o = document_of("O", {"o1"});
  // The helpers capture their arguments by value because the returned function runs later, when a
  // temporary document passed in would be gone.
  const auto read = [](const Document& doc) {
    return [doc] { return TaskScope::for_document_read("t", "i", doc, held()); };
  };
  // The anchor defaults to b2 because the damaged documents alter only the first or third Block,
  // so the anchor check passes and the intended check is reached.
  const auto insert = [](const Document& doc, std::string anchor = "b2") {
    return [doc, anchor] { return TaskScope::for_document_insert("t", "i", doc, anchor, held()); };
  };
  const auto agent = [](const Document& doc, std::string anchor = "b2") {
    return [doc, anchor] { return TaskScope::for_document_agent_insert("t", "i", doc, anchor, held()); };
  };
  const auto select = [](const Document& doc, std::vector<BlockSelectionRange> ranges,
                         std::string instruction = "i") {
    return [doc, ranges, instruction] {
      return TaskScope::for_document_selection("t", instruction, doc, ranges, held());
    };
  };
  const auto draft = [](std::vector<Document> sources, const Document& output) {
    return [sources, output] { return TaskScope::for_workspace_draft("t", "i", sources, output, held()); };
  };
  const std::vector<FailureRow> rows = {
      {"read archived", read(archived), conversation},
      {"read empty", read(empty), conversation},
      {"insert archived", insert(archived), insert_active},
      {"agent insert archived", agent(archived), insert_active},
      {"insert unknown anchor", insert(d, "zz"), insert_anchor},
      {"agent insert unknown anchor", agent(d, "zz"), insert_anchor},
      {"insert into an empty document", insert(empty), insert_anchor},
      {"read invalid content", read(oversized), oversized_error},
      {"insert invalid content", insert(oversized), oversized_error},
      {"agent insert invalid content", agent(oversized), oversized_error},
      {"read blank Block id", read(blank_id), hash_consistent},
      {"insert version 0", insert(version_zero), hash_consistent},
      {"read stored hash differs", read(wrong_hash), hash_consistent},
      {"insert stored hash differs", insert(wrong_hash), hash_consistent},
      {"agent insert stored hash differs", agent(wrong_hash), hash_consistent},
      {"read repeated id", read(duplicate), hash_consistent},
      {"insert repeated id", insert(duplicate), hash_consistent},
      {"blocks unknown id",
       [&d] {
         // b1 is found, so the error names zz. A lookup failure has no task scope prefix, and a
         // selection whose first Block is unknown gives the same text, while an unknown later
         // Block counts as not contiguous.
         return TaskScope::for_document_blocks("t", "i", d, {"b1", "zz"}, held());
       },
       "block zz was not found"},
      {"selection archived", select(archived, {{"b1", 0, 1}}), selection_active},
      {"selection without ranges", select(d, {}), selection_active},
      {"selection first Block unknown", select(d, {{"zz", 0, 1}}), "block zz was not found"},
      {"selection 3 then 2", select(d, {{"b3", 0, 1}, {"b2", 0, 1}}), contiguous},
      {"selection 1 then 3", select(d, {{"b1", 0, 1}, {"b3", 0, 1}}), contiguous},
      {"selection past the last Block", select(d, {{"b3", 0, 1}, {"b4", 0, 1}}), contiguous},
      {"selection start after end", select(d, {{"b1", 2, 1}}), utf8},
      {"selection end past the source", select(d, {{"b1", 0, 7}}), utf8},
      {"selection every range empty", select(d, {{"b1", 1, 1}, {"b2", 0, 0}}),
       invalid_text("a text selection must contain source content")},
      {"draft without sources", draft({}, o),
       invalid_text("a workspace draft task requires at least one source document")},
      {"draft output with two Blocks", draft({a}, document_of("O", {"o1", "o2"})),
       invalid_text("a workspace draft task requires exactly one output Block")},
      {"draft output among the sources", draft({a, o}, o), unique_docs},
      {"draft source from another workspace", draft({document_of("A", {"a1"}, "v")}, o), unique_docs},
      {"draft Block id repeated across documents", draft({a}, document_of("O", {"a1"})),
       invalid_text("workspace source and output Block IDs must be unique")},
      {"draft Block id repeated within a document", draft({document_of("A", {"a1", "a1"})}, o),
       invalid_text("workspace source and output Block IDs must be unique")},
      {"read blank instruction", [&d] { return TaskScope::for_document_read("t", " ", d, held()); },
       required},
      {"insert blank task id", [&d] { return TaskScope::for_document_insert("", "i", d, "b1", held()); },
       required},
      {"selection blank instruction", select(d, {{"b1", 0, 1}}, "\n"), required},
      {"selection negative revision", select(negative, {{"b1", 0, 1}}),
       invalid_text("frozen document snapshots must be unique, readable, and have a valid revision")},
      {"selection version 0", select(version_zero, {{"b1", 0, 1}}),
       invalid_text("frozen Block snapshots must be unique, readable, and have a valid version and Hash")},
      {"draft blank hash", draft({with_block(a, [](Block& b) { b.content_hash = ""; })}, o),
       invalid_text("frozen Block snapshots must be unique, readable, and have a valid version and Hash")},
      {"draft blank document id", draft({document_of(" ", {"a1"})}, o),
       invalid_text("read document IDs must be non-empty and unique")},
      {"blocks builder with a blank instruction succeeds",
       [&d] {
         // This builder accepts an empty instruction and a repeated Block id, where the read
         // builder refuses a blank instruction.
         return TaskScope::for_document_blocks("t", "", d, {"b1", "b1"}, held());
       },
       "ok"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows by name.
  for (const FailureRow& row : rows) EXPECT_EQ(scope_error(row.build()), row.expected) << row.name;
}

TEST(ScopeFreeze, SelectionOffsetsOnUtf8Boundaries) {
  Document d = document(1);
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, a, b and c would become part of \xa9.
  d.blocks[0] = block("b1",
                      "h\xc3\xa9"
                      "abc");
  // The two-byte character occupies offsets 1 and 2, so a range ending at 2 would cut it in half.
  EXPECT_EQ(scope_error(TaskScope::for_document_selection("t", "i", d, {{"b1", 1, 2}}, held())),
            invalid_text("selection range for Block b1 is not a valid UTF-8 source range"));
  // Ending at 3 takes in the whole character, so the range is accepted.
  const auto ok = TaskScope::for_document_selection("t", "i", d, {{"b1", 1, 3}}, held());
  ASSERT_OK(ok);
  // The length counts bytes, not characters: five characters, one of them two bytes long, make 6.
  EXPECT_EQ(ok->selection_snapshot->blocks[0].source_length, 6u);
  // The source ends at offset 6, so 7 is out of bounds.
  EXPECT_EQ(scope_error(TaskScope::for_document_selection("t", "i", d, {{"b1", 0, 7}}, held())),
            invalid_text("selection range for Block b1 is not a valid UTF-8 source range"));
}

TEST(ScopeFreeze, SelectionKeepsEmptyRangesBesideOneWithContent) {
  const Document d = document(3);
  // One range with content, b2 from 0 to 1, is enough for the selection to pass. b3 at 6 to 6
  // shows that an offset equal to the 6-byte source length is still valid.
  const auto scope =
      TaskScope::for_document_selection("t", "i", d, {{"b1", 2, 2}, {"b2", 0, 1}, {"b3", 6, 6}}, held());
  ASSERT_OK(scope);
  EXPECT_EQ(scope->selection_snapshot->blocks.size(), 3u);
  // A selection leaves the write mode unset; in the builder table only the agent insert sets it.
  EXPECT_FALSE(scope->document_write_mode.has_value());
}

}  // namespace
}  // namespace orvo::core::scope
