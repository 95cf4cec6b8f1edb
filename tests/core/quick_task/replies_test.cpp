/*
 * Checks the readers that turn model output into answers, drafts and citation lists. A reply is
 * read in two steps: read_gateway_envelope takes the content string out of the body, and a reader
 * such as read_conversation_answer then parses that string. The draft tests skip the envelope and
 * pass the content directly. The last two tests cover what happens after reading, when cited ids
 * are compared with the ids that the request had offered.
 */
#include "core/quick_task/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::core::quick_task {
namespace {

constexpr int kReplyReads = -1;

// Returns the reason as a number so that it can share a column with kReplyReads. The kind is
// checked with EXPECT because an ASSERT cannot be used in a function that returns a value.
int reply_reason_of(const AgentClientError& error) {
  EXPECT_EQ(error.kind(), AgentClientErrorKind::InvalidGeneration);
  return static_cast<int>(error.reason());
}

// Reads a whole reply: the envelope, then the answer record of its content.
int answer_reply_outcome(const std::string& body) {
  const auto content = read_gateway_envelope(body);
  // A failure here ends the read, so a broken envelope is reported as reason 0 and the content is
  // not looked at. Reason 1 in the table therefore means that the envelope was fine and its
  // content was not.
  if (!content) return reply_reason_of(content.error());
  const auto answer = read_conversation_answer(*content);
  return answer ? kReplyReads : reply_reason_of(answer.error());
}

// Wraps content as a JSON string by hand. It escapes quotes, backslashes and newlines only, so
// content with a tab or another control character would give an invalid body and test the envelope
// by mistake. UTF-8 bytes pass through unchanged.
std::string envelope_of(const std::string& content) {
  std::string escaped;
  for (char c : content) {
    // Adds the backslash in front and lets the character itself be appended at the end of the
    // loop, so a quote becomes two characters.
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      // A raw line break is not allowed inside a JSON string. It is replaced by a backslash and
      // the letter n, and the continue keeps the original character from being appended as well.
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return R"({"id":"x","message":{"role":"assistant","content":")" + escaped + R"("}})";
}

TEST(QuickTaskReplies, AnswerRepliesReadStrictly) {
  struct Row {
    std::string name;
    std::string body;
    int outcome;
  };
  // Strictness depends on the key. A repeated key that the reader knows is refused, while a
  // repeated unknown key is ignored. An absent citedChunkIds is accepted but a null one is not.
  // White space around the content is accepted, but a code fence or trailing text is not.
  const std::vector<Row> rows = {
      {"plain", envelope_of(R"({"answer":"A","citedChunkIds":["c1"]})"), kReplyReads},
      {"no cited ids", envelope_of(R"({"answer":"A"})"), kReplyReads},
      {"null cited ids", envelope_of(R"({"answer":"A","citedChunkIds":null})"), 1},
      {"fenced", envelope_of("```json\n{\"answer\":\"A\"}\n```"), 1},
      {"defined key twice", envelope_of(R"({"answer":"A","answer":"B"})"), 1},
      {"undefined key twice", envelope_of(R"({"answer":"A","x":1,"x":2})"), kReplyReads},
      {"whitespace around the content", envelope_of(" \n{\"answer\":\"A\"}\n "), kReplyReads},
      {"text after the content", envelope_of(R"({"answer":"A"} extra)"), 1},
      {"empty model text", envelope_of(""), 1},
      {"answer not text", envelope_of(R"({"answer":1})"), 1},
      {"text after the body", envelope_of(R"({"answer":"A"})") + " x", 0},
      {"body not JSON", "nope", 0},
      {"no message", R"({"choices":[]})", 0},
      {"content missing", R"({"message":{"role":"assistant"}})", 0},
      {"content null", R"({"message":{"content":null}})", 0},
      {"message twice", R"({"message":{"content":"{}"},"message":{"content":"{}"}})", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(answer_reply_outcome(row.body), row.outcome) << row.name;
}

TEST(QuickTaskReplies, DraftKindsMatchExactly) {
  struct Row {
    std::string content;
    int outcome;
  };
  // Null is treated differently by field: a null kind reads like an absent one, while a null
  // citedDocumentIds is refused. Kind names are case-sensitive, and content is required.
  const std::vector<Row> rows = {
      {R"({"content":"x","kind":"paragraph"})", kReplyReads},
      {R"({"content":"x","kind":"Paragraph"})", 1},
      {R"({"content":"x","kind":null})", kReplyReads},
      {R"({"content":"x","citedDocumentIds":null})", 1},
      {R"({"kind":"paragraph"})", 1},
  };
  for (const auto& row : rows) {
    const auto draft = read_model_draft(row.content);
    EXPECT_EQ(draft ? kReplyReads : reply_reason_of(draft.error()), row.outcome) << row.content;
  }
  const auto draft = read_model_draft(R"({"content":"x","kind":"codeBlock","citedDocumentIds":["d1"]})");
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->kind, model::BlockKind::CodeBlock);
  EXPECT_EQ(draft->cited_document_ids, std::vector<std::string>{"d1"});
}

TEST(QuickTaskReplies, SelectionAndDocumentDrafts) {
  // The extra key z inside the replacement must be ignored, so a model that adds fields does not
  // lose its draft.
  const auto selection = read_selection_draft(
      R"({"replacements":[{"blockId":"b1","selectedMarkdown":"new","z":0}],"citedChunkIds":[]})");
  ASSERT_TRUE(selection.has_value());
  ASSERT_EQ(selection->replacements.size(), 1U);
  EXPECT_EQ(selection->replacements[0].selected_markdown, "new");
  // Unlike the blocks of a document draft, replacements must be present. Both a missing list and a
  // null one are refused.
  EXPECT_FALSE(read_selection_draft(R"({"citedChunkIds":[]})").has_value());
  EXPECT_FALSE(read_selection_draft(R"({"replacements":null})").has_value());

  // An empty object is a valid document draft with no blocks and no title, so callers must handle
  // a draft that has nothing in it.
  const auto empty = read_document_draft("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->blocks.empty());
  EXPECT_EQ(empty->title, std::nullopt);
  const auto full = read_document_draft(
      R"({"title":null,"kind":"heading1","content":"c","blocks":[{"content":"p"},{"content":"q","kind":"todo"}]})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, model::BlockKind::Heading1);
  ASSERT_EQ(full->blocks.size(), 2U);
  EXPECT_EQ(full->blocks[1].kind, model::BlockKind::Todo);
  // Leaving blocks out is accepted, as the "{}" case shows, but null is not. A block inside the
  // list must have content even when its kind is given.
  EXPECT_FALSE(read_document_draft(R"({"blocks":null})").has_value());
  EXPECT_FALSE(read_document_draft(R"({"blocks":[{"kind":"todo"}]})").has_value());
}

TEST(QuickTaskReplies, CitationsMustHaveBeenOffered) {
  using Ids = std::vector<std::string>;
  using IdSet = std::set<std::string, std::less<>>;
  // Holds 65 ids, c0 to c64, and all of them are offered. The first 64 are accepted and the full
  // list is refused, so the count alone makes the difference.
  Ids offered_64;
  for (int i = 0; i < 65; ++i) offered_64.push_back("c" + std::to_string(i));
  const IdSet all_offered(offered_64.begin(), offered_64.end());
  struct Row {
    std::string name;
    Ids cited;
    IdSet offered;
    IdSet tolerated;
    // An empty list is a success with nothing left to cite, as when only tolerated ids were named.
    // It must not be confused with nullopt, which expects a refusal.
    std::optional<Ids> kept;  // nullopt: reason 5
  };
  // The repeat row uses ids that pass in the row after it, so the second c1 is what fails.
  // Tolerated ids are removed without an error, and an id in neither set refuses the whole list.
  const std::vector<Row> rows = {
      {"64 pass",
       Ids(offered_64.begin(), offered_64.begin() + 64),
       all_offered,
       {},
       Ids(offered_64.begin(), offered_64.begin() + 64)},
      {"65 fail", offered_64, all_offered, {}, std::nullopt},
      {"repeat fails", {"c1", "b7", "c1"}, {"c1"}, {"b7"}, std::nullopt},
      {"tolerated dropped", {"c1", "b7"}, {"c1"}, {"b7"}, Ids{"c1"}},
      {"only tolerated", {"b7"}, {}, {"b7"}, Ids{}},
      {"unknown", {"x"}, {}, {"b7"}, std::nullopt},
      {"both empty", {"c1"}, {}, {}, std::nullopt},
      {"nothing cited", {}, {}, {}, Ids{}},
      {"byte for byte", {"C1"}, {"c1"}, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto kept = validate_scoped_citation_ids(row.cited, row.offered, row.tolerated);
    if (row.kept) {
      // ASSERT stops the test before the next line reads the value of a result that holds an
      // error.
      ASSERT_TRUE(kept.has_value()) << row.name;
      EXPECT_EQ(*kept, *row.kept) << row.name;
    } else {
      ASSERT_FALSE(kept.has_value()) << row.name;
      EXPECT_EQ(reply_reason_of(kept.error()), 5) << row.name;
    }
  }
}

TEST(QuickTaskReplies, CitedDocumentsOfABlockEdit) {
  const std::vector<AgentDocumentContext> related = {
      {"r1", "R", {{"rb1", "x", model::BlockKind::Paragraph}}}};
  AgentSourceContext source;
  source.chunk.id = "ch1";
  source.chunk.source_file_id = "f1";
  source.source.id = "f1";
  const std::vector<AgentSourceContext> sources = {source};
  const std::optional<AgentDocumentContext> current =
      AgentDocumentContext{"cur", "C", {{"cb1", "x", model::BlockKind::Paragraph}}};
  // One id of each sort that the model may have seen: the target, the current document and its
  // block, a related document's block, a source chunk, its file, and the related document. Only
  // the last survives; the others are known and are dropped without an error.
  const std::vector<std::string> cited = {"target", "cur", "cb1", "rb1", "ch1", "f1", "r1"};
  const auto kept = validate_cited_document_ids(cited, related, sources, "target", current);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, std::vector<std::string>{"r1"});
  // An id that matches nothing in the context is refused, not dropped. That is the difference
  // between a known id of the wrong sort and an invented one.
  const std::vector<std::string> stranger = {"r2"};
  EXPECT_FALSE(validate_cited_document_ids(stranger, related, sources, "target", current).has_value());
}

}  // namespace
}  // namespace orvo::core::quick_task
