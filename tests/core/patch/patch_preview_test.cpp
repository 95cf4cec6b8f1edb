/*
 * Drives preview_patch with documents, task scopes and operation lists, and compares the result
 * with an expected preview or an exact error text. Most cases are rows holding a closure: running
 * it builds a scope, may alter some of its fields, builds operations from block hashes and returns
 * the result. Order matters there, because a scope captures the document as it is when the scope
 * is built. Other tests inspect the diff, feed in random inputs to show that the call changes
 * nothing and repeats exactly, and cover the JSON of proposals and diffs.
 */
#include "core/patch/patch_preview.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "core/json/json_reader.h"
#include "core/markdown/markdown_import.h"
#include "core/scope/task_scope.h"
#include "tests/core/scope/scope_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::patch {
namespace {

using model::Block;
using model::BlockContent;
using model::BlockKind;
using model::Document;
using model::DocumentStatus;
using scope::TaskScope;
using scope::testing::block;
using scope::testing::document;
using scope::testing::held;
using scope::testing::invalid_text;
using scope::testing::kT0;

BlockContent inline_content(std::string markdown, BlockKind kind = BlockKind::Paragraph) {
  return BlockContent::from_inline_markdown(kind, std::move(markdown)).value();
}

// The expected hash is taken from d, so the operation matches that document's current block. The
// id must exist in d, because the lookup result is dereferenced at once.
ReplaceBlock replace(const Document& d, std::string_view id, std::string markdown,
                     BlockKind kind = BlockKind::Paragraph) {
  return ReplaceBlock{std::string(id), d.block(id)->content_hash, inline_content(std::move(markdown), kind)};
}

DeleteBlock remove(const Document& d, std::string_view id) {
  return DeleteBlock{std::string(id), d.block(id)->content_hash};
}

// `count` inserts chained after `anchor`, the first naming it.
PatchOperations chain(const Document& d, std::string_view anchor, int count) {
  PatchOperations ops;
  std::string after(anchor);
  std::string after_hash = d.block(anchor)->content_hash;
  // Each insert names the block inserted just before it, together with that block's hash. For
  // anchor b5 and count 3 this gives n0 after b5, n1 after n0 and n2 after n1.
  for (int i = 0; i < count; ++i) {
    Block fresh = block("n" + std::to_string(i), "new " + std::to_string(i));
    ops.push_back(InsertBlock{after, after_hash, fresh});
    after = fresh.id;
    after_hash = fresh.content_hash;
  }
  return ops;
}

std::vector<std::string> ids_in(const Document& d) {
  std::vector<std::string> ids;
  for (const Block& b : d.blocks) ids.push_back(b.id);
  return ids;
}

// Every Block of `d` writable, at level blocks, with the given action rights.
TaskScope blocks_scope(const Document& d, scope::ActionScope actions = {}) {
  TaskScope s = TaskScope::for_document_blocks("t", "i", d, ids_in(d), held()).value();
  // Replaces whatever rights the builder set, so a call without the argument runs with the
  // ActionScope defaults. The rows below rely on those lacking the move and delete rights.
  s.action_scope = actions;
  return s;
}

PatchOperations rewrite(const Document& d) {
  PatchOperations ops;
  // Leaves the kind at Paragraph, so a document of paragraphs keeps its kinds and the list
  // qualifies for the higher operation limit.
  for (const Block& b : d.blocks) ops.push_back(replace(d, b.id, "new " + b.content));
  return ops;
}

std::string outcome(const DomainResult<PatchPreview>& result) {
  return result ? std::string("ok") : result.error().message();
}

struct Row {
  std::string name;
  std::function<DomainResult<PatchPreview>()> run;
  std::string expected;
};

DomainResult<PatchPreview> preview(const Document& d, const TaskScope& s, const PatchOperations& ops) {
  return preview_patch(d, s, ops, held());
}

// A code block "x = 1" without a language property.
Block code_block(std::string id, std::string code) {
  BlockContent c;
  c.kind = BlockKind::CodeBlock;
  c.content = code;
  // The Markdown source is the bare code with no fence, so selection offsets count straight from
  // the first character of the code.
  c.markdown_source = code;
  c.body = rich_text::CodeContent{code, ""};
  return Block::with_id(std::move(id), std::move(c)).value();
}

BlockContent code_content(std::string code, std::string language) {
  BlockContent c;
  c.kind = BlockKind::CodeBlock;
  c.content = code;
  c.markdown_source = code;
  c.body = rich_text::CodeContent{std::move(code), std::move(language)};
  return c;
}

std::vector<Row> rows() {
  // These are static because the returned closures run after this function has ended. Static
  // locals need no capture, whereas a captured reference to an ordinary local would dangle.
  static const Document d10 = document(10);
  static const Document d100 = document(100);
  static const Document d600 = document(600);
  static const Document d40 = document(40);
  static const Document d4 = document(4);
  std::vector<Row> out;
  const std::string too_many_32 = "an Agent patch exceeds the operation limit of 32";

  // Operation limits.
  out.push_back({"100-Block rewrite", [] { return preview(d100, blocks_scope(d100), rewrite(d100)); }, "ok"});
  out.push_back({"100-Block rewrite with one kind changed",
                 [] {
                   PatchOperations ops = rewrite(d100);
                   // Index 50 holds the operation for b51. Turning this one paragraph into a
                   // heading is enough to bring the limit back to 32 for the whole list of 100.
                   ops[50] = replace(d100, "b51", "heading", BlockKind::Heading1);
                   return preview(d100, blocks_scope(d100), ops);
                 },
                 too_many_32});
  // Same-kind rewrites have a bound too: 600 replacements exceed 512.
  out.push_back({"600-Block rewrite", [] { return preview(d600, blocks_scope(d600), rewrite(d600)); },
                 "an Agent patch exceeds the operation limit of 512"});
  // Replaces b1 to bn of 40 blocks, so the list covers only part of the document: 32 operations
  // reach the limit exactly and 33 pass it.
  const auto first_n = [](int n) {
    PatchOperations ops;
    for (int i = 1; i <= n; ++i) ops.push_back(replace(d40, "b" + std::to_string(i), "x"));
    return ops;
  };
  out.push_back({"32 operations", [first_n] { return preview(d40, blocks_scope(d40), first_n(32)); }, "ok"});
  out.push_back(
      {"33 operations", [first_n] { return preview(d40, blocks_scope(d40), first_n(33)); }, too_many_32});

  // Frozen and write scope.
  out.push_back({"frozen one second ahead",
                 [] {
                   TaskScope s = blocks_scope(d10);
                   // The held clock stands at kT0, so a scope frozen one second later lies in the
                   // future and is refused.
                   s.read_scope.frozen_at = Timestamp::from_unix(kT0.unix_seconds() + 1, kT0.subsec_nanos());
                   return preview(d10, s, {replace(d10, "b1", "x")});
                 },
                 "task scope must be frozen before execution"});
  out.push_back({"document outside the write scope",
                 [] {
                   TaskScope s = blocks_scope(d10);
                   s.write_scope.note_ids = {"other"};
                   return preview(d10, s, {replace(d10, "b1", "x")});
                 },
                 "document d is outside the task write scope"});

  // Text selection: "xé yé" with the space (bytes 3..4) selected.
  static const Document sd = [] {
    Document d = document(3);
    d.blocks[1] = block("b2", "x\xc3\xa9 y\xc3\xa9");
    return d;
  }();
  const auto sel_scope = [] {
    return TaskScope::for_document_selection("t", "i", sd, {{"b2", 3, 4}}, held()).value();
  };
  const auto sel = [sel_scope](std::string markdown) {
    return [sel_scope, markdown] { return preview(sd, sel_scope(), {replace(sd, "b2", markdown)}); };
  };
  // The source is 7 bytes, so the 3 bytes before the range and the 3 after it must survive
  // unchanged. Putting a hyphen for the space gives 3 + 1 + 3, and removing the space leaves just
  // the 6 fixed bytes; both are accepted.
  out.push_back({"selection range rewritten, bytes around kept", sel("x\xc3\xa9-y\xc3\xa9"), "ok"});
  out.push_back({"selection range removed", sel("x\xc3\xa9y\xc3\xa9"), "ok"});
  // é is C3 A9 and è is C3 A8, so only the last byte of the prefix differs. The comparison is by
  // byte, and one changed byte outside the range is enough to refuse.
  out.push_back(
      {"byte before start changed (é to è)", sel("x\xc3\xa8-y\xc3\xa9"),
       invalid_text("selection replacement for Block b2 modifies Markdown outside the authorized range")});
  out.push_back(
      {"byte after end changed", sel("x\xc3\xa9-y\xc3\xa8"),
       invalid_text("selection replacement for Block b2 modifies Markdown outside the authorized range")});
  // Three bytes cannot hold both the 3-byte prefix and the 3-byte suffix.
  out.push_back(
      {"replacement shorter than prefix and suffix", sel("x\xc3\xa9"),
       invalid_text("selection replacement for Block b2 modifies Markdown outside the authorized range")});
  out.push_back(
      {"replacement with originalMarkdown",
       [sel_scope] {
         ReplaceBlock op = replace(sd, "b2", "x\xc3\xa9-y\xc3\xa9");
         // The new Markdown obeys the range here; the row fails only because an extra field
         // outside the selected source is set.
         op.replacement.original_markdown = "x";
         return preview(sd, sel_scope(), {op});
       },
       invalid_text("selection replacement for Block b2 changes data outside its authorized source range")});
  out.push_back({"replacement without Markdown source",
                 [sel_scope] {
                   ReplaceBlock op = replace(sd, "b2", "x\xc3\xa9-y\xc3\xa9");
                   // With no source there is nothing to compare byte by byte, so this is an error
                   // of its own and not a pass.
                   op.replacement.markdown_source.reset();
                   return preview(sd, sel_scope(), {op});
                 },
                 invalid_text("selection replacement for Block b2 has no canonical Markdown source")});
  out.push_back(
      {"replacement whose content disagrees",
       [sel_scope] {
         ReplaceBlock op = replace(sd, "b2", "x\xc3\xa9-y\xc3\xa9");
         // Source and content are separate fields. A source that passes the range check says
         // nothing about a content of "other", so the two are compared as well.
         op.replacement.content = "other";
         return preview(sd, sel_scope(), {op});
       },
       invalid_text("a text-selection replacement's Markdown source and structured content disagree")});
  out.push_back(
      {"selection with an insert",
       [sel_scope] {
         return preview(sd, sel_scope(), {InsertBlock{"b2", sd.blocks[1].content_hash, block("n", "n")}});
       },
       invalid_text("a text-selection proposal may contain only ReplaceBlock operations")});
  out.push_back(
      {"two selected Blocks, one operation",
       [] {
         const TaskScope s =
             TaskScope::for_document_selection("t", "i", sd, {{"b1", 0, 1}, {"b2", 0, 1}}, held()).value();
         return preview(sd, s, {replace(sd, "b1", "z")});
       },
       invalid_text("a text-selection proposal must replace every selected Block exactly once")});
  out.push_back({"selection against a moved document",
                 [sel_scope] {
                   Document moved = sd;
                   // The scope froze at revision 7. The replacement x would also break the fixed
                   // bytes around the range, so the expected message shows that the revision is
                   // checked first.
                   moved.revision = 8;
                   return preview(moved, sel_scope(), {replace(sd, "b2", "x")});
                 },
                 "document d changed after the task scope froze: expected revision 7, found 8"});

  out.push_back(
      {"selection compared on the paired Block; a repeated id ends in apply",
       [] {
         // An earlier Block repeats b2's id and hash with a shorter source.
         Document dup = document(2);
         Block earlier = dup.blocks[1];
         earlier.markdown_source = "";
         dup.blocks.insert(dup.blocks.begin(), earlier);
         // The range 5..6 is the digit in "text 2" and lies beyond the empty source of the earlier
         // copy. Pairing the operation with that copy would report a selection error; reaching the
         // duplicate id message shows the comparison used the real b2.
         const TaskScope s =
             TaskScope::for_document_selection("t", "i", dup, {{"b1", 0, 1}, {"b2", 5, 6}}, held()).value();
         return preview(dup, s, {replace(dup, "b1", "Text 1"), replace(dup, "b2", "text 3")});
       },
       "a non-target block changed while applying the patch: the source document contains duplicate Block "
       "IDs"});

  // A code block without a "language" property.
  static const Document cd = [] {
    Document d = document(2);
    d.blocks[0] = code_block("c1", "x = 1");
    return d;
  }();
  // Only the digit of "x = 1" is selected, and both rows change it to 2. A missing language equals
  // an empty one, while py is structured data that the Markdown source does not show, so it counts
  // as disagreement.
  const auto code_case = [](std::string language) {
    return [language] {
      const TaskScope s = TaskScope::for_document_selection("t", "i", cd, {{"c1", 4, 5}}, held()).value();
      return preview(cd, s, {ReplaceBlock{"c1", cd.blocks[0].content_hash, code_content("x = 2", language)}});
    };
  };
  out.push_back({"code without language, empty body language", code_case(""), "ok"});
  out.push_back(
      {"code without language, body language set", code_case("py"),
       invalid_text("a text-selection replacement's Markdown source and structured content disagree")});

  // A table whose Markdown must agree with its body.
  static const std::string table_v1 = "| a | b |\n| - | - |\n| 1 | 2 |";
  static const std::string table_v2 = "| a | b |\n| - | - |\n| 1 | 3 |";
  static const Document td = [] {
    Block table = markdown::parse_markdown(table_v1).value().front();
    table.id = "t1";
    table.markdown_source = table_v1;
    Document d = document(1);
    d.blocks.push_back(table);
    return d;
  }();
  const auto table_case = [](bool agree) {
    return [agree] {
      const Block& current = td.blocks[1];
      // The source ends in "2 |", so size - 3 to size - 2 is the single byte 2, the digit that
      // differs in table_v2.
      const TaskScope s = TaskScope::for_document_selection(
                              "t", "i", td, {{"t1", table_v1.size() - 3, table_v1.size() - 2}}, held())
                              .value();
      BlockContent next = current.as_content();
      const Block parsed = markdown::parse_markdown(table_v2).value().front();
      next.markdown_source = table_v2;
      // A replacement that carries original Markdown is refused in a row above, so it is cleared
      // to let this case reach the body comparison.
      next.original_markdown.reset();
      // Without this step the source says 3 while the body still says 2, which is the disagreement
      // the second row expects.
      if (agree) {
        next.content = parsed.content;
        next.body = parsed.body;
      }
      return preview(td, s, {ReplaceBlock{"t1", current.content_hash, next}});
    };
  };
  out.push_back({"table Markdown agreeing with its body", table_case(true), "ok"});
  out.push_back(
      {"table Markdown disagreeing with its body", table_case(false),
       invalid_text("a text-selection replacement's Markdown source and structured content disagree")});

  // The fixed insert anchor.
  const auto insert_scope = [](scope::ActionScope actions = {}) {
    TaskScope s = TaskScope::for_document_insert("t", "i", d10, "b5", held()).value();
    s.action_scope = actions;
    return s;
  };
  out.push_back({"16 chained inserts",
                 [insert_scope] { return preview(d10, insert_scope(), chain(d10, "b5", 16)); }, "ok"});
  // For a fixed anchor the 17th insert is refused with the write-scope message, not with an
  // operation limit.
  out.push_back({"17 chained inserts",
                 [insert_scope] { return preview(d10, insert_scope(), chain(d10, "b5", 17)); },
                 "inserting a block is outside the task write scope"});
  // An empty list is refused here as an insertion outside the scope, while under a block scope it
  // gets the error for an empty patch, as a row near the end shows.
  out.push_back({"no operations after an anchor", [insert_scope] { return preview(d10, insert_scope(), {}); },
                 "inserting a block is outside the task write scope"});
  out.push_back({"second insert naming the anchor",
                 [insert_scope] {
                   PatchOperations ops = chain(d10, "b5", 2);
                   // Both inserts now name b5, each with a correct hash. Only the first may do so:
                   // the second must follow n0.
                   std::get<InsertBlock>(ops[1]).after_block_id = "b5";
                   std::get<InsertBlock>(ops[1]).expected_after_hash = d10.block("b5")->content_hash;
                   return preview(d10, insert_scope(), ops);
                 },
                 "inserting a block is outside the task write scope"});
  const auto renamed = [](scope::ActionScope actions, auto make_scope) {
    return [actions, make_scope] {
      PatchOperations ops = chain(d10, "b5", 1);
      ops.insert(ops.begin(), RenameDocument{"T", "New title"});
      return preview(d10, make_scope(actions), ops);
    };
  };
  out.push_back({"leading rename without allowRename", renamed({}, insert_scope),
                 "renaming the document is outside the task action scope"});
  out.push_back({"leading rename with allowRename", renamed({.allow_rename = true}, insert_scope), "ok"});
  const auto renamed_to = [](std::string title, auto make_scope) {
    return [title, make_scope] {
      PatchOperations ops = chain(d10, "b5", 1);
      ops.insert(ops.begin(), RenameDocument{"T", title});
      return preview(d10, make_scope({.allow_rename = true}), ops);
    };
  };
  // The limit is inclusive: 1000 characters pass and 1001 do not.
  out.push_back({"proposed title at the bound", renamed_to(std::string(1000, 'a'), insert_scope), "ok"});
  out.push_back({"proposed title past the bound", renamed_to(std::string(1001, 'a'), insert_scope),
                 "document title is longer than 1000 characters"});
  // The explicit length keeps all three characters; building the string from the literal alone
  // would stop at the NUL and leave a title of one letter.
  out.push_back({"proposed title with a NUL", renamed_to(std::string("a\0b", 3), insert_scope),
                 "document title must not be empty"});
  out.push_back({"rename after the inserts",
                 [insert_scope] {
                   PatchOperations ops = chain(d10, "b5", 1);
                   // The right to rename is granted, so only its place after the insert makes this
                   // fail.
                   ops.push_back(RenameDocument{"T", "New title"});
                   return preview(d10, insert_scope({.allow_rename = true}), ops);
                 },
                 "inserting a block is outside the task write scope"});
  out.push_back({"anchor gone from the document",
                 [insert_scope] {
                   Document gone = d10;
                   // Index 4 is b5. The operations come from d10 because gone has no b5 to take a
                   // hash from.
                   gone.blocks.erase(gone.blocks.begin() + 4);
                   return preview(gone, insert_scope(), chain(d10, "b5", 1));
                 },
                 invalid_text("a document task insert anchor must still exist in the frozen document")});
  out.push_back({"anchor without a frozen snapshot",
                 [insert_scope] {
                   TaskScope s = insert_scope();
                   // The live document still has b5, but the check needs the copy frozen in the
                   // scope.
                   s.read_scope.frozen_blocks.clear();
                   return preview(d10, s, chain(d10, "b5", 1));
                 },
                 invalid_text("fixed insert anchor has no frozen Block snapshot")});
  out.push_back({"anchor not among the write Blocks",
                 [] {
                   TaskScope s = blocks_scope(d10);
                   // The scope is put together by hand: inserts after b5 are enabled, but b5 is
                   // not writable. An anchor must also be in the list of writable blocks.
                   s.write_scope.block_ids = {"b1"};
                   s.write_scope.insert_after_block_id = "b5";
                   s.write_scope.allow_insert_adjacent = true;
                   return preview(d10, s, chain(d10, "b5", 1));
                 },
                 "block b5 is outside the task write scope"});
  out.push_back({"document level without anchor",
                 [] {
                   TaskScope s = TaskScope::for_document_read("t", "i", d10, held()).value();
                   // Listing d passes the document check, so the missing anchor is the reason
                   // given.
                   s.write_scope.note_ids = {"d"};
                   return preview(d10, s, {replace(d10, "b1", "x")});
                 },
                 invalid_text("a document task requires a fixed insert anchor")});

  // Rights of each operation.
  const scope::ActionScope all = {true, true, true, true, true};
  out.push_back({"favourite change under every right",
                 [all] {
                   return preview(d10, blocks_scope(d10, all), {SetDocumentFavorite{false, true}});
                 },
                 "favoriting the document is outside the task action scope"});
  static const Document archived = [] {
    Document d = document(10);
    d.status = DocumentStatus::Archived;
    return d;
  }();
  out.push_back({"archived to deleted without allowDelete",
                 [] {
                   // The target status decides which right is needed: the archive right does not
                   // cover a deletion, and the delete right in the next row is enough.
                   return preview(archived, blocks_scope(archived, {.allow_archive = true}),
                                  {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}});
                 },
                 "deleting or restoring the document is outside the task action scope"});
  out.push_back({"archived to deleted with allowDelete",
                 [] {
                   return preview(archived, blocks_scope(archived, {.allow_delete = true}),
                                  {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}});
                 },
                 "ok"});
  out.push_back({"active to archived without allowArchive",
                 [] {
                   return preview(d10, blocks_scope(d10, {.allow_delete = true}),
                                  {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}});
                 },
                 "archiving the document is outside the task action scope"});
  out.push_back({"moving the document without allowMove",
                 [] {
                   return preview(d10, blocks_scope(d10), {MoveDocument{std::nullopt, "p"}});
                 },
                 "moving the document is outside the task action scope"});
  out.push_back({"moving a Block without allowMove",
                 [] {
                   return preview(
                       d10, blocks_scope(d10),
                       {MoveBlock{"b1", d10.blocks[0].content_hash, "b2", d10.blocks[1].content_hash}});
                 },
                 "moving a block is outside the task action scope"});
  out.push_back({"replacing a Block outside the write list",
                 [] {
                   TaskScope s = blocks_scope(d10);
                   s.write_scope.block_ids = {"b1"};
                   return preview(d10, s, {replace(d10, "b2", "x")});
                 },
                 "block b2 is outside the task write scope"});
  out.push_back({"inserting without adjacent insertion",
                 [] { return preview(d10, blocks_scope(d10), chain(d10, "b1", 1)); },
                 "inserting a block is outside the task write scope"});
  out.push_back({"deleting without allowDelete",
                 [] { return preview(d10, blocks_scope(d10), {remove(d10, "b1")}); },
                 "deleting a block is outside the task action scope"});

  // Large deletes.
  const auto deletes = [](const Document& d, int n, scope::ActionScope actions) {
    // The document is captured by reference, so only the static documents above may be passed; the
    // closure outlives this call.
    return [&d, n, actions] {
      PatchOperations ops;
      for (int i = 1; i <= n; ++i) ops.push_back(remove(d, "b" + std::to_string(i)));
      return preview(d, blocks_scope(d, actions), ops);
    };
  };
  // The bound is inclusive: 2 of 10 is exactly 20% and passes, 3 of 10 is 30%. In a short document
  // a single delete can exceed it, as 1 of 4 is 25%.
  out.push_back({"2 of 10 deletes", deletes(d10, 2, {.allow_delete = true}), "ok"});
  out.push_back({"3 of 10 deletes", deletes(d10, 3, {.allow_delete = true}),
                 "deleting more than 20% of a document requires a separately confirmed task scope"});
  out.push_back({"3 of 10 deletes confirmed",
                 deletes(d10, 3, {.allow_delete = true, .allow_large_delete = true}), "ok"});
  out.push_back({"1 of 4 deletes", deletes(d4, 1, {.allow_delete = true}),
                 "deleting more than 20% of a document requires a separately confirmed task scope"});

  // Apply errors come through unchanged.
  out.push_back({"empty list", [] { return preview(d10, blocks_scope(d10), {}); },
                 "patch must contain at least one operation"});
  out.push_back({"stale expected hash",
                 [] {
                   ReplaceBlock op = replace(d10, "b1", "x");
                   op.expected_hash = std::string(64, '0');
                   return preview(d10, blocks_scope(d10), {op});
                 },
                 "block b1 changed after the task started"});
  return out;
}

TEST(PatchPreview, EdgeCases) {
  for (const Row& row : rows()) EXPECT_EQ(outcome(row.run()), row.expected) << row.name;
}

TEST(PatchPreview, LimitErrorsCarryTheLimit) {
  const Document d = document(600);
  auto result = preview(d, blocks_scope(d), rewrite(d));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DomainError::too_many_patch_operations(512));
}

TEST(PatchPreview, DiffInAscendingIdOrder) {
  // Ids chosen so that operation order differs from id order.
  Document d = document(0);
  d.blocks = {block("m", "middle"), block("z", "last"), block("a", "first")};
  // One delete out of three blocks is 33%, so the large-delete right is needed along with the
  // plain one.
  TaskScope s = blocks_scope(d, {.allow_delete = true, .allow_large_delete = true});
  s.write_scope.allow_insert_adjacent = true;
  BlockContent heading = inline_content("Title", BlockKind::Heading2);
  const Block inserted = block("k", "inserted", BlockKind::Quote);
  const PatchOperations ops = {ReplaceBlock{"z", d.blocks[1].content_hash, heading},
                               InsertBlock{"m", d.blocks[0].content_hash, inserted}, remove(d, "a")};
  const Document before = d;
  auto result = preview_patch(d, s, ops, held());
  ASSERT_OK(result);
  // A deleted block has an empty after text and an inserted one an empty before text; the kind on
  // the missing side repeats the known one. Block m served only as an anchor and is not listed.
  const std::vector<BlockDiff> expected = {
      {"a", "first", "", BlockKind::Paragraph, BlockKind::Paragraph},
      {"k", "", "inserted", BlockKind::Quote, BlockKind::Quote},
      {"z", "last", "Title", BlockKind::Paragraph, BlockKind::Heading2},
  };
  EXPECT_EQ(result->diff, expected);
  EXPECT_EQ(result->applied.targeted_block_ids, (std::vector<std::string>{"a", "k", "z"}));
  EXPECT_EQ(result->applied.document.updated_at, kT0);
  EXPECT_EQ(d, before);
}

TEST(PatchPreview, MovedBlockIsListedUnchanged) {
  const Document d = document(3);
  auto result = preview(d, blocks_scope(d, {.allow_move = true}),
                        {MoveBlock{"b1", d.blocks[0].content_hash, "b3", d.blocks[2].content_hash}});
  ASSERT_OK(result);
  // Moving b1 behind b3 changes no text, so both sides are equal, yet the block is still listed.
  // The anchor b3 is not.
  EXPECT_EQ(result->diff,
            (std::vector<BlockDiff>{{"b1", "text 1", "text 1", BlockKind::Paragraph, BlockKind::Paragraph}}));
}

// Random documents, scopes from the builders and operation lists: the
// preview never changes its inputs, and a held clock makes it repeatable.
TEST(PatchPreview, PureAndRepeatableOverRandomInputs) {
  // The fixed seed repeats the same engine output on each run. The distribution may map it
  // differently between standard libraries, which the loose minimum counts at the end leave room
  // for.
  std::mt19937 rng(20261213);
  const auto pick = [&rng](int n) {
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng));
  };
  int previews = 0, successes = 0;
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + pick(12);
    Document d = document(n);
    if (pick(5) == 0) d.status = DocumentStatus::Archived;
    const std::string some = "b" + std::to_string(1 + pick(n));
    // Holds an error only until the switch, where each branch assigns a new value.
    DomainResult<TaskScope> scope = std::unexpected(DomainError::make(DomainErrc::EmptyPatch));
    switch (pick(5)) {
      case 0: scope = TaskScope::for_document_read("t", "i", d, held()); break;
      case 1: scope = TaskScope::for_document_insert("t", "i", d, some, held()); break;
      case 2: scope = TaskScope::for_document_agent_insert("t", "i", d, some, held()); break;
      case 3: scope = TaskScope::for_document_blocks("t", "i", d, ids_in(d), held()); break;
      default: {
        const int first = pick(n);
        // Keeps first + count within n. With n = 5 and first = 3, count is 1 or 2, so the
        // selection is b4 alone or b4 and b5.
        const int count = 1 + pick(n - first);
        std::vector<scope::BlockSelectionRange> ranges;
        for (int k = 0; k < count; ++k) {
          // end is 1 to 6 and start is below it, so a range is never empty and stays within a text
          // such as "text 1", which is 6 bytes.
          const std::uint64_t end = 1 + static_cast<std::uint64_t>(pick(6));
          ranges.push_back({"b" + std::to_string(first + k + 1),
                            static_cast<std::uint64_t>(pick(static_cast<int>(end))), end});
        }
        scope = TaskScope::for_document_selection("t", "i", d, ranges, held());
      }
    }
    // A builder may refuse the input; such rounds are skipped and not counted as previews.
    if (!scope) continue;
    if (pick(3) == 0)
      scope->action_scope = {pick(2) == 0, pick(2) == 0, pick(2) == 0, pick(2) == 0, pick(2) == 0};
    if (pick(3) == 0) scope->write_scope.allow_insert_adjacent = true;
    PatchOperations ops;
    const int count = pick(6);
    for (int k = 0; k < count; ++k) {
      // Ids are drawn freely, so several operations may hit the same block. Such lists may fail,
      // and the checks below hold for failures too.
      const std::string id = "b" + std::to_string(1 + pick(n));
      switch (pick(6)) {
        case 0: ops.push_back(replace(d, id, "r" + std::to_string(k) + " **x**")); break;
        case 1: ops.push_back(remove(d, id)); break;
        case 2:
          ops.push_back(InsertBlock{id, d.block(id)->content_hash, block("n" + std::to_string(k), "n")});
          break;
        case 3: ops.push_back(MoveBlock{id, d.block(id)->content_hash, std::nullopt, std::nullopt}); break;
        case 4: ops.push_back(RenameDocument{"T", "T" + std::to_string(k)}); break;
        default: ops.push_back(SetDocumentStatus{d.status, DocumentStatus::Deleted}); break;
      }
    }
    // A random list seldom replaces each selected block exactly once, as a text selection demands.
    // About half of these rounds therefore get one replacement per selected block, with only the
    // selected bytes exchanged, which gives the success path a chance.
    if (scope->selection_snapshot && pick(2) == 0) {
      ops.clear();
      for (const auto& selected : scope->selection_snapshot->blocks) {
        const Block& current = *d.block(selected.block_id);
        std::string source = *current.markdown_source;
        source.replace(selected.start, selected.end - selected.start, "ü");
        ops.push_back(replace(d, selected.block_id, source));
      }
    }
    // Copies are taken before the first call, so a change made by either call shows up.
    const Document document_copy = d;
    const TaskScope scope_copy = *scope;
    const PatchOperations operations_copy = ops;
    const auto first = preview_patch(d, *scope, ops, held());
    const auto second = preview_patch(d, *scope, ops, held());
    ++previews;
    successes += first.has_value() ? 1 : 0;
    EXPECT_EQ(first, second) << round;
    EXPECT_EQ(d, document_copy) << round;
    EXPECT_EQ(*scope, scope_copy) << round;
    EXPECT_EQ(ops, operations_copy) << round;
  }
  // Guards against a test that passes because nearly all rounds were skipped or refused.
  EXPECT_GT(previews, 200);
  EXPECT_GT(successes, 20);
}

// --- JSON ---

PatchProposal sample_proposal() {
  const Document d = document(3);
  PatchProposal p;
  p.id = "0190f0f0-0000-7000-8000-000000000001";
  p.document_id = "d";
  p.task_scope = TaskScope::for_document_blocks("t", "i", d, {"b1"}, held()).value();
  p.base_revision = 7;
  p.operations = {replace(d, "b1", "new")};
  p.diff = {{"b1", "text 1", "new", BlockKind::Paragraph, BlockKind::Paragraph}};
  p.created_at = kT0;
  return p;
}

TEST(PatchProposalJson, RoundTripAndCitedDocuments) {
  PatchProposal p = sample_proposal();
  const std::string text = patch_proposal_json(p).value();
  // An empty list of cited documents is left out of the text.
  EXPECT_EQ(text.find("citedDocumentIds"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this.
  EXPECT_EQ(
      text.rfind(
          R"({"id":"0190f0f0-0000-7000-8000-000000000001","documentId":"d","taskScope":{"taskId":"t",)", 0),
      0u);
  EXPECT_EQ(parse_patch_proposal(text).value(), p);
  EXPECT_EQ(parse_patch_proposal(text + " \n\t").value(), p);
  EXPECT_FALSE(parse_patch_proposal(text + " x"));

  p.cited_document_ids = {"c1", "c2"};
  const std::string cited = patch_proposal_json(p).value();
  EXPECT_NE(cited.find(R"(,"citedDocumentIds":["c1","c2"],"createdAt":)"), std::string::npos);
  EXPECT_EQ(parse_patch_proposal(cited).value(), p);
}

TEST(PatchProposalJson, ReaderErrors) {
  const std::string text = patch_proposal_json(sample_proposal()).value();
  const std::string diff = block_diff_json(sample_proposal().diff[0]);
  EXPECT_EQ(
      diff,
      R"({"blockId":"b1","before":"text 1","after":"new","beforeKind":"paragraph","afterKind":"paragraph"})");
  const auto diff_error = [](std::string_view t) {
    auto node = json::parse(t);
    if (!node) return node.error().message;
    auto read = read_block_diff(*node);
    return read ? std::string("ok") : read.error().message;
  };
  const auto proposal_error = [](std::string_view t) {
    auto read = parse_patch_proposal(t);
    return read ? std::string("ok") : read.error().message;
  };
  // Objects accept reordered keys and skip unknown ones; arrays must give all five values in field
  // order.
  const struct {
    std::string input;
    std::string expected;
  } diff_rows[] = {
      {R"({"afterKind":"quote","beforeKind":"paragraph","after":"","before":"x","blockId":"b","extra":1})",
       "ok"},
      {R"(["b","x","y","paragraph","todo"])", "ok"},
      {R"(["b","x","y","paragraph"])", "invalid length 4, expected struct BlockDiff with 5 elements"},
      {R"({"blockId":"b","before":"x","after":"y","beforeKind":"paragraph"})", "missing field `afterKind`"},
      {R"({"blockId":"b","blockId":"c","before":"x","after":"y","beforeKind":"paragraph","afterKind":"todo"})",
       "duplicate field `blockId`"},
  };
  for (const auto& row : diff_rows) EXPECT_EQ(diff_error(row.input), row.expected) << row.input;

  nlohmann::json value = json::parse_value(text).value();
  // The array form gives the fields by position. The empty list of cited documents is absent from
  // the object text, so it is put in by hand as the seventh element; leaving it out would shift
  // createdAt into its place.
  const nlohmann::json array = nlohmann::json::array(
      {value["id"], value["documentId"], value["taskScope"], value["baseRevision"], value["operations"],
       value["diff"], nlohmann::json::array(), value["createdAt"]});
  EXPECT_EQ(proposal_error(array.dump()), "ok");
  nlohmann::json short_array = array;
  short_array.erase(7);
  EXPECT_EQ(proposal_error(short_array.dump()),
            "invalid length 7, expected struct PatchProposal with 8 elements");
  nlohmann::json missing = value;
  missing.erase("baseRevision");
  EXPECT_EQ(proposal_error(missing.dump()), "missing field `baseRevision`");
  // The duplicate is reported although other fields are missing too, so it is found before the
  // check for missing fields.
  EXPECT_EQ(proposal_error(R"({"id":"a","id":"b"})"), "duplicate field `id`");
}

}  // namespace
}  // namespace orvo::core::patch
