/*
 * Tests the task-local draft that an agent edits in place of the document: how it is built from a
 * frozen document and scope, patched, hashed, held to a byte limit and turned into proposal
 * operations. The tests that patch follow one path: a scope is frozen from a fixture document, the
 * draft is built from both, apply_patch changes it in place, and the journal, revision or proposal
 * is checked. Refusals are tables whose rows spoil a valid setup and name the expected code. A
 * patch carries the draft's revision and Block hashes, so it has to be made from the draft as it
 * stands at that moment.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/agent_draft/agent_draft.h"
#include "tests/core/agent_draft/agent_draft_fixtures.h"

namespace orvo::core::agent_draft {
namespace {

using namespace testing;
using E = DocumentAgentDraftError;

// Folds success and failure into one string, so a table row can name its result in a single field.
// It is a template because building, patching and validating answer results of different value
// types.
template <class R>
std::string draft_outcome_code(const R& result) {
  return result.has_value() ? std::string("ok") : std::string(draft_error_code(result.error()));
}

// Each Block is taken over whole, and its origin records the content hash and index it had in the
// document. The proposal is worked out against that origin, so an untouched draft proposes
// nothing.
TEST(AgentDraftBuild, FreshDraftHoldsTheReadableBlocksInOrder) {
  const model::Document d = abc_document();
  const scope::TaskScope s = edit_scope(d);
  const DocumentAgentDraft draft = fresh_draft(s, d);
  EXPECT_EQ(draft.draft_version, 1u);
  EXPECT_EQ(draft.document_id, "d");
  EXPECT_EQ(draft.base_revision, 7);
  EXPECT_EQ(draft.revision, 0u);
  EXPECT_TRUE(draft.journal.empty());
  ASSERT_EQ(draft.blocks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(draft.blocks[i].block, d.blocks[i]);
    EXPECT_EQ(draft.blocks[i].origin,
              (DocumentAgentDraftBlockOrigin{ExistingOrigin{d.blocks[i].content_hash, i}}));
  }
  EXPECT_EQ(MUST(draft.proposal_operations(s, kDraftClock)), patch::PatchOperations{});
}

// The build checks the document against what the scope froze, so a document that moved on since
// the freeze is refused. Each row may alter the document, the scope or the byte limit before the
// build.
TEST(AgentDraftBuild, RefusalsFromTheFrozenDocument) {
  struct Row {
    std::string name;
    std::function<void(model::Document&, scope::TaskScope&, std::uint64_t&)> change;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"revision changed after the freeze", [](auto& d, auto&, auto&) { d.revision = 8; },
       "OBJECT_NOT_IN_SCOPE"},
      {"readable Block changed",
       [](auto& d, auto&, auto&) { d.blocks[1] = draft_test_block("B", "changed"); }, "OBJECT_NOT_IN_SCOPE"},
      {"replaceSelection mode",
       [](auto&, auto& s, auto&) { s.document_write_mode = scope::DocumentWriteMode::ReplaceSelection; },
       "INVALID_DRAFT_PATCH"},
      {"writable Block missing from the document", [](auto& d, auto&, auto&) { d.blocks.pop_back(); },
       "OBJECT_NOT_IN_SCOPE"},
      {"no readable Block in the document",
       [](auto& d, auto& s, auto&) {
         // The document now holds only X while the scope still names A, B and C. The read-only
         // scope keeps a missing writable Block, which has its own row, from being the cause.
         d.blocks = {draft_test_block("X", "other")};
         s = read_only_scope(abc_document());
       },
       "OBJECT_NOT_IN_SCOPE"},
      {"does not fit the byte limit", [](auto&, auto&, auto& limit) { limit = 100; }, "DRAFT_TOO_LARGE"},
      {"limit of 0", [](auto&, auto&, auto& limit) { limit = 0; }, "DRAFT_TOO_LARGE"},
      {"scope not yet frozen",
       [](auto&, auto& s, auto&) { s.read_scope.frozen_at = Timestamp::from_unix(1'900'000'000); },
       "INVALID_DRAFT_PATCH"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model::Document d = abc_document();
    // The scope is frozen before the row's change. Frozen afterwards, it would record the changed
    // document, and the rows for revision 8 and the changed B would find no mismatch.
    scope::TaskScope s = edit_scope(d);
    std::uint64_t limit = kDraftLimit;
    row.change(d, s, limit);
    EXPECT_EQ(draft_outcome_code(DocumentAgentDraft::from_frozen_document(s, d, limit, kDraftClock)),
              row.code);
  }
}

// Checks the scope alone, without a document or a draft. Only acceptance is compared here, not the
// error code.
TEST(AgentDraftScope, ScopesADraftCanBeBuiltOn) {
  struct Row {
    std::string name;
    std::function<void(scope::TaskScope&)> change;
    bool ok;
  };
  // The two rows without a write mode differ in one flag: with nothing writable the scope is a
  // valid read-only one, but permission to insert without a mode to insert in is refused.
  const std::vector<Row> rows = {
      {"editBlocks writing one document", [](auto&) {}, true},
      {"replaceSelection",
       [](auto& s) { s.document_write_mode = scope::DocumentWriteMode::ReplaceSelection; }, false},
      {"editBlocks writing two documents", [](auto& s) { s.write_scope.note_ids.push_back("d2"); }, false},
      {"no write mode but insertion allowed",
       [](auto& s) {
         s.document_write_mode.reset();
         s.write_scope = {};
         s.write_scope.allow_insert_adjacent = true;
       },
       false},
      {"no write mode, empty write scope",
       [](auto& s) {
         s.document_write_mode.reset();
         s.write_scope = {};
       },
       true},
      {"no readable Block",
       [](auto& s) {
         // The write list is cleared along with both read lists, so the row does not also leave A
         // and C writable but unreadable.
         s.read_scope.block_ids.clear();
         s.read_scope.frozen_blocks.clear();
         s.write_scope.block_ids.clear();
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scope::TaskScope s = edit_scope(abc_document());
    row.change(s);
    EXPECT_EQ(validate_document_agent_scope(s, kDraftClock).has_value(), row.ok);
  }
}

// An id may have up to 160 bytes and inner spaces, but no NUL and no whitespace at either end, the
// wide space U+3000 included. The NUL row passes its length of 5, because a plain literal would be
// cut off at the NUL.
TEST(AgentDraftScope, ToolCallIds) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {std::string(160, 'x'), true},
      {std::string(161, 'x'), false},
      {" call", false},
      {"call ", false},
      {"", false},
      {"\t \n", false},
      {std::string("ca\0ll", 5), false},
      {"call 1", true},
      {"\u3000call", false},
  };
  for (const auto& [id, ok] : rows) EXPECT_EQ(valid_tool_call_id(id), ok) << id.size();
}

// The same Blocks at revisions 1 and 2 hash differently, so returning to earlier text does not
// bring back an earlier hash. The journal has to stay out of the hash because its entries store
// the draft's own output hash; the draft version does not count either.
TEST(AgentDraftHash, RevisionIsHashedJournalIsNot) {
  const scope::TaskScope s = edit_scope(abc_document());
  DocumentAgentDraft draft = fresh_draft(s);
  const std::string at1 = draft_content_hash(draft.document_id, draft.base_revision, 1, draft.blocks);
  const std::string at2 = draft_content_hash(draft.document_id, draft.base_revision, 2, draft.blocks);
  EXPECT_NE(at1, at2);
  const std::string before = draft.content_hash();
  draft.draft_version = 9;
  draft.journal.resize(1);
  EXPECT_EQ(draft.content_hash(), before);
  EXPECT_EQ(before.size(), 64u);
}

// One patch against a draft the row prepares; the draft must stay byte for
// byte as it was whenever the patch fails.
struct ApplyRow {
  std::string name;
  // Builds the scope from the row's own document, so that the frozen hashes match the Blocks of
  // the draft.
  std::function<scope::TaskScope(const model::Document&)> scope;
  // Patches applied first (each must succeed), then the tested call.
  std::function<void(DocumentAgentDraft&, const scope::TaskScope&)> prepare;
  // Answers the tool call id, the argument hash and the patch. It runs on the prepared draft, so
  // revision and hashes are current unless the row spoils them on purpose.
  std::function<std::tuple<std::string, std::string, DocumentAgentDraftPatch>(const DocumentAgentDraft&)>
      call;
  std::string code;
  // Applies both to building the draft and to the tested call, so the fresh draft has to fit it.
  // Patches in the preparation run under kDraftLimit instead.
  std::uint64_t limit = kDraftLimit;
};

// Makes a call that is valid except for what the row passes in: patch_of stamps the current
// revision, the default hash is 64 hex digits, and "new-call" never meets the "call-N" ids that
// apply_ok journals. The lambda captures by value because it runs after this function has
// returned.
auto call_with(std::function<std::vector<DocumentAgentDraftOperation>(const DocumentAgentDraft&)> ops,
               std::string id = "new-call", std::string hash = std::string(64, 'f')) {
  return [=](const DocumentAgentDraft& draft) { return std::tuple{id, hash, patch_of(draft, ops(draft))}; };
}

auto no_preparation() {
  return [](DocumentAgentDraft&, const scope::TaskScope&) {};
}

// A refused patch must have no partial effect, whichever check stops it and however many of its
// operations were good.
TEST(AgentDraftApply, EveryRefusalLeavesTheDraftUnchanged) {
  const auto edit = [](const model::Document& d) { return edit_scope(d); };
  const auto replace_a = [](const DocumentAgentDraft& draft) {
    return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "A", "new alpha")};
  };
  // In the two conflict rows the preparation is journaled as "call-0", since apply_ok names a call
  // after the revision it starts from, with a hash of 64 times 'a'. The tested call reuses that id
  // with 'b' or 'A'. The second shows that hashes are compared by character, not by hex value.
  const std::vector<ApplyRow> rows = {
      {"stale revision", edit, no_preparation(),
       [&](const DocumentAgentDraft& draft) {
         auto patch = patch_of(draft, replace_a(draft));
         // The fresh draft is at revision 0, so 1 lies ahead of it. The revision has to match
         // exactly; a higher one is refused just like a lower one.
         patch.draft_revision = 1;
         return std::tuple{std::string("new-call"), std::string(64, 'f'), patch};
       },
       "STALE_DRAFT_REVISION"},
      {"revision one behind", edit,
       [](auto& draft, const auto& s) { apply_ok(draft, s, {replace_op(draft, "A", "one")}); },
       [&](const DocumentAgentDraft& draft) {
         auto patch = patch_of(draft, {replace_op(draft, "C", "two")});
         // The preparation raised the draft to revision 1. C was not touched and its hash is still
         // current, so only the revision can cause the refusal.
         patch.draft_revision = 0;
         return std::tuple{std::string("new-call"), std::string(64, 'f'), patch};
       },
       "STALE_DRAFT_REVISION"},
      {"expected hash one character off", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         auto op = replace_op(draft, "A", "x");
         // Swaps the last digit for one that surely differs: '0' becomes '1', anything else
         // becomes '0'. The hash stays 64 hex digits long, so it is stale rather than malformed.
         // The anchor row does the same to the first digit.
         op.expected_hash.back() = op.expected_hash.back() == '0' ? '1' : '0';
         return std::vector<DocumentAgentDraftOperation>{op};
       }),
       "STALE_DRAFT_HASH"},
      {"anchor hash one character off", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         auto op = insert_op(draft, "A", "x");
         op.expected_after_hash.front() = op.expected_after_hash.front() == '0' ? '1' : '0';
         return std::vector<DocumentAgentDraftOperation>{op};
       }),
       "STALE_DRAFT_HASH"},
      {"no operation", edit, no_preparation(),
       call_with([](const DocumentAgentDraft&) { return std::vector<DocumentAgentDraftOperation>{}; }),
       "DRAFT_OPERATION_LIMIT_EXCEEDED"},
      {"17 operations", edit, no_preparation(), call_with([](const DocumentAgentDraft& draft) {
         // The copies also name A more than once, which alone gives INVALID_DRAFT_PATCH. The
         // expected code shows that the count of operations is judged first.
         return std::vector<DocumentAgentDraftOperation>(17, replace_op(draft, "A", "x"));
       }),
       "DRAFT_OPERATION_LIMIT_EXCEEDED"},
      {"two insertions", edit, no_preparation(), call_with([](const DocumentAgentDraft& draft) {
         // Each insertion would be valid alone, on a writable anchor with a current hash; a patch
         // may hold only one.
         return std::vector<DocumentAgentDraftOperation>{insert_op(draft, "A", "x"),
                                                         insert_op(draft, "C", "y")};
       }),
       "DRAFT_OPERATION_LIMIT_EXCEEDED"},
      {"a seventeenth patch", edit,
       [](auto& draft, const auto& s) {
         // Sixteen patches, "v0" to "v15", fill the journal. Each text differs from the one
         // before, otherwise the patch would be refused for changing nothing.
         for (int i = 0; i < 16; ++i) apply_ok(draft, s, {replace_op(draft, "A", "v" + std::to_string(i))});
       },
       call_with([](const DocumentAgentDraft& draft) {
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "C", "x")};
       }),
       "DRAFT_OPERATION_LIMIT_EXCEEDED"},
      {"replacement with the same hash", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         // "alpha" is the text A already has, so the new content hash equals the current one.
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "A", "alpha")};
       }),
       "NO_DRAFT_CHANGES"},
      {"the same Block replaced twice", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         // Both operations carry A's current hash, so neither is stale by itself; naming one Block
         // twice in a patch is what is refused.
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "A", "x"),
                                                         replace_op(draft, "A", "y")};
       }),
       "INVALID_DRAFT_PATCH"},
      {"second operation stale", edit, no_preparation(), call_with([](const DocumentAgentDraft& draft) {
         // The first operation is valid, so this row fails if operations are written to the draft
         // before all of them are checked.
         auto second = replace_op(draft, "C", "y");
         second.expected_hash = std::string(64, '0');
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "A", "x"), second};
       }),
       "STALE_DRAFT_HASH"},
      {"second operation invalid content", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         auto second = replace_op(draft, "C", "y");
         // One byte over the limit for a Block's content. The insertion ahead of it is valid and
         // must not remain in the draft.
         second.content.content = std::string(model::kMaxBlockContentBytes + 1, 'y');
         return std::vector<DocumentAgentDraftOperation>{insert_op(draft, "A", "x"), second};
       }),
       "INVALID_DRAFT_PATCH"},
      {"tool call id of 161 bytes", edit, no_preparation(), call_with(replace_a, std::string(161, 'i')),
       "INVALID_DRAFT_PATCH"},
      {"tool call id with leading whitespace", edit, no_preparation(), call_with(replace_a, " call"),
       "INVALID_DRAFT_PATCH"},
      {"tool call id with NUL", edit, no_preparation(), call_with(replace_a, std::string("ca\0ll", 5)),
       "INVALID_DRAFT_PATCH"},
      {"argument hash of 63 digits", edit, no_preparation(),
       call_with(replace_a, "call", std::string(63, 'a')), "INVALID_DRAFT_PATCH"},
      {"argument hash not hex", edit, no_preparation(),
       call_with(replace_a, "call", std::string(63, 'a') + "g"), "INVALID_DRAFT_PATCH"},
      {"journaled id with another hash", edit,
       [](auto& draft, const auto& s) { apply_ok(draft, s, {replace_op(draft, "A", "one")}, 'a'); },
       call_with(replace_a, "call-0", std::string(64, 'b')), "TOOL_IDEMPOTENCY_CONFLICT"},
      {"journaled id, hash differing in case", edit,
       [](auto& draft, const auto& s) { apply_ok(draft, s, {replace_op(draft, "A", "one")}, 'a'); },
       call_with(replace_a, "call-0", std::string(64, 'A')), "TOOL_IDEMPOTENCY_CONFLICT"},
      {"readable Block that is not writable", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "B", "x")};
       }),
       "OBJECT_NOT_IN_SCOPE"},
      {"unknown Block", edit, no_preparation(), call_with([](const DocumentAgentDraft&) {
         // Built by hand because replace_op looks the Block up in the draft and would stop the
         // test for an id that is not there. The hash is well formed, so the unknown id decides.
         return std::vector<DocumentAgentDraftOperation>{
             DraftReplaceBlock{"Z", std::string(64, 'a'), paragraph("x")}};
       }),
       "OBJECT_NOT_IN_SCOPE"},
      {"insertion not allowed",
       [](const model::Document& d) {
         // A and C stay writable as in the default scope, so only the insertion flag differs.
         return edit_scope(d, {"A", "C"}, false);
       },
       no_preparation(), call_with([](const DocumentAgentDraft& draft) {
         return std::vector<DocumentAgentDraftOperation>{insert_op(draft, "A", "x")};
       }),
       "OBJECT_NOT_IN_SCOPE"},
      {"replacement in insertAfterAnchor mode", anchor_scope, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         // B is the anchor of this scope: it can be read and inserted after, but its own content
         // may not be replaced.
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "B", "x")};
       }),
       "OBJECT_NOT_IN_SCOPE"},
      {"anchor named again after an insertion", anchor_scope,
       [](auto& draft, const auto& s) { apply_ok(draft, s, {insert_op(draft, "B", "first")}); },
       call_with([](const DocumentAgentDraft& draft) {
         // Once something was inserted after B, the next insertion has to follow the inserted
         // Block. Taking B again would put the later text before the earlier one.
         return std::vector<DocumentAgentDraftOperation>{insert_op(draft, "B", "second")};
       }),
       "OBJECT_NOT_IN_SCOPE"},
      {"read-only scope, replacement", read_only_scope, no_preparation(), call_with(replace_a),
       "OBJECT_NOT_IN_SCOPE"},
      {"read-only scope, insertion", read_only_scope, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         return std::vector<DocumentAgentDraftOperation>{insert_op(draft, "C", "x")};
       }),
       "OBJECT_NOT_IN_SCOPE"},
      {"patch outgrows the byte limit", edit, no_preparation(),
       call_with([](const DocumentAgentDraft& draft) {
         // The fresh draft fits 4000 bytes, or the row would already fail when building it.
         // Replacing the five bytes of "alpha" with 3000 takes it over the limit.
         return std::vector<DocumentAgentDraftOperation>{replace_op(draft, "A", std::string(3000, 'x'))};
       }),
       "DRAFT_TOO_LARGE", 4000},
  };
  for (const ApplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    const model::Document d = abc_document();
    const scope::TaskScope s = row.scope(d);
    DocumentAgentDraft draft = MUST(DocumentAgentDraft::from_frozen_document(s, d, row.limit, kDraftClock));
    row.prepare(draft, s);
    // Taken after the preparation, so a difference can only come from the tested call.
    const std::string before = draft_json(draft);
    const auto [id, hash, patch] = row.call(draft);
    EXPECT_EQ(draft_outcome_code(draft.apply_patch(s, id, hash, patch, row.limit, kDraftClock)), row.code);
    EXPECT_EQ(draft_json(draft), before);
  }
}

// The journal entry links the state before the patch to the state after it, by revision and by
// hash. The replaced Block's version rises as well, and the result still passes full validation.
TEST(AgentDraftApply, OnePatchRaisesTheRevisionByOne) {
  const scope::TaskScope s = edit_scope(abc_document());
  DocumentAgentDraft draft = fresh_draft(s);
  // Read before the patch, because apply_patch changes the draft in place and the old hash cannot
  // be computed afterwards.
  const std::string input_hash = draft.content_hash();
  const auto outcome = apply_ok(draft, s, {replace_op(draft, "A", "new alpha")});
  EXPECT_EQ(outcome.revision, 1u);
  EXPECT_FALSE(outcome.replayed);
  EXPECT_EQ(outcome.draft_hash, draft.content_hash());
  ASSERT_EQ(draft.journal.size(), 1u);
  const auto& entry = draft.journal[0];
  EXPECT_EQ(entry.input_revision, 0u);
  EXPECT_EQ(entry.output_revision, 1u);
  EXPECT_EQ(entry.input_hash, input_hash);
  EXPECT_EQ(entry.output_hash, outcome.draft_hash);
  EXPECT_EQ(draft_block(draft, "A").version, 2);
  EXPECT_TRUE(draft.validate(s, kDraftLimit, kDraftClock).has_value());
}

// A repeated call is recognised by its id and argument hash and answered from the journal, so a
// tool call sent twice does not insert its Block twice.
TEST(AgentDraftApply, ReplayAfterLaterPatchesReturnsTheFirstOutcome) {
  const scope::TaskScope s = edit_scope(abc_document());
  DocumentAgentDraft draft = fresh_draft(s);
  const auto first = MUST(draft.apply_patch(
      s, "first", arg_hash('1'), patch_of(draft, {insert_op(draft, "A", "new")}), kDraftLimit, kDraftClock));
  apply_ok(draft, s, {replace_op(draft, "C", "c2")});
  apply_ok(draft, s, {replace_op(draft, "A", "a2")});
  const std::string before = draft_json(draft);
  // The patch is not looked at: an empty one at a stale revision.
  const auto again = MUST(
      draft.apply_patch(s, "first", arg_hash('1'), DocumentAgentDraftPatch{0, {}}, kDraftLimit, kDraftClock));
  EXPECT_EQ(again.draft_hash, first.draft_hash);
  EXPECT_EQ(again.created_block_ids, first.created_block_ids);
  // The draft is at revision 3 by now, but the answer is that of the first call: its revision,
  // hash and created ids.
  EXPECT_EQ(again.revision, 1u);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(draft_json(draft), before);
  // The same id with other arguments is a different request, so it is refused instead of being
  // answered with the earlier outcome.
  EXPECT_EQ(draft_outcome_code(draft.apply_patch(s, "first", arg_hash('2'), DocumentAgentDraftPatch{0, {}},
                                                 kDraftLimit, kDraftClock)),
            "TOOL_IDEMPOTENCY_CONFLICT");
}

// Upper-case digits are accepted but not converted. The replay compares the stored characters, so
// the caller has to repeat the hash in the same case.
TEST(AgentDraftApply, UpperCaseArgumentHashIsStoredAsReceived) {
  const scope::TaskScope s = edit_scope(abc_document());
  DocumentAgentDraft draft = fresh_draft(s);
  const std::string upper = std::string(63, 'A') + "F";
  ASSERT_TRUE(draft.apply_patch(s, "up", upper, patch_of(draft, {replace_op(draft, "A", "x")}), kDraftLimit,
                                kDraftClock));
  EXPECT_EQ(draft.journal[0].argument_hash, upper);
  EXPECT_TRUE(draft.apply_patch(s, "up", upper, {}, kDraftLimit, kDraftClock)->replayed);
}

// The limit is inclusive and measured on the serialized draft: a draft of n bytes passes at n and
// fails at n - 1. A limit of 0 does not mean unlimited.
TEST(AgentDraftValidate, ByteLimitAtTheDraftsExactSize) {
  const scope::TaskScope s = edit_scope(abc_document());
  DocumentAgentDraft draft = fresh_draft(s);
  apply_ok(draft, s, {insert_op(draft, "A", "inserted")});
  const std::uint64_t size = draft_json(draft).size();
  EXPECT_EQ(draft_outcome_code(draft.validate(s, size, kDraftClock)), "ok");
  EXPECT_EQ(draft_outcome_code(draft.validate(s, size - 1, kDraftClock)), "DRAFT_TOO_LARGE");
  EXPECT_EQ(draft_outcome_code(draft.validate(s, 0, kDraftClock)), "DRAFT_TOO_LARGE");
}

// The second patch is a real change against the draft, so it is journaled and A's version goes
// from 1 over 2 to 3. The proposal compares with the document's original content, where "alpha" is
// no change at all.
TEST(AgentDraftProposal, ReplaceAndRevertGivesNoOperation) {
  const model::Document d = abc_document();
  const scope::TaskScope s = edit_scope(d);
  DocumentAgentDraft draft = fresh_draft(s, d);
  apply_ok(draft, s, {replace_op(draft, "A", "changed")});
  apply_ok(draft, s, {replace_op(draft, "A", "alpha")});
  EXPECT_EQ(draft.journal.size(), 2u);
  EXPECT_EQ(draft_block(draft, "A").version, 3);
  EXPECT_EQ(MUST(draft.proposal_operations(s, kDraftClock)), patch::PatchOperations{});
}

TEST(AgentDraftProposal, InsertionsAreAnchoredOnTheBlockBefore) {
  const model::Document d = abc_document();
  const scope::TaskScope s = edit_scope(d);
  DocumentAgentDraft draft = fresh_draft(s, d);
  apply_ok(draft, s, {replace_op(draft, "A", "new alpha")});
  // A patch holds one insertion, so the run is built by several. The second is anchored on the id
  // that the first one created.
  const std::string first = apply_ok(draft, s, {insert_op(draft, "A", "one")}).created_block_ids.at(0);
  const std::string second = apply_ok(draft, s, {insert_op(draft, first, "two")}).created_block_ids.at(0);
  const auto ops = MUST(draft.proposal_operations(s, kDraftClock));
  ASSERT_EQ(ops.size(), 3u);
  const auto& replace = std::get<patch::ReplaceBlock>(ops[0]);
  EXPECT_EQ(replace.block_id, "A");
  // A replacement expects the hash A has in the document, since that is the content it will find
  // there.
  EXPECT_EQ(replace.expected_hash, d.blocks[0].content_hash);
  const auto& one = std::get<patch::InsertBlock>(ops[1]);
  EXPECT_EQ(one.block.id, first);
  EXPECT_EQ(one.after_block_id, "A");
  // The anchor hash is that of A as already replaced, not the document's, because the replacement
  // comes earlier in the list. With the old hash the insertion would not match its anchor once
  // ops[0] is applied.
  EXPECT_EQ(one.expected_after_hash, draft_block(draft, "A").content_hash);
  const auto& two = std::get<patch::InsertBlock>(ops[2]);
  EXPECT_EQ(two.block.id, second);
  EXPECT_EQ(two.after_block_id, first);
  EXPECT_EQ(two.expected_after_hash, draft_block(draft, first).content_hash);
  // Same draft, same operations.
  EXPECT_EQ(MUST(draft.proposal_operations(s, kDraftClock)), ops);
}

// The document has never seen the inserted Block, so a later replacement is folded into the
// insertion instead of following it as an operation of its own. The version still counts both
// steps.
TEST(AgentDraftProposal, InsertedBlockReplacedLaterCarriesVersionTwo) {
  const scope::TaskScope s = edit_scope(abc_document());
  DocumentAgentDraft draft = fresh_draft(s);
  const std::string id = apply_ok(draft, s, {insert_op(draft, "C", "draft")}).created_block_ids.at(0);
  apply_ok(draft, s, {replace_op(draft, id, "final")});
  const auto ops = MUST(draft.proposal_operations(s, kDraftClock));
  ASSERT_EQ(ops.size(), 1u);
  const auto& insert = std::get<patch::InsertBlock>(ops[0]);
  EXPECT_EQ(insert.block.version, 2);
  EXPECT_EQ(insert.block.content, "final");
  EXPECT_EQ(insert.after_block_id, "C");
}

// Each insertion follows the one before it, so the run reads in the order it was written and stays
// between B and C. In the proposal only the first names B as its anchor.
TEST(AgentDraftProposal, InsertAfterAnchorFormsOneRunAfterTheAnchor) {
  const model::Document d = abc_document();
  const scope::TaskScope s = anchor_scope(d);
  DocumentAgentDraft draft = fresh_draft(s, d);
  const std::string first = apply_ok(draft, s, {insert_op(draft, "B", "one")}).created_block_ids.at(0);
  const std::string second = apply_ok(draft, s, {insert_op(draft, first, "two")}).created_block_ids.at(0);
  std::vector<std::string> order;
  for (const auto& b : draft.blocks) order.push_back(b.block.id);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", first, second, "C"}));
  const auto ops = MUST(draft.proposal_operations(s, kDraftClock));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(std::get<patch::InsertBlock>(ops[0]).after_block_id, "B");
  EXPECT_EQ(std::get<patch::InsertBlock>(ops[1]).after_block_id, first);
}

// A scope without write permission still gives a full draft to read from.
TEST(AgentDraftProposal, ReadOnlyDraftProposesNothing) {
  const model::Document d = abc_document();
  const scope::TaskScope s = read_only_scope(d);
  const DocumentAgentDraft draft = fresh_draft(s, d);
  EXPECT_EQ(draft.blocks.size(), 3u);
  EXPECT_EQ(MUST(draft.proposal_operations(s, kDraftClock)), patch::PatchOperations{});
}

TEST(AgentDraftProposal, ManyChangesExceedTheProposalLimit) {
  // 20 writable Blocks, each replaced, and 16 insertions: 36 operations.
  model::Document d = abc_document();
  d.blocks.clear();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("b" + std::to_string(i));
    d.blocks.push_back(draft_test_block(ids.back(), "text " + std::to_string(i)));
  }
  // Frozen only after the Blocks were exchanged, so the scope covers b0 to b19 and not the
  // fixture's A, B and C.
  scope::TaskScope s = MUST(scope::TaskScope::for_document_blocks("t", "edit", d, ids, kDraftFreezeClock));
  s.write_scope.allow_insert_adjacent = true;
  s.document_write_mode = scope::DocumentWriteMode::EditBlocks;
  DocumentAgentDraft draft = fresh_draft(s, d);
  std::vector<DocumentAgentDraftOperation> replace_all;
  // Sixteen is the most operations one patch may hold, so the 20 replacements are split into 16
  // here and 4 in the next patch.
  for (int i = 0; i < 16; ++i) replace_all.push_back(replace_op(draft, ids[i], "new " + std::to_string(i)));
  apply_ok(draft, s, replace_all);
  std::vector<DocumentAgentDraftOperation> more;
  for (int i = 16; i < 20; ++i) more.push_back(replace_op(draft, ids[i], "new " + std::to_string(i)));
  // The one insertion this patch may hold; with the four replacements it makes five operations.
  more.push_back(insert_op(draft, ids[0], "i0"));
  apply_ok(draft, s, more);
  // Eleven more insertions, one per patch, each after a different Block. With the one after b0
  // that makes 12.
  for (int k = 1; k < 12; ++k) apply_ok(draft, s, {insert_op(draft, ids[k], "i" + std::to_string(k))});
  // 20 replacements and 12 insertions give 32 operations, which is still accepted.
  EXPECT_EQ(MUST(draft.proposal_operations(s, kDraftClock)).size(), 32u);
  const std::string before = draft_json(draft);
  // This insertion would be the 33rd operation of the proposal. Only 13 patches are journaled (1 +
  // 1 + 11), below the limit of 16, so the refusal comes from the size of the proposal and is
  // raised when patching, not later when proposing.
  EXPECT_EQ(draft_outcome_code(draft.apply_patch(s, "over", arg_hash('c'),
                                                 patch_of(draft, {insert_op(draft, ids[12], "i12")}),
                                                 kDraftLimit, kDraftClock)),
            "DRAFT_OPERATION_LIMIT_EXCEEDED");
  EXPECT_EQ(draft_json(draft), before);
}

}  // namespace
}  // namespace orvo::core::agent_draft
