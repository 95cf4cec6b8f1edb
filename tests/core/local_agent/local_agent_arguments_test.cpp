/*
 * Fixes how the arguments of local agent operations are read from JSON and written back. Text is
 * parsed into a node, a read function turns the node into a typed record or an error message, and
 * write_args puts the record out again with its fields in a set order. The compact text and the
 * request hash come from the record, so two requests that differ only in layout hash alike.
 */
#include "core/local_agent/local_agent_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace orvo::core::local_agent {
namespace {

// Bad JSON marks the test as failed but does not stop it, because EXPECT is not fatal; the caller
// then gets a default node. Cases must therefore be well-formed JSON even when their arguments are
// to be refused.
json::Node args_node(std::string_view text) {
  auto node = json::parse(text);
  EXPECT_TRUE(node.has_value()) << text;
  return node ? *std::move(node) : json::Node{};
}

// Takes the read function as a parameter so that one helper serves different record types. Success
// comes back as "(read)", which makes a comparison with an expected message fail readably instead
// of asking a good result for its error.
template <class Read>
std::string args_fault(Read read, std::string_view text) {
  auto result = read(args_node(text));
  return result ? std::string("(read)") : result.error().message;
}

template <class Record>
std::string args_written(const Record& record) {
  json::JsonWriter out;
  write_args(out, record);
  return out.take();
}

TEST(LocalAgentArgumentsTest, ListDocumentsReadsEmptyAndNullAsNothingGiven) {
  // Null, absent and a short array give the same record, since both fields are optional. In
  // "[null]" the null stands for cursor, the first position, and limit is not given at all.
  for (std::string_view text :
       {"{}", R"({"cursor":null,"limit":null})", "[]", "[null]", R"({"other":[1,2]})"}) {
    auto args = read_list_documents_args(args_node(text));
    ASSERT_TRUE(args.has_value()) << text << ": " << args.error().message;
    EXPECT_EQ(*args, ListDocumentsArgs{}) << text;
  }
  // A limit of 0 is a given value, distinct from an absent one. The cursor is text even when it
  // looks like a number.
  auto paged = read_list_documents_args(args_node(R"({"limit":0,"cursor":"5"})"));
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->cursor, "5");
  EXPECT_EQ(paged->limit, 0U);
}

TEST(LocalAgentArgumentsTest, NumbersAreReadWithoutClampingOrConversion) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and one more is refused
  // rather than wrapped. 5.0 and 1e2 are whole in value but written as floating-point numbers, so
  // they are refused too.
  const std::vector<Case> limits{
      {R"({"limit":0})", true},
      {R"({"limit":18446744073709551615})", true},
      {R"({"limit":18446744073709551616})", false},
      {R"({"limit":-1})", false},
      {R"({"limit":2.5})", false},
      {R"({"limit":5.0})", false},
      {R"({"limit":1e2})", false},
      {R"({"limit":"5"})", false},
      {R"({"limit":true})", false},
  };
  for (const Case& c : limits) {
    EXPECT_EQ(read_list_documents_args(args_node(c.text)).has_value(), c.reads) << c.text;
  }
  // The revision is signed, so its limits are -2^63 and 2^63 - 1. 9223372036854775808 would fit
  // the unsigned limit above but not here.
  const std::vector<Case> revisions{
      {R"({"documentId":"d","expectedRevision":-1})", true},
      {R"({"documentId":"d","expectedRevision":-9223372036854775808})", true},
      {R"({"documentId":"d","expectedRevision":9223372036854775807})", true},
      {R"({"documentId":"d","expectedRevision":9223372036854775808})", false},
      {R"({"documentId":"d","expectedRevision":1.0})", false},
      {R"({"documentId":"d","expectedRevision":"3"})", false},
  };
  for (const Case& c : revisions) {
    EXPECT_EQ(read_read_document_args(args_node(c.text)).has_value(), c.reads) << c.text;
  }
  auto negative = read_read_document_args(args_node(R"({"documentId":"d","expectedRevision":-1})"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->expected_revision, -1);
}

TEST(LocalAgentArgumentsTest, FaultsNameTheFirstProblem) {
  // Names are matched exactly, so a snake-case name is just an unknown member.
  EXPECT_EQ(args_fault(read_read_document_args, R"({"document_id":"d"})"), "missing field `documentId`");
  EXPECT_EQ(args_fault(read_read_document_args, R"({"DocumentId":"d"})"), "missing field `documentId`");
  EXPECT_EQ(args_fault(read_search_documents_args, "{}"), "missing field `query`");
  EXPECT_EQ(args_fault(read_get_change_request_args, R"({"taskId":7})"),
            "invalid type: integer `7`, expected a string");
  // A known member given twice is refused rather than one of them chosen.
  EXPECT_EQ(args_fault(read_get_change_request_args, R"({"taskId":"a","taskId":"b"})"),
            "duplicate field `taskId`");
}

TEST(LocalAgentArgumentsTest, PositionalFormFollowsDeclaredOrder) {
  // Trailing optional fields may be left off an array, so one element is enough for documentId and
  // the rest stay empty.
  auto only_id = read_read_document_args(args_node(R"(["doc-1"])"));
  ASSERT_TRUE(only_id.has_value());
  EXPECT_EQ(*only_id, (ReadDocumentArgs{"doc-1", std::nullopt, std::nullopt, std::nullopt}));

  auto full = read_read_document_args(args_node(R"(["doc-1","b-2",4,10])"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (ReadDocumentArgs{"doc-1", "b-2", 4, 10}));

  struct Case {
    std::string_view text;
    bool reads;
  };
  // Four fields take at most four elements, so a fifth is refused, unlike an unknown member of an
  // object. "[]" fails because documentId has no value, while the same text reads as
  // ListDocumentsArgs.
  const std::vector<Case> cases{
      {R"(["doc-1","b-2",4,10,"extra"])", false},
      {"[]", false},
      {R"("doc-1")", false},
      {"null", false},
      {"5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_read_document_args(args_node(c.text)).has_value(), c.reads) << c.text;
  }
  // A draft array may stop before its list, which then is empty.
  auto draft = read_create_draft_args(args_node(R"(["r1","T","x"])"));
  ASSERT_TRUE(draft.has_value());
  EXPECT_TRUE(draft->context_block_ids.empty());
  // Only the list may be left off; markdown, the third position, has to be there.
  EXPECT_FALSE(read_create_draft_args(args_node(R"(["r1","T"])")).has_value());
}

TEST(LocalAgentArgumentsTest, DraftContextListIsOptionalButNeverNull) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  // The list may be absent or empty, but null is refused, unlike the cursor and limit of
  // ListDocumentsArgs, which read null as absent. Reading checks types and not content: empty
  // strings pass, and so does the repeated id "a".
  const std::vector<Case> cases{
      {R"({"requestId":"r1","title":"T","markdown":"x"})", true},
      {R"({"requestId":"","title":"","markdown":""})", true},
      {R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":[]})", true},
      {R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":["a","a"]})", true},
      {R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":null})", false},
      {R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":[1]})", false},
      {R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":"a"})", false},
      {R"({"requestId":"r1","title":null,"markdown":"x"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_create_draft_args(args_node(c.text)).has_value(), c.reads) << c.text;
  }
}

TEST(LocalAgentArgumentsTest, PatchOperationsReadByTagInEitherForm) {
  struct Case {
    std::string_view text;
    bool reads;
    ExternalPatchKind kind;
  };
  // The tag is found by name wherever it stands in an object, and is element 0 in an array. It is
  // matched exactly, so "InsertAfter" is refused. Extra object members are ignored, while a fifth
  // array element is not. Rows with reads false carry {} as kind, which is not looked at.
  const std::vector<Case> cases{
      {R"({"operation":"replaceBlock","blockId":"b","expectedHash":"h","markdown":"m"})", true,
       ExternalPatchKind::ReplaceBlock},
      {R"({"blockId":"b","expectedHash":"h","markdown":"m","operation":"insertAfter"})", true,
       ExternalPatchKind::InsertAfter},
      {R"({"operation":"insertAfter","blockId":"b","expectedHash":"h","markdown":"m","note":1})", true,
       ExternalPatchKind::InsertAfter},
      {R"(["insertAfter","b","h","m"])", true, ExternalPatchKind::InsertAfter},
      {R"({"operation":"InsertAfter","blockId":"b","expectedHash":"h","markdown":"m"})", false, {}},
      {R"({"operation":"deleteBlock","blockId":"b","expectedHash":"h","markdown":"m"})", false, {}},
      {R"({"operation":3,"blockId":"b","expectedHash":"h","markdown":"m"})", false, {}},
      {R"({"blockId":"b","expectedHash":"h","markdown":"m"})", false, {}},
      {R"({"operation":"replaceBlock","blockId":"b","expectedHash":"h"})", false, {}},
      {R"({"operation":"replaceBlock","operation":"replaceBlock","blockId":"b","expectedHash":"h","markdown":"m"})",
       false,
       {}},
      {"[]", false, {}},
      {R"(["insertAfter","b","h"])", false, {}},
      {R"(["insertAfter","b","h","m","x"])", false, {}},
      {R"("insertAfter")", false, {}},
  };
  for (const Case& c : cases) {
    auto operation = read_external_patch_operation(args_node(c.text));
    ASSERT_EQ(operation.has_value(), c.reads) << c.text;
    if (operation) {
      EXPECT_EQ(operation->kind, c.kind) << c.text;
      EXPECT_EQ(operation->block_id, "b");
      EXPECT_EQ(operation->markdown, "m");
    }
  }
  EXPECT_EQ(args_fault(read_external_patch_operation,
                       R"({"operation":"InsertAfter","blockId":"b","expectedHash":"h","markdown":"m"})"),
            "unknown variant `InsertAfter`, expected `replaceBlock` or `insertAfter`");
}

TEST(LocalAgentArgumentsTest, ProposalNeedsEveryFieldButAcceptsEmptyLists) {
  // contextBlocks may be empty but not left out, which differs from contextBlockIds of a draft,
  // where an absent list reads as empty.
  constexpr std::string_view kEmpty =
      R"({"requestId":"r","instruction":"i","documentId":"d","expectedRevision":3,"contextBlocks":[],"operations":[]})";
  EXPECT_TRUE(read_propose_patch_args(args_node(kEmpty)).has_value());
  EXPECT_EQ(
      args_fault(
          read_propose_patch_args,
          R"({"requestId":"r","instruction":"i","documentId":"d","expectedRevision":3,"operations":[]})"),
      "missing field `contextBlocks`");
  // A fault inside a list element refuses the whole proposal: this context block lacks blockId and
  // expectedHash.
  EXPECT_FALSE(
      read_propose_patch_args(args_node(R"({"requestId":"r","instruction":"i","documentId":"d",)"
                                        R"("expectedRevision":3,"contextBlocks":[{"documentId":"d"}],)"
                                        R"("operations":[]})"))
          .has_value());
}

TEST(LocalAgentArgumentsTest, WrittenValueHoldsEveryFieldAndReadsBack) {
  // Absent optionals are written as null instead of being left out, so the text has the same
  // members whether or not they were given.
  EXPECT_EQ(args_written(ListDocumentsArgs{}), R"({"cursor":null,"limit":null})");
  EXPECT_EQ(args_written(ReadDocumentArgs{"d", std::nullopt, -2, std::nullopt}),
            R"({"documentId":"d","afterBlockId":null,"expectedRevision":-2,"limit":null})");
  EXPECT_EQ(args_written(SearchDocumentsArgs{.query = "q", .limit = 7}), R"({"query":"q","limit":7})");
  EXPECT_EQ(args_written(GetChangeRequestArgs{.task_id = "t"}), R"({"taskId":"t"})");

  // The quotes and the newline in the markdown have to be escaped on writing and restored on
  // reading for the round trip to hold.
  const ProposePatchArgs proposal{"r",
                                  "i",
                                  "d",
                                  9,
                                  {{"d", "b1", "h1"}},
                                  {{ExternalPatchKind::InsertAfter, "b1", "h1", "new \"text\"\n"}}};
  auto again = read_propose_patch_args(args_node(args_written(proposal)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, proposal);
}

TEST(LocalAgentArgumentsTest, RequestHashCoversTheRecordAsRead) {
  // The list is not given here yet appears as [] in the text, so a request that omits it hashes
  // the same as one that sends it empty.
  auto draft = read_create_draft_args(args_node(R"({"requestId":"r1","title":"T","markdown":"x"})"));
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(compact_text(*draft), R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":[]})");
  EXPECT_EQ(request_hash(*draft),
            hash::sha256_hex(R"({"requestId":"r1","title":"T","markdown":"x","contextBlockIds":[]})"));
  // Different member order and the ignored member extra leave the hash unchanged, because it is
  // taken from the record and not from the text received.
  auto reordered = read_create_draft_args(
      args_node(R"({"contextBlockIds":[],"markdown":"x","extra":{"a":1},"title":"T","requestId":"r1"})"));
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(request_hash(*reordered), request_hash(*draft));

  // Escapes: the short forms, \u00XX for the other control characters, raw UTF-8.
  const CreateDraftArgs escaped{"r", "\"\\\b\t\n\f\r\x01\x1f/", "标题", {}};
  EXPECT_EQ(
      compact_text(escaped),
      R"({"requestId":"r","title":"\"\\\b\t\n\f\r\u0001\u001f/","markdown":"标题","contextBlockIds":[]})");

  constexpr std::string_view kProposal =
      R"({"requestId":"r","instruction":"i","documentId":"d","expectedRevision":-4,)"
      R"("contextBlocks":[{"expectedHash":"h","blockId":"b","documentId":"d"}],)"
      R"("operations":[{"markdown":"m","blockId":"b","operation":"replaceBlock","expectedHash":"h","x":0}]})";
  auto proposal = read_propose_patch_args(args_node(kProposal));
  ASSERT_TRUE(proposal.has_value());
  // Nested records get their own fixed order too: the block sent as expectedHash, blockId,
  // documentId comes out as documentId, blockId, expectedHash, and x is gone.
  EXPECT_EQ(
      compact_text(*proposal),
      R"({"requestId":"r","instruction":"i","documentId":"d","expectedRevision":-4,)"
      R"("contextBlocks":[{"documentId":"d","blockId":"b","expectedHash":"h"}],)"
      R"("operations":[{"operation":"replaceBlock","blockId":"b","expectedHash":"h","markdown":"m"}]})");
  const std::string hash = request_hash(*proposal);
  EXPECT_EQ(hash.size(), 64U);
  // Changing one nested field in a copy shows that the hash reaches into the operations.
  ProposePatchArgs changed = *proposal;
  changed.operations[0].markdown = "n";
  EXPECT_NE(request_hash(changed), hash);
}

}  // namespace
}  // namespace orvo::core::local_agent
