/*
 * Exercises the local Agent integration store against a real profile store: creating,
 * authenticating, revoking and listing integrations, and paging through document summaries. The
 * fixture class adds shortcuts over the inherited store, clock and SQL helpers, and turns results
 * into outcome texts, where "ok" stands for success. Tests then compare whole error messages, so
 * the wording of a refusal is part of what they pin down. Time moves only when a test advances the
 * clock, and the order and timestamp checks depend on that.
 */
#include <gtest/gtest.h>

#include "core/model/document.h"
#include "storage/tasks/local_agent_repository.h"
#include "tests/storage/tasks/task_operations_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::task::LocalAgentPermission;

// AuthenticationComparesTheExactHash needs this digest to contain lower-case hex letters, because
// its upper-cased form must be a different text.
const std::string kAgentHash = core::hash::sha256_hex("agent secret");

class LocalAgentStoreTest : public TaskOperationsTest {
 public:
  LocalAgentStore agents() { return store->local_agents(); }
  // Fixes the permission at ReadReviewWrite, which the JSON check in the listing test later
  // expects to see, and uses the valid hash by default so that a test names only the fields it
  // cares about.
  std::string create(std::string_view id, std::string_view profile, std::string_view label,
                     std::string_view hash = kAgentHash) {
    return outcome_of(agents().create_local_agent_integration(id, profile, label,
                                                              LocalAgentPermission::ReadReviewWrite, hash));
  }
};

// The unit is a string rather than a char so that a character of several bytes can be repeated
// whole.
std::string repeated_text(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Accepted rows stay in the store while the table runs, so each case has its own integration id; a
// repeated one could be refused for a reason other than the field under test.
TEST_F(LocalAgentStoreTest, CreationChecksIdsLabelAndHash) {
  struct Case {
    std::string id;
    std::string profile;
    std::string label;
    std::string hash;
    std::string expected;
  };
  const std::string upper = [] {
    std::string h = kAgentHash;
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // Each refused row breaks one field. Ids pass at 128 letters and fail at 129. The label limit
  // counts characters and not bytes: 80 copies of a three-byte character make 240 bytes and pass,
  // 81 fail. The explicit length 3 keeps the NUL inside the id, where a plain literal would end at
  // "a". U+3000 counts as blank, so that label is empty once trimmed. The row with "g" keeps the
  // full hash length, which leaves only the digit check to refuse it.
  const std::vector<Case> cases = {
      {std::string(128, 'i'), "p1", "Agent", kAgentHash, "ok"},
      {std::string(129, 'i'), "p1", "Agent", kAgentHash,
       "invalid local content: local Agent identifier is invalid"},
      {"a2", " \t", "Agent", kAgentHash, "invalid local content: local Agent identifier is invalid"},
      {std::string("a\0b", 3), "p1", "Agent", kAgentHash,
       "invalid local content: local Agent identifier is invalid"},
      {"a3", "p1", repeated_text("界", 80), kAgentHash, "ok"},
      {"a4", "p1", repeated_text("界", 81), kAgentHash,
       "invalid local content: local Agent integration is invalid"},
      {"a5", "p1", "  \u3000 ", kAgentHash, "invalid local content: local Agent integration is invalid"},
      {"a6", "p1", "Agent", kAgentHash.substr(1),
       "invalid local content: local Agent integration is invalid"},
      {"a7", "p1", "Agent", kAgentHash + "0", "invalid local content: local Agent integration is invalid"},
      {"a8", "p1", "Agent", kAgentHash.substr(1) + "g",
       "invalid local content: local Agent integration is invalid"},
      {"a9", "p1", "Agent", upper, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 8) + " " + c.label.substr(0, 8));
    EXPECT_EQ(create(c.id, c.profile, c.label, c.hash), c.expected);
  }
  // Blanks and the line break around the label are dropped on creation, and the returned
  // integration already carries the trimmed text.
  const auto trimmed = VALUE_OR_FAIL(agents().create_local_agent_integration(
      "a10", "p1", "  Coder \n", LocalAgentPermission::ReadOnly, kAgentHash));
  EXPECT_EQ(trimmed.label, "Coder");
  // An upper-case hash is stored as it was given, not folded to lower case; since authentication
  // compares exactly, folding would lock out a caller who presents the same text again.
  EXPECT_EQ(probe("SELECT secret_hash FROM local_agent_integrations WHERE integration_id = 'a9'"), upper);
}

TEST_F(LocalAgentStoreTest, AuthenticationComparesTheExactHash) {
  ASSERT_EQ(create("a1", "p1", "Agent"), "ok");
  std::string upper = kAgentHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Creation takes upper-case digits, but here they differ from the stored text and the credential
  // is refused.
  EXPECT_EQ(outcome_of(agents().authenticate_local_agent_integration("a1", "p1", upper)),
            "invalid local content: local Agent integration credential is invalid");
  EXPECT_EQ(outcome_of(agents().authenticate_local_agent_integration("a1", "p1", kAgentHash.substr(1))),
            "invalid local content: local Agent integration credential is invalid");
  // The hash is right and only the profile differs, so the answer is "not found" and not a
  // credential error.
  EXPECT_EQ(outcome_of(agents().authenticate_local_agent_integration("a1", "p2", kAgentHash)),
            "local Agent integration a1 was not found");
  // Refused attempts must leave no trace of use; probe gives a database null as the text "NULL".
  EXPECT_EQ(probe("SELECT last_used_at FROM local_agent_integrations"), "NULL");
  // Without this step the creation time would equal now(), and the updated_at check below would
  // pass even if authentication wrote nothing.
  clock.advance(9);
  const auto used = VALUE_OR_FAIL(agents().authenticate_local_agent_integration("a1", "p1", kAgentHash));
  EXPECT_EQ(used.last_used_at, now());
  EXPECT_EQ(used.updated_at, now());

  // Once revoked, the integration acts as absent for a second revoke, for lookup, for
  // authentication with the right hash and for the listing.
  MUST(agents().revoke_local_agent_integration("a1", "p1"));
  EXPECT_EQ(outcome_of(agents().revoke_local_agent_integration("a1", "p1")),
            "local Agent integration a1 was not found");
  EXPECT_EQ(outcome_of(agents().get_local_agent_integration("a1")),
            "local Agent integration a1 was not found");
  EXPECT_EQ(outcome_of(agents().authenticate_local_agent_integration("a1", "p1", kAgentHash)),
            "local Agent integration a1 was not found");
  EXPECT_TRUE(VALUE_OR_FAIL(agents().list_local_agent_integrations("p1")).empty());
}

TEST_F(LocalAgentStoreTest, IntegrationsListNewestFirstThenById) {
  // "b" goes in before "a" at the same instant, so neither plain insertion order nor its reverse
  // gives the expected c, a, b: the later time puts "c" first and the id settles the tie. "d"
  // belongs to another profile and must not appear.
  ASSERT_EQ(create("b", "p1", "B"), "ok");
  ASSERT_EQ(create("a", "p1", "A"), "ok");
  clock.advance(1);
  ASSERT_EQ(create("c", "p1", "C"), "ok");
  ASSERT_EQ(create("d", "p2", "D"), "ok");
  const auto listed = VALUE_OR_FAIL(agents().list_local_agent_integrations("p1"));
  std::vector<std::string> ids;
  for (const auto& i : listed) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(outcome_of(agents().list_local_agent_integrations("")),
            "invalid local content: local Agent identifier is invalid");
  // The last entry is "b", which has never authenticated. Its JSON has no last-used time and no
  // hash, and both timestamps are equal.
  EXPECT_EQ(core::task::local_agent_integration_json(listed.back()),
            fmt::format(R"({{"id":"b","profileId":"p1","label":"B","permission":"read_review_write",)"
                        R"("createdAt":"{0}","updatedAt":"{0}"}})",
                        listed.back().created_at.to_rfc3339()));
}

TEST_F(LocalAgentStoreTest, DocumentPagesFollowTheCursor) {
  const std::string workspace = store->bootstrap_state().workspace_id;
  const auto all = VALUE_OR_FAIL(agents().list_local_agent_document_summaries(workspace, std::nullopt, 500));
  const std::size_t total = all.documents.size();
  // One document is archived below, and at least two must remain for a page of one to have a
  // successor.
  ASSERT_GE(total, 3U);
  EXPECT_FALSE(all.next_cursor);
  // The column holds JSON, so the string value needs its own quotes inside the SQL quotes.
  sql("UPDATE documents SET status_json = '\"archived\"' WHERE id = 'd3'");
  // A limit of 0 is raised to 1. The cursor "1" is the number of documents already passed.
  const auto active = VALUE_OR_FAIL(agents().list_local_agent_document_summaries(workspace, std::nullopt, 0));
  ASSERT_EQ(active.documents.size(), 1U);
  EXPECT_EQ(active.next_cursor, "1");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Walks the pages one document at a time until a page comes back without a cursor. With three
  // documents and one archived, the first page returns cursor "1" and the second none, so two ids
  // are seen. The cursor string is kept outside the loop because the call takes only a view of it.
  do {
    const auto page = VALUE_OR_FAIL(agents().list_local_agent_document_summaries(
        workspace, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, 1));
    for (const auto& d : page.documents) seen.push_back(d.id);
    cursor = page.next_cursor;
  } while (cursor);
  EXPECT_EQ(seen.size(), total - 1);
  EXPECT_EQ(std::ranges::count(seen, "d3"), 0);

  struct Case {
    std::string cursor;
    std::string expected;
  };
  // A cursor is an unsigned 64-bit decimal with an optional plus sign. 18446744073709551616 is
  // 2^64 and overflows, while one less still parses. 9223372036854775808 is 2^63, just beyond a
  // signed 64-bit integer such as SQLite stores, and must still be accepted. The accepted values
  // lie past the last document, so they give an empty final page and no error.
  for (const Case& c :
       std::vector<Case>{{"", "invalid local content: document cursor is invalid"},
                         {"+", "invalid local content: document cursor is invalid"},
                         {"-1", "invalid local content: document cursor is invalid"},
                         {"1.0", "invalid local content: document cursor is invalid"},
                         {" 1", "invalid local content: document cursor is invalid"},
                         {"18446744073709551616", "invalid local content: document cursor is invalid"},
                         {"18446744073709551615", "ok"},
                         {"9223372036854775808", "ok"},
                         {"+20", "ok"}}) {
    SCOPED_TRACE(c.cursor);
    const auto page = agents().list_local_agent_document_summaries(workspace, c.cursor, std::nullopt);
    EXPECT_EQ(outcome_of(page), c.expected);
    if (page) {
      EXPECT_TRUE(page->documents.empty());
      EXPECT_FALSE(page->next_cursor);
    }
  }
}

TEST_F(LocalAgentStoreTest, PageSizeIsFiftyUnlessAskedAndAtMostAHundred) {
  std::vector<DocumentSpec> specs;
  // 120 documents exceed the cap of 100, so even the largest page leaves a remainder and must
  // return a cursor.
  for (int i = 0; i < 120; ++i)
    specs.push_back({.id = fmt::format("m{:03}", i), .title = "M", .paragraphs = {"x"}});
  add_documents(*store, specs);
  const std::string workspace = store->bootstrap_state().workspace_id;
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t size;
  };
  // No limit means 50, 0 becomes 1, and 500 is cut to 100. The first page starts at zero, so its
  // cursor equals its size.
  for (const Case& c : std::vector<Case>{{std::nullopt, 50}, {0, 1}, {100, 100}, {500, 100}}) {
    const auto page =
        VALUE_OR_FAIL(agents().list_local_agent_document_summaries(workspace, std::nullopt, c.limit));
    EXPECT_EQ(page.documents.size(), c.size);
    EXPECT_EQ(page.next_cursor, std::to_string(c.size));
  }
}

}  // namespace
}  // namespace orvo::storage::testing
