/*
 * Holds a draft to its own journal and to the scope it is validated under, and pins the JSON it is
 * stored as. The tests share one draft of three patches over a document with Blocks A, B and C, so
 * the indexes below are fixed: journal[1] is the insertion and blocks[3] the Block it added. The
 * validation table damages a draft or its scope and compares an error code, while the reader table
 * edits the written JSON and asks whether it still parses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "core/agent_draft/agent_draft.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "tests/core/agent_draft/agent_draft_fixtures.h"

namespace orvo::core::agent_draft {
namespace {

using namespace testing;

std::string draft_validation_code(const DocumentAgentDraft& draft, const scope::TaskScope& s) {
  const auto result = draft.validate(s, kDraftLimit, kDraftClock);
  return result ? std::string("ok") : std::string(draft_error_code(result.error()));
}

// A draft with a replacement of A, an insertion after C and a replacement of
// C: every kind of entry and inverse operation.
DocumentAgentDraft journaled_draft(const scope::TaskScope& s) {
  // Operations are built from the draft as the previous patch left it. Three separate patches give
  // three journal entries and revision 3, numbers the tests below rely on.
  DocumentAgentDraft draft = fresh_draft(s);
  apply_ok(draft, s, {replace_op(draft, "A", "new alpha")});
  apply_ok(draft, s, {insert_op(draft, "C", "inserted")});
  apply_ok(draft, s, {replace_op(draft, "C", "new gamma")});
  return draft;
}

// The untouched row is the control: it shows that the other rows fail because of their tampering.
// Withdrawing write permission gives OBJECT_NOT_IN_SCOPE, while damage to the draft, or a scope in
// replaceSelection mode, gives INVALID_DRAFT_PATCH.
TEST(AgentDraftValidate, TamperedDraftsAreRefused) {
  struct Row {
    std::string name;
    std::function<void(DocumentAgentDraft&, scope::TaskScope&)> tamper;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"untouched", [](auto&, auto&) {}, "ok"},
      {"altered outputHash", [](auto& d, auto&) { d.journal[1].output_hash = std::string(64, '0'); },
       "INVALID_DRAFT_PATCH"},
      {"outputHash in upper case",
       [](auto& d, auto&) {
         // Upper case leaves the hexadecimal value as it was, so the refusal shows that the hash
         // must match as text.
         for (char& c : d.journal[2].output_hash) c = static_cast<char>(std::toupper(c));
       },
       "INVALID_DRAFT_PATCH"},
      {"altered inverse operation",
       [](auto& d, auto&) {
         // Entry 0 replaced A, so its inverse is a ReplaceBlock; std::get would throw on another
         // alternative. The change touches what undoing would put back and nothing in the Blocks
         // themselves.
         std::get<patch::ReplaceBlock>(d.journal[0].inverse_operations[0]).replacement.content = "other";
       },
       "INVALID_DRAFT_PATCH"},
      {"two existing Blocks swapped", [](auto& d, auto&) { std::swap(d.blocks[0], d.blocks[1]); },
       "INVALID_DRAFT_PATCH"},
      {"two existing Blocks swapped with their orders",
       [](auto& d, auto&) {
         // The first swap moves whole Blocks, the second returns the origins to their old places.
         // Position 0 then pairs A's origin with B's content: the origins still run in order, but
         // their pairing with the content is wrong.
         std::swap(d.blocks[0], d.blocks[1]);
         std::swap(d.blocks[0].origin, d.blocks[1].origin);
       },
       "INVALID_DRAFT_PATCH"},
      {"writable Block removed", [](auto& d, auto&) { d.blocks.erase(d.blocks.begin()); },
       "INVALID_DRAFT_PATCH"},
      {"base_hash changed",
       [](auto& d, auto&) { std::get<ExistingOrigin>(d.blocks[1].origin).base_hash = std::string(64, 'e'); },
       "INVALID_DRAFT_PATCH"},
      {"revision differs from the journal", [](auto& d, auto&) { d.revision = 2; }, "INVALID_DRAFT_PATCH"},
      {"draftVersion 2", [](auto& d, auto&) { d.draft_version = 2; }, "INVALID_DRAFT_PATCH"},
      {"17 journal entries",
       [](auto& d, auto&) {
         while (d.journal.size() < 17) d.journal.push_back(d.journal.back());
         // Fourteen copies join the three real entries; the revision follows the count so that it
         // doesn't differ from the journal, a case with its own row.
         d.revision = 17;
       },
       "INVALID_DRAFT_PATCH"},
      {"repeated tool call id", [](auto& d, auto&) { d.journal[1].tool_call_id = d.journal[0].tool_call_id; },
       "INVALID_DRAFT_PATCH"},
      {"createdBlockIds dropped", [](auto& d, auto&) { d.journal[1].created_block_ids.clear(); },
       "INVALID_DRAFT_PATCH"},
      {"Block content changed without a journal entry",
       [](auto& d, auto&) { d.blocks[1].block = draft_test_block("B", "sneaky"); }, "INVALID_DRAFT_PATCH"},
      {"another document", [](auto& d, auto&) { d.document_id = "d2"; }, "INVALID_DRAFT_PATCH"},
      {"another base revision", [](auto& d, auto&) { d.base_revision = 6; }, "INVALID_DRAFT_PATCH"},
      {"insertion no longer allowed by the scope",
       [](auto&, auto& s) { s.write_scope.allow_insert_adjacent = false; }, "OBJECT_NOT_IN_SCOPE"},
      {"replaced Block no longer writable", [](auto&, auto& s) { s.write_scope.block_ids = {"C"}; },
       "OBJECT_NOT_IN_SCOPE"},
      {"scope of a replaceSelection task",
       [](auto&, auto& s) { s.document_write_mode = scope::DocumentWriteMode::ReplaceSelection; },
       "INVALID_DRAFT_PATCH"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scope::TaskScope s = edit_scope(abc_document());
    DocumentAgentDraft draft = journaled_draft(s);
    row.tamper(draft, s);
    // Copied after the tampering, so the last comparison shows that validation leaves the draft as
    // it found it, whether it passes or refuses.
    const DocumentAgentDraft before = draft;
    EXPECT_EQ(draft_validation_code(draft, s), row.code);
    EXPECT_EQ(draft, before);
  }
}

TEST(AgentDraftValidate, ReadOnlyDraftMustHaveNoJournal) {
  const scope::TaskScope edit = edit_scope(abc_document());
  // Journaled under an edit scope and then validated under a read-only one for the same document,
  // so the conflict lies between the scope's kind and the three entries.
  const DocumentAgentDraft draft = journaled_draft(edit);
  EXPECT_EQ(draft_validation_code(draft, read_only_scope(abc_document())), "INVALID_DRAFT_PATCH");
}

TEST(AgentDraftJson, RoundTripAndWrittenForm) {
  const scope::TaskScope s = edit_scope(abc_document());
  const DocumentAgentDraft draft = journaled_draft(s);
  const std::string text = draft_json(draft);
  EXPECT_EQ(MUST(parse_draft(text)), draft);
  EXPECT_TRUE(
      text.starts_with("{\"draftVersion\":1,\"documentId\":\"d\",\"baseRevision\":7,\"revision\":3,"));
  EXPECT_NE(text.find("\"origin\":{\"kind\":\"existing\",\"base_hash\":\""), std::string::npos);
  EXPECT_NE(text.find("\"origin\":{\"kind\":\"inserted\"}"), std::string::npos);
  // Only the insertion's entry carries createdBlockIds.
  const nlohmann::json value = draft_value(draft);
  EXPECT_FALSE(value["journal"][0].contains("createdBlockIds"));
  EXPECT_TRUE(value["journal"][1].contains("createdBlockIds"));
  // The value form holds the same members with sorted keys.
  EXPECT_EQ(json::to_json_text(value).substr(0, 25), "{\"baseRevision\":7,\"blocks");
  // Sorted keys parse to an equal draft too, so the reader doesn't depend on member order.
  EXPECT_EQ(MUST(parse_draft(json::to_json_text(value))), draft);
}

TEST(AgentDraftJson, ReaderRules) {
  const scope::TaskScope s = edit_scope(abc_document());
  const nlohmann::json base = draft_value(journaled_draft(s));
  struct Row {
    std::string name;
    std::function<std::string(nlohmann::json)> text;
    bool reads;
  };
  const auto text_of = [](const nlohmann::json& v) { return json::to_json_text(v); };
  // Inserts raw text before the first match of needle. A repeated key has to be made this way,
  // because nlohmann::json holds one value per key. The inner lambda keeps the two views by copy,
  // so they must refer to text that outlives it, as the string literals below do.
  const auto spliced = [&](std::string_view needle, std::string_view insert) {
    return [=](const nlohmann::json& v) {
      std::string t = text_of(v);
      const auto at = t.find(needle);
      // Without this stop, a needle that no longer occurs would leave the row testing text other
      // than it names.
      if (at == std::string::npos) broken_invariant("needle not found");
      t.insert(at, insert);
      return t;
    };
  };
  // The comma operator edits the copy and then hands it on: (v["extra"] = 1, v) yields v with the
  // key added. Unknown keys are accepted, but a repeated key is refused, even an unknown one. A
  // missing createdBlockIds reads, where null does not.
  const std::vector<Row> rows = {
      {"as written", text_of, true},
      {"extra key at the top", [&](auto v) { return text_of((v["extra"] = 1, v)); }, true},
      {"extra key in an entry", [&](auto v) { return text_of((v["journal"][0]["x"] = {1}, v)); }, true},
      {"no journal", [&](auto v) { return text_of((v.erase("journal"), v)); }, false},
      {"no blocks", [&](auto v) { return text_of((v.erase("blocks"), v)); }, false},
      {"createdBlockIds absent",
       [&](auto v) { return text_of((v["journal"][1].erase("createdBlockIds"), v)); }, true},
      {"createdBlockIds null",
       [&](auto v) { return text_of((v["journal"][1]["createdBlockIds"] = nullptr, v)); }, false},
      {"inserted origin with only its kind", text_of, true},
      {"inserted origin with further keys",
       [&](auto v) { return text_of((v["blocks"][3]["origin"]["base_hash"] = 5, v)); }, true},
      {"existing origin without authorized_order",
       [&](auto v) { return text_of((v["blocks"][0]["origin"].erase("authorized_order"), v)); }, false},
      {"origin without kind", [&](auto v) { return text_of((v["blocks"][0]["origin"].erase("kind"), v)); },
       false},
      {"unknown origin kind",
       [&](auto v) { return text_of((v["blocks"][0]["origin"]["kind"] = "moved", v)); }, false},
      {"documentId not a string", [&](auto v) { return text_of((v["documentId"] = 5, v)); }, false},
      {"negative revision", [&](auto v) { return text_of((v["revision"] = -1, v)); }, false},
      {"repeated top key", spliced("\"baseRevision\"", "\"revision\":3,"), false},
      {"repeated unknown key", spliced("\"baseRevision\"", "\"x\":1,\"x\":2,"), false},
      {"repeated origin key", spliced("\"kind\":\"inserted\"", "\"kind\":\"inserted\","), false},
      {"array form", [](const nlohmann::json&) { return std::string("[1,\"d\",7,0,[],[]]"); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = parse_draft(row.text(base));
    EXPECT_EQ(read.has_value(), row.reads) << (read ? "" : read.error().message);
  }
  // Absent createdBlockIds reads as empty and is written back without the key.
  nlohmann::json without = base;
  without["journal"][0].erase("createdBlockIds");
  const DocumentAgentDraft read = MUST(parse_draft(text_of(without)));
  EXPECT_TRUE(read.journal[0].created_block_ids.empty());
  // Equal first and last positions mean a single occurrence: the insertion's entry keeps its key
  // and entry 0 gains none.
  EXPECT_EQ(draft_json(read).find("createdBlockIds"), draft_json(read).rfind("createdBlockIds"));
}

}  // namespace
}  // namespace orvo::core::agent_draft
