/*
 * Checks how one fragment is written as a JSON item for a coverage prompt, how many bytes that
 * item is counted as, and how the totals of a stored ledger are read back. The item tests need no
 * store: they pass a hand-built fragment to the builder and the byte counter and compare the two.
 * The count test works through a store, in an order that matters: seed blocks, store the
 * selection, build and edit the ledger, rehash and validate it, add the run rows, insert, then
 * count.
 */
#include "desktop/document_agent_runtime/coverage_prompt_items.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/coverage/coverage_ledger.h"
#include "core/json/json_writer.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "tests/desktop/document_agent_runtime/resource_provider_fixture.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

namespace rw = core::resource_workspace;

// The length is taken before the text is moved away, so byte_end is the UTF-8 byte count of the
// text and not that of an emptied string. The hash has the right shape but is not computed from
// the text; the first test expects to find it copied verbatim.
rw::ResourceFragment prompt_item_fragment(std::string text) {
  const std::uint64_t size = text.size();
  return {.fragment_id = "f:000:000:000",
          .sequence = 0,
          .byte_start = 0,
          .byte_end = size,
          .text = std::move(text),
          .fragment_hash = "sha256:" + std::string(64, 'a')};
}

TEST(CoveragePromptItemTest, ItemIsKeySortedAndItsWireBytesAreItsCompactLengthPlusOne) {
  const auto fragment = prompt_item_fragment("张三说：\"你好\"\n");
  const auto item =
      VALUE_OR_FAIL(coverage_fragment_prompt_item("名字为张三，在哪？", "r:000", "u:000:000", fragment));
  // The two characters of the name take three bytes each in UTF-8, so a match at the very start
  // runs from byte 0 to byte 6. Keys are in alphabetical order at both levels. The raw string
  // keeps the backslashes, so the quotes and the newline are expected as JSON escapes while the
  // Chinese text stays unescaped.
  const std::string expected = R"({"deterministicNameMatches":[{"byteEnd":6,"byteStart":0,"term":"张三"}],)"
                               R"("expectedFragmentHash":"sha256:)" +
                               std::string(64, 'a') +
                               R"(","fragmentId":"f:000:000:000","resourceId":"r:000",)"
                               R"("text":"张三说：\"你好\"\n","unitId":"u:000:000"})";
  EXPECT_EQ(core::json::to_json_text(item), expected);
  EXPECT_EQ(VALUE_OR_FAIL(
                coverage_fragment_prompt_item_bytes("名字为张三，在哪？", "r:000", "u:000:000", fragment)),
            expected.size() + 1);

  // Without a match the list is empty, and it still counts.
  const auto plain =
      VALUE_OR_FAIL(coverage_fragment_prompt_item("What is it?", "r:000", "u:000:000", fragment));
  // The type is checked on its own because empty() is also true for a JSON null, which would then
  // pass for an empty list.
  EXPECT_TRUE(plain["deterministicNameMatches"].is_array());
  EXPECT_TRUE(plain["deterministicNameMatches"].empty());
  EXPECT_EQ(VALUE_OR_FAIL(coverage_fragment_prompt_item_bytes("What is it?", "r:000", "u:000:000", fragment)),
            core::json::to_json_text(plain).size() + 1);

  // Only the resource id differs: so do the wire bytes, by its length.
  const auto short_id = VALUE_OR_FAIL(coverage_fragment_prompt_item_bytes("Q?", "r:1", "u", fragment));
  const auto long_id = VALUE_OR_FAIL(coverage_fragment_prompt_item_bytes("Q?", "r:1234567", "u", fragment));
  // "r:1" has three characters and "r:1234567" has nine, and all else is equal, so the difference
  // must be exactly six.
  EXPECT_EQ(long_id - short_id, 6U);
}

TEST(CoveragePromptItemTest, MalformedQuestionsExceedTheLimit) {
  const auto fragment = prompt_item_fragment("text");
  struct Case {
    std::string question;
    bool accepted;
  };
  // The length limit is inclusive: 2048 ASCII letters pass and 2049 do not. The explicit length of
  // 5 keeps the zero byte and the question mark after it; without it the string would end at "who"
  // and the case would test a well-formed question.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(2049, 'q'), false},
      {std::string("who\0?", 5), false},
      {std::string(2048, 'q'), true},
      {"q", true},
  };
  for (const Case& c : cases) {
    // Both functions get the same input, so the byte counter cannot accept a question that the
    // item builder refuses, or the other way round.
    const auto item = coverage_fragment_prompt_item(c.question, "r", "u", fragment);
    const auto bytes = coverage_fragment_prompt_item_bytes(c.question, "r", "u", fragment);
    EXPECT_EQ(item.has_value(), c.accepted) << c.question.size();
    EXPECT_EQ(bytes.has_value(), c.accepted) << c.question.size();
    if (!c.accepted) {
      EXPECT_EQ(item.error(), DocumentAgentResourceError::LimitExceeded);
      EXPECT_EQ(bytes.error(), DocumentAgentResourceError::LimitExceeded);
    }
  }
  // A name-match failure passes through unchanged.
  std::string many;
  // Sixty-five copies of the quoted name give 65 matches in one fragment, one more than the 64 a
  // fragment may show. The question itself is well formed, so the error can only come from the
  // matching.
  for (int i = 0; i < 65; ++i) many += "ab";
  EXPECT_EQ(coverage_fragment_prompt_item_bytes("名字“ab”", "r", "u", prompt_item_fragment(many)).error(),
            DocumentAgentResourceError::LimitExceeded);
}

// Sets a ledger entry's state with the metadata its shape needs.
void set_coverage_entry_state(core::coverage::CoverageLedgerEntry& entry,
                              core::coverage::CoverageEntryState state) {
  using core::coverage::CoverageEntryKind;
  using core::coverage::CoverageEntryState;
  // All three optional fields are cleared before any is set, so an entry can go from one state to
  // another without keeping the digest or failure code of the old one. A state with no branch
  // below keeps them empty.
  entry.state = state;
  entry.failure_code.reset();
  entry.digest_id.reset();
  entry.digest_payload_hash.reset();
  if (state == CoverageEntryState::Covered) {
    // The prefix follows the entry's kind, "ud_" for a unit and "fd_" for a fragment. The ledger
    // is validated after these edits, so the id and the payload hash are given their full 64 hex
    // digits.
    entry.digest_id =
        std::string(entry.kind == CoverageEntryKind::Unit ? "ud_" : "fd_") + std::string(64, 'e');
    entry.digest_payload_hash = "sha256:" + std::string(64, 'e');
  } else if (state == CoverageEntryState::Failed) {
    entry.failure_code = core::coverage::CoverageFailureCode::ReadFailed;
  } else if (state == CoverageEntryState::Skipped) {
    entry.failure_code = core::coverage::CoverageFailureCode::UserSkipped;
  }
}

class PersistedCoverageCountsTest : public testing::ResourceProviderStoreTest {
 protected:
  // Writes the run row directly, without starting a run, so that a workspace can be stored under
  // it. The doubled braces are fmt's escape and store contract_json as an empty object. Both runs
  // belong to task 'rt', so each gets its own attempt number.
  void add_run_row(std::string_view run_id, int attempt) {
    sql(fmt::format(
        "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, contract_json, "
        "contract_hash, state, started_at, updated_at) VALUES ('{}', 'rt', {}, 'p', 1, '{{}}', '{}', "
        "'preparing', 'x', 'x')",
        run_id, attempt, std::string(64, '0')));
  }
};

TEST_F(PersistedCoverageCountsTest, CountsTheStoredLedger) {
  // Three blocks too large for one batch: three units of three fragments.
  const std::string big(9000, 'a');
  seed({{.id = "t", .title = "T", .paragraphs = {big, big, big}}},
       rw::ResourceRetrievalPolicy::CoverageFirst);
  ASSERT_OK(storage::agent_run_repository::insert_resource_selection(
      db(), task, selection, "2027-01-01T00:00:00Z", provider_clock()));
  const auto workspace = provider().workspace();
  ASSERT_EQ(workspace.items.size(), 1U);
  ASSERT_EQ(workspace.items[0].units.size(), 3U);
  for (const auto& unit : workspace.items[0].units) ASSERT_EQ(unit.fragments.size(), 3U);

  using S = core::coverage::CoverageEntryState;
  auto ledger = MUST(core::coverage::CoverageLedger::new_v2(workspace, selection, "What is in it?"));
  // Entries run unit, its fragments, next unit: a covered unit, a failed one
  // with a failed fragment, a skipped one with two skipped fragments.
  const std::vector<S> states = {S::Covered, S::Covered, S::Covered, S::Covered, S::Failed,  S::Covered,
                                 S::Failed,  S::Covered, S::Skipped, S::Skipped, S::Covered, S::Skipped};
  // Three units with three fragments each make 3 * (1 + 3) = 12 entries. The states are paired
  // with entries by index alone, so a different split has to stop the test here.
  ASSERT_EQ(ledger.payload.entries.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i)
    set_coverage_entry_state(ledger.payload.entries[i], states[i]);
  // The edits above changed the payload under the ledger's hash, so the hash is computed anew
  // before the ledger is validated and stored.
  ASSERT_OK(ledger.rehash());
  ASSERT_OK(ledger.validate(workspace, selection));

  add_run_row("run1", 1);
  add_run_row("run2", 2);
  ASSERT_OK(storage::agent_run_repository::insert_resource_workspace(db(), "run1", "rt", selection, workspace,
                                                                     &ledger, "2027-01-01T00:00:01Z"));
  ASSERT_OK(storage::agent_run_repository::insert_resource_workspace(db(), "run2", "rt", selection, workspace,
                                                                     nullptr, "2027-01-01T00:00:01Z"));

  const auto counts = VALUE_OR_FAIL(
      persisted_coverage_counts(*store, "rt", "run1", selection, workspace.manifest, provider_clock()));
  // Covered fragments are 3 in the first unit, 2 in the second and 1 in the third. Failed and
  // skipped entries count units and fragments together: one unit and one fragment failed, one unit
  // and two fragments were skipped.
  EXPECT_EQ(counts, (CoverageLedgerCounts{.total_units = 3,
                                          .covered_units = 1,
                                          .total_fragments = 9,
                                          .covered_fragments = 6,
                                          .failed_entries = 2,
                                          .skipped_entries = 3,
                                          .resource_failures = 0}));
  // A run without a ledger, or no run at all.
  EXPECT_EQ(persisted_coverage_counts(*store, "rt", "run2", selection, workspace.manifest, provider_clock())
                .error(),
            DocumentAgentResourceError::StateInvalid);
  EXPECT_EQ(persisted_coverage_counts(*store, "rt", "run9", selection, workspace.manifest, provider_clock())
                .error(),
            DocumentAgentResourceError::StateInvalid);
  // A changed block fails before the ledger is read.
  sql("UPDATE blocks SET version = version + 1 WHERE id = 't-b1'");
  // This is the run that was counted successfully above, and its stored ledger has not changed.
  // Only the block's version moved, so the error comes from comparing the workspace with the
  // current blocks.
  EXPECT_EQ(persisted_coverage_counts(*store, "rt", "run1", selection, workspace.manifest, provider_clock())
                .error(),
            DocumentAgentResourceError::ContentChanged);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
