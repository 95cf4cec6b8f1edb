/*
 * Pins the JSON form of a task scope in both directions, along with the hash of the scope. Two
 * fixtures feed the tests: one leaves the optional parts out, the other fills them in. Writing
 * tests compare whole texts byte for byte, while reading tests mainly edit the pinned text in one
 * place, so each input differs from an accepted one at a known point. The last tests check that
 * small differences change equality and hash, and that a failed write leaves its output as it was.
 */
#include "core/scope/scope_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/scope/scope_hash.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::scope {
namespace {

using source::SourceParseStatus;

// The read-only document scope whose text and hash are pinned below.
TaskScope golden() {
  TaskScope s;
  s.task_id = "t1";
  // The line feed, the quotes and the control character 0x1f each need an escape in JSON, while
  // the two Chinese characters are written as plain UTF-8.
  s.instruction = "总结\n\"x\"\x1f";
  s.level = ScopeLevel::Document;
  s.read_scope.note_ids = {"d1"};
  s.read_scope.block_ids = {"b1"};
  s.read_scope.frozen_documents = {{"d1", 3}};
  s.read_scope.frozen_blocks = {{"b1", 1, std::string(63, '0') + "a"}};
  s.read_scope.mode = ReadMode::FullCoverage;
  s.read_scope.frozen_at = Timestamp::from_unix(1735787045, 120'000'000);  // 2025-01-02T03:04:05.120Z
  return s;
}

// Empty lists such as sourceFileIds are still written, but frozenSourceFiles, allowLargeDelete,
// insertAfterBlockId and the three optional members at the end of the scope are left out. The
// reader cases search this text, so a change here can also break their replacements.
constexpr std::string_view kGoldenText =
    R"({"taskId":"t1","instruction":"总结\n\"x\"\u001f","level":"document","discoveryScope":{"collectionIds":[]},)"
    R"("readScope":{"noteIds":["d1"],"blockIds":["b1"],"sourceFileIds":[],"frozenDocuments":[{"documentId":"d1","revision":3}],)"
    R"("frozenBlocks":[{"blockId":"b1","version":1,"contentHash":"000000000000000000000000000000000000000000000000000000000000000a"}],)"
    R"("mode":"full-coverage","frozenAt":"2025-01-02T03:04:05.120Z"},)"
    R"("writeScope":{"noteIds":[],"blockIds":[],"allowCreateDraft":false,"allowInsertAdjacent":false},)"
    R"("actionScope":{"allowRename":false,"allowMove":false,"allowArchive":false,"allowDelete":false}})";

// Every part present: a workspace-like discovery, ready and failed sources,
// a write mode, a selection and a seed.
TaskScope full() {
  TaskScope s = golden();
  s.level = ScopeLevel::Blocks;
  // The order is workspace ID, query, additional queries, then candidate, initial, pinned and
  // approved expansion notes. Both candidate lists hold d1, so a swap of those two shows only in
  // PartTextsAreExact, where they differ.
  s.discovery_scope = DiscoveryScope::for_workspace("w1", "q", {"q2"}, {"d1"}, {"d1"}, {"d9"}, {"d8"});
  s.read_scope.source_file_ids = {"s1", "s2"};
  s.read_scope.frozen_source_files = {
      {"s1", std::string(64, 'c'), 2, std::string(64, 'd'), SourceParseStatus::Ready},
      {"s2", std::string(64, 'e'), 0, std::nullopt, SourceParseStatus::Failed},
  };
  s.write_scope = {{"d1"}, {"b1"}, false, false, "b1"};
  s.action_scope.allow_large_delete = true;
  s.document_write_mode = DocumentWriteMode::EditBlocks;
  // The Block's source is 10 long with 2 to 5 selected. Strings as short as h and s pass because
  // writing and reading do not check that a hash is a digest.
  s.selection_snapshot = TaskSelectionSnapshot{"d1", 3, {{"b1", "h", "s", 10, 2, 5}}};
  s.conversation_seed = ConversationSeed{"t0", "m1", "ab"};
  return s;
}

// A failed write is reported and gives an empty string, so the caller can go on comparing. The
// ASSERT macros return without a value and cannot be used in a function that returns a string.
std::string text_of(const TaskScope& scope) {
  auto text = task_scope_text(scope);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

// Only the first match changes, so a pattern must hit the intended place: "noteIds":["d1"] finds
// the read scope because the write scope's list is empty. A pattern that is not found fails the
// test, as otherwise the untouched golden text would pass for the edited case.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text(kGoldenText);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ScopeJson, GoldenScopeIsWrittenAndHashedExactly) {
  const std::string text = text_of(golden());
  EXPECT_EQ(text, kGoldenText);
  // The size counts bytes, so each of the two Chinese characters adds three.
  EXPECT_EQ(text.size(), 607u);
  auto hash = scope_hash(golden());
  ASSERT_OK(hash);
  EXPECT_EQ(*hash, "c2893b56027130639f6141dff2fa2d07e12e60a2065824424aaeb999a7ed9cf7");
}

// The text holds maxResults 16 although full() never passes it, so the value comes from
// for_workspace. The failed source has no chunkSetHash key, but its chunk count of 0 is written.
TEST(ScopeJson, FullScopeWritesEveryPartInDeclaredOrder) {
  const std::string text = text_of(full());
  EXPECT_EQ(
      text,
      R"({"taskId":"t1","instruction":"总结\n\"x\"\u001f","level":"blocks",)"
      R"("discoveryScope":{"collectionIds":["w1"],"query":"q","maxResults":16,"additionalQueries":["q2"],"candidateNoteIds":["d1"],)"
      R"("initialCandidateNoteIds":["d1"],"pinnedNoteIds":["d9"],"approvedExpansionNoteIds":["d8"]},)"
      R"("readScope":{"noteIds":["d1"],"blockIds":["b1"],"sourceFileIds":["s1","s2"],"frozenDocuments":[{"documentId":"d1","revision":3}],)"
      R"("frozenBlocks":[{"blockId":"b1","version":1,"contentHash":"000000000000000000000000000000000000000000000000000000000000000a"}],)"
      R"("frozenSourceFiles":[{"sourceFileId":"s1","contentHash":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","chunkCount":2,)"
      R"("chunkSetHash":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","parseStatus":"ready"},)"
      R"({"sourceFileId":"s2","contentHash":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","chunkCount":0,"parseStatus":"failed"}],)"
      R"("mode":"full-coverage","frozenAt":"2025-01-02T03:04:05.120Z"},)"
      R"("writeScope":{"noteIds":["d1"],"blockIds":["b1"],"allowCreateDraft":false,"allowInsertAdjacent":false,"insertAfterBlockId":"b1"},)"
      R"("actionScope":{"allowRename":false,"allowMove":false,"allowArchive":false,"allowDelete":false,"allowLargeDelete":true},)"
      R"("documentWriteMode":"editBlocks",)"
      R"("selectionSnapshot":{"documentId":"d1","documentRevision":3,"blocks":[{"blockId":"b1","contentHash":"h","sourceHash":"s","sourceLength":10,"start":2,"end":5}]},)"
      R"("conversationSeed":{"taskId":"t0","messageId":"m1","contentHash":"ab"}})");
  auto back = parse_task_scope(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, full());
  EXPECT_EQ(text_of(*back), text);
}

TEST(ScopeJson, JsonValueFormReadsBackEqual) {
  for (const TaskScope& scope : {golden(), full()}) {
    auto value = task_scope_value(scope);
    ASSERT_OK(value);
    EXPECT_EQ((*value)["readScope"]["mode"], "full-coverage");
    // Fails only when the key is there without a seed. A key missing from full() is caught by the
    // equality check after reading back.
    EXPECT_FALSE(value->contains("conversationSeed") && !scope.conversation_seed);
    auto back = read_task_scope_value(*value);
    ASSERT_OK(back);
    EXPECT_EQ(*back, scope);
  }
}

TEST(ScopeJson, PartTextsAreExact) {
  const auto part = [](const auto& record) {
    std::string out;
    EXPECT_TRUE(write_compact(out, record).has_value());
    return out;
  };
  // The flags are rename, move, archive, delete and large delete, in that order. Only the last is
  // left out of the text when false.
  ActionScope action{true, false, true, false, false};
  ActionScope large = action;
  large.allow_large_delete = true;
  // An empty discovery has no query key, but for_workspace writes even an empty query. Its empty
  // lists are left out, whereas collectionIds stays even when empty. In the last case the slash
  // and the byte 0x7f go out unescaped; the expected text is an ordinary literal because a raw one
  // would not turn the escape into a byte.
  const std::pair<std::string, std::string_view> cases[] = {
      {part(DiscoveryScope{}), R"({"collectionIds":[]})"},
      {part(DiscoveryScope::for_workspace("w1", "budget", {}, {"a", "b"}, {"a"}, {}, {})),
       R"({"collectionIds":["w1"],"query":"budget","maxResults":16,"candidateNoteIds":["a","b"],"initialCandidateNoteIds":["a"]})"},
      {part(DiscoveryScope::for_workspace("w1", "", {}, {}, {}, {}, {})),
       R"({"collectionIds":["w1"],"query":"","maxResults":16})"},
      {part(action), R"({"allowRename":true,"allowMove":false,"allowArchive":true,"allowDelete":false})"},
      {part(large),
       R"({"allowRename":true,"allowMove":false,"allowArchive":true,"allowDelete":false,"allowLargeDelete":true})"},
      {part(WriteScope{}),
       R"({"noteIds":[],"blockIds":[],"allowCreateDraft":false,"allowInsertAdjacent":false})"},
      {part(ConversationSeed{"t", "m", "/\x7f"}),
       "{\"taskId\":\"t\",\"messageId\":\"m\",\"contentHash\":\"/\x7f\"}"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing.
// Thus 120,000,000 nanoseconds gives .120 and not .12, and 1,000 gives .000001.
TEST(ScopeJson, FrozenAtUsesTheFewestExactFractionDigits) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "T03:04:05Z\""},           {120'000'000, "T03:04:05.120Z\""},       {1'000, "T03:04:05.000001Z\""},
      {1, "T03:04:05.000000001Z\""}, {123'456'789, "T03:04:05.123456789Z\""},
  };
  for (const auto& [nanos, ending] : cases) {
    TaskScope s = golden();
    s.read_scope.frozen_at = Timestamp::from_unix(1735787045, nanos);
    const std::string text = text_of(s);
    EXPECT_NE(text.find(std::string("\"frozenAt\":\"2025-01-02") + std::string(ending)), std::string::npos)
        << nanos;
    auto back = parse_task_scope(text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, s) << nanos;
  }
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads, and writes back as the golden text; "*": refused with any text
};

// Adds one null for each member beyond seven: 10 gives three nulls for the optional members, and
// 11 gives one more than a scope holds. Any count below seven gives the same six values.
std::string positional_scope(int members) {
  // The golden scope as an array of its field values, padded with nulls.
  std::string text =
      R"(["t1","总结\n\"x\"\u001f","document",{"collectionIds":[]},)"
      R"({"noteIds":["d1"],"blockIds":["b1"],"sourceFileIds":[],"frozenDocuments":[["d1",3]],)"
      R"("frozenBlocks":[["b1",1,"000000000000000000000000000000000000000000000000000000000000000a"]],)"
      R"("mode":"full-coverage","frozenAt":"2025-01-02T03:04:05.120Z"},)"
      R"([[],[],false,false],[false,false,false,false])";
  // The two empty objects lack required keys, yet the expected error names the length, so the
  // length has to be reported before the contents of these members.
  if (members < 7) {
    text = R"(["t1","总结\n\"x\"\u001f","document",{"collectionIds":[]},{},{},)";
    text.pop_back();
  }
  for (int i = 7; i < members; ++i) text += ",null";
  return text + "]";
}

TEST(ScopeJson, ReaderTable) {
  // Begins with a comma and ends with the brace that closes the scope. It follows a brace that
  // closes the action scope, so the joined text is well formed and only the start of -1 is wrong.
  constexpr std::string_view kSelection =
      R"(,"selectionSnapshot":{"documentId":"d1","documentRevision":3,"blocks":[{"blockId":"b1","contentHash":"h","sourceHash":"s","sourceLength":4,"start":-1,"end":2}]}})";
  // A null counts as the first use of a key, so a second documentWriteMode is a duplicate. 1e2 is
  // a whole number but is refused as floating point. Where the write scope becomes 7, the old
  // object moves under the unknown key x to keep the JSON well formed. A scope array that is too
  // short names the minimum of 7, one too long the maximum of 10. Among the accepted cases,
  // 11:04:05 at +08:00 is the same moment as 03:04:05 in UTC.
  const ReadCase cases[] = {
      // Refused.
      {"duplicate key", replaced(R"({"taskId":"t1",)", R"({"taskId":"t1","taskId":"t1",)"),
       "duplicate field `taskId`"},
      {"duplicate key after null",
       replaced(R"(false}})", R"(false},"documentWriteMode":null,"documentWriteMode":"editBlocks"})"),
       "duplicate field `documentWriteMode`"},
      {"null list", replaced(R"("noteIds":["d1"])", R"("noteIds":null)"),
       "invalid type: null, expected a sequence"},
      {"missing frozenAt", replaced(R"(,"frozenAt":"2025-01-02T03:04:05.120Z")", ""),
       "missing field `frozenAt`"},
      {"missing mode", replaced(R"("mode":"full-coverage",)", ""), "missing field `mode`"},
      {"missing discoveryScope", replaced(R"("discoveryScope":{"collectionIds":[]},)", ""),
       "missing field `discoveryScope`"},
      {"missing allowDelete", replaced(R"(,"allowDelete":false)", ""), "missing field `allowDelete`"},
      {"revision with a fraction", replaced(R"("revision":3)", R"("revision":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {"quoted revision", replaced(R"("revision":3)", R"("revision":"3")"),
       "invalid type: string \"3\", expected i64"},
      {"revision with an exponent", replaced(R"("revision":3)", R"("revision":1e2)"),
       "invalid type: floating point `1e2`, expected i64"},
      {"negative start", replaced(R"(false}})", std::string("false}") + std::string(kSelection)),
       "invalid value: integer `-1`, expected u64"},
      {"flag 1", replaced(R"("allowRename":false)", R"("allowRename":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"flag \"true\"", replaced(R"("allowRename":false)", R"("allowRename":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"level Blocks", replaced(R"("level":"document")", R"("level":"Blocks")"),
       "unknown variant `Blocks`, expected one of `blocks`, `document`, `collection`, `workspace`"},
      {"level with a trailing space", replaced(R"("level":"document")", R"("level":"document ")"), "*"},
      {"mode with an underscore", replaced(R"("mode":"full-coverage")", R"("mode":"full_coverage")"),
       "unknown variant `full_coverage`, expected `relevant` or `full-coverage`"},
      {"mode in camel case", replaced(R"("mode":"full-coverage")", R"("mode":"fullCoverage")"),
       "unknown variant `fullCoverage`, expected `relevant` or `full-coverage`"},
      {"enum as a one-member object", replaced(R"("level":"document")", R"("level":{"document":null})"),
       "invalid type: map, expected variant identifier"},
      {"scope array one short", positional_scope(6),
       "invalid length 6, expected struct TaskScope with 7 elements"},
      {"scope array one long", positional_scope(11),
       "invalid length 11, expected struct TaskScope with 10 elements"},
      {"document array one short", replaced(R"({"documentId":"d1","revision":3})", R"(["d1"])"),
       "invalid length 1, expected struct FrozenDocument with 2 elements"},
      {"document array one long", replaced(R"({"documentId":"d1","revision":3})", R"(["d1",3,4])"),
       "invalid length 3, expected struct FrozenDocument with 2 elements"},
      {"record neither object nor array", replaced(R"("writeScope":{)", R"("writeScope":7,"x":{)"),
       "invalid type: integer `7`, expected struct WriteScope"},
      {"second object after the scope", std::string(kGoldenText) + "\n{}", "*"},
      {"not a date-time", replaced("2025-01-02T03:04:05.120Z", "2025-01-02 03:04"), "*"},
      // Accepted, and written back as the golden text.
      {"unknown keys at every depth",
       replaced(R"({"taskId":"t1",)", R"({"tenantId":{"a":[1,null,{}]},"taskId":"t1",)"), ""},
      {"unknown key inside the read scope", replaced(R"("readScope":{)", R"("readScope":{"readMode":"x",)"),
       ""},
      {"nulls for optional members",
       replaced(R"(false}})",
                R"(false},"documentWriteMode":null,"selectionSnapshot":null,"conversationSeed":null})"),
       ""},
      {"empty object as the empty discovery", replaced(R"({"collectionIds":[]})", "{}"), ""},
      {"empty array as the empty discovery", replaced(R"({"collectionIds":[]})", "[]"), ""},
      {"trailing line feed", std::string(kGoldenText) + "\n", ""},
      {"whitespace and another key order",
       replaced(R"({"taskId":"t1","instruction":"总结\n\"x\"\u001f",)",
                " {\n  \"instruction\" : \"总结\\n\\\"x\\\"\\u001F\", \"taskId\":\"t1\", "),
       ""},
      {"another offset", replaced("2025-01-02T03:04:05.120Z", "2025-01-02T11:04:05.120+08:00"), ""},
      {"positional scope of seven", positional_scope(7), ""},
      {"positional scope of ten with nulls", positional_scope(10), ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_task_scope(c.text);
    if (c.error.empty()) {
      ASSERT_OK(read);
      EXPECT_EQ(*read, golden());
      // Unknown keys, nulls, spacing and offsets must be gone after writing, so every accepted
      // form ends in the same text.
      EXPECT_EQ(text_of(*read), kGoldenText);
    } else {
      // Stops the test if the text was read, since there would be no error to look at below.
      ASSERT_FALSE(read.has_value());
      if (c.error != "*") {
        EXPECT_EQ(read.error().message, c.error);
      }
    }
  }
}

TEST(ScopeJson, EqualityAndHashSeeEveryDifference) {
  const TaskScope base = full();
  const TaskScope copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_EQ(scope_hash(copy).value(), scope_hash(base).value());

  TaskScope later = base;
  later.read_scope.frozen_at = Timestamp::from_unix(1735787045, 120'000'001);
  TaskScope reordered = base;
  // The same two IDs in another order make a different scope, so lists must not be sorted before
  // comparing or hashing.
  std::swap(reordered.read_scope.source_file_ids[0], reordered.read_scope.source_file_ids[1]);
  TaskScope upper_seed = base;
  // Hash text is compared as written: aB and ab are the same hex number but different here.
  upper_seed.conversation_seed->content_hash = "aB";
  TaskScope no_seed = base;
  no_seed.conversation_seed.reset();
  TaskScope no_mode = base;
  no_mode.document_write_mode.reset();
  TaskScope other_status = base;
  // Hashing does not judge the status: validation refuses a stale source, yet its scope must still
  // get a hash.
  other_status.read_scope.frozen_source_files[1].parse_status = SourceParseStatus::Stale;
  for (const TaskScope* other : {&later, &reordered, &upper_seed, &no_seed, &no_mode, &other_status}) {
    EXPECT_NE(*other, base);
    EXPECT_NE(scope_hash(*other).value(), scope_hash(base).value());
  }
}

// The byte 0xff never occurs in UTF-8. The error names the JSON key that holds the bad text, and
// scope_hash passes the same message on behind a prefix, as an InvalidTaskScope error.
TEST(ScopeJson, TextThatIsNotUtf8FailsTheWriteAndTheHash) {
  TaskScope s = golden();
  s.read_scope.block_ids = {"b\xff"};
  // Text already in the output shows whether a failed write adds to it or clears it; neither may
  // happen.
  std::string out = "kept";
  auto written = write_compact(out, s);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "the text of `blockIds` is not valid UTF-8");
  EXPECT_EQ(out, "kept");
  auto hash = scope_hash(s);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().code(), DomainErrc::InvalidTaskScope);
  EXPECT_EQ(hash.error().message(), "task scope is invalid: the text of `blockIds` is not valid UTF-8");
}

}  // namespace
}  // namespace orvo::core::scope
