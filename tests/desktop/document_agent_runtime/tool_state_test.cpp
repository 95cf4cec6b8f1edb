/*
 * Exercises the tool state from its construction out of a frozen document, through validation, to
 * its JSON form, and then the JSON form of terminal actions. Refusals are mostly table driven: a
 * row names one input and its expected outcome, and a loop below the table runs it. Validation
 * cases start from a copy of one good state, so a refusal points at what that row altered. The
 * JSON tests pin the written text first, then read it back and compare values, so writer and
 * reader are held to each other.
 */
#include "desktop/document_agent_runtime/tool_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/agent_tools/tool_registry.h"
#include "core/json/json_reader.h"
#include "tests/desktop/document_agent_runtime/tool_state_fixture.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using testing::document_of;
using testing::edit_scope_over;
using testing::state_clock;
using E = DocumentAgentToolStateError;

class ToolStateTest : public testing::ToolStateStoreTest {};

// The result passes validation as long as source_file_id names a readable source, so a test can
// break just the field it is about. Chunk "c1" gets citation id "cite-c1". Designated initializers
// are evaluated in order, which lets citation_id read chunk_id before a later initializer moves it
// away.
DocumentAgentCitationCandidate sample_candidate(std::string chunk_id, std::string source_file_id) {
  return {.citation_id = "cite-" + chunk_id,
          .source_file_id = std::move(source_file_id),
          .chunk_id = std::move(chunk_id),
          .file_name = "a.txt",
          .heading = std::nullopt,
          .page_number = std::nullopt,
          .excerpt = "some text",
          .chunk_hash = std::string(64, 'e')};
}

// Each refused input goes to from_frozen_document directly, and the expected error tells which
// check answered. Afterwards the same scope and the unchanged document must build, which shows
// that the refusals come from the altered inputs.
TEST_F(ToolStateTest, BuildingRefusesInTheFixedOrder) {
  const core::model::Document d = document_of({"alpha", "beta", "gamma"});
  const core::scope::TaskScope scope = edit_scope_over(d);

  core::model::Document moved = d;
  // The document is built at revision 7, so 8 is a move of one revision with all the content
  // unchanged.
  moved.revision = 8;
  core::model::Document foreign = d;  // same id and revision, none of the readable Blocks
  for (auto& b : foreign.blocks) b.id = "x" + b.id;
  core::model::Document changed = d;
  // The hash is recomputed so that the block agrees with itself. What is left to detect is the
  // difference from the content frozen in the scope.
  changed.blocks[1].content = "beta!";
  changed.blocks[1].recompute_hash();
  // Lists b0 and b1 of the three blocks, which leaves b2 unread. Under full coverage that gap is
  // an error, while the scope is otherwise made from the same document.
  core::scope::TaskScope full = MUST(core::scope::TaskScope::for_document_blocks(
      "t", "edit", d, {"b0", "b1"}, core::agent_draft::testing::kDraftFreezeClock));
  full.read_scope.mode = core::scope::ReadMode::FullCoverage;

  struct Case {
    const char* name;
    std::string task_id;
    const core::scope::TaskScope* scope;
    const core::model::Document* document;
    E error;
  };
  // The first row carries two faults, a wrong task id and a moved revision. It must report the
  // task id's error, which fixes the order of those two checks.
  const std::vector<Case> cases = {
      // The task id is checked before the document is looked at.
      {"other task", "u", &scope, &moved, E::ToolStateInvalid},
      {"moved revision", "t", &scope, &moved, E::FrozenContentChanged},
      {"changed block", "t", &scope, &changed, E::FrozenContentChanged},
      {"nothing readable", "t", &scope, &foreign, E::ObjectNotInScope},
      {"full coverage, one block unread", "t", &full, &d, E::ToolStateInvalid},
  };
  for (const Case& c : cases) {
    const auto built = DocumentAgentToolState::from_frozen_document(c.task_id, *c.scope, *c.document,
                                                                    kDefaultMaxDraftBytes, state_clock());
    // ASSERT ends the test here, because the next line reads error(), which is only meaningful
    // when no value was returned.
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
  }

  const auto state = VALUE_OR_FAIL(
      DocumentAgentToolState::from_frozen_document("t", scope, d, kDefaultMaxDraftBytes, state_clock()));
  // The ids follow document order. A newly built state also starts with an empty plan and no
  // citation candidates.
  EXPECT_EQ(state.target_readable_block_ids, (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_EQ(state.base_blocks, d.blocks);
  EXPECT_EQ(state.base_revision, 7);
  EXPECT_TRUE(state.plan.empty());
  EXPECT_TRUE(state.citation_candidates.empty());

  EXPECT_TRUE(state.revalidate_frozen_document(d, state_clock()).has_value());
  // Revalidation has one answer for every kind of drift. The foreign document, refused as
  // ObjectNotInScope when building, is reported as FrozenContentChanged here, since the state
  // already holds the blocks it was built from.
  for (const auto* live : {&moved, &changed, &foreign}) {
    EXPECT_EQ(state.revalidate_frozen_document(*live, state_clock()).error(), E::FrozenContentChanged);
  }
}

// Applies one change per row to a copy of a valid state and checks which error validate returns.
// Rows with no error are the accepted neighbours of refused ones, so a check that became too
// strict would fail as well.
TEST_F(ToolStateTest, ValidateRefusesBrokenStates) {
  const auto source = ready_source("a.txt", {"one"});
  const core::model::Document d = document_of({"alpha", "beta"});
  const DocumentAgentToolState good = new_state(d, {source});

  using Break = std::function<void(DocumentAgentToolState&)>;
  struct Case {
    const char* name;
    Break change;
    // Empty means that the changed state must still be valid.
    std::optional<E> error;
  };
  // 239 + 1 = 240 characters, the longest excerpt accepted. A later row appends one more character
  // to reach 241 and expects a refusal.
  const std::string excerpt_240 = std::string(239, 'x') + "y";
  const std::vector<Case> cases = {
      {"task", [](auto& s) { s.task_id = "u"; }, E::ToolStateInvalid},
      {"revision", [](auto& s) { s.base_revision = 8; }, E::ToolStateInvalid},
      {"counts", [](auto& s) { s.target_readable_block_ids.pop_back(); }, E::ToolStateInvalid},
      {"plan with two in progress",
       [](auto& s) {
         // Both steps have clean text, so the refusal comes from the two statuses together: at
         // most one step may be in progress.
         s.plan = {{"a", core::agent_tools::DocumentAgentPlanStepStatus::InProgress},
                   {"b", core::agent_tools::DocumentAgentPlanStepStatus::InProgress}};
       },
       E::ToolStateInvalid},
      {"plan step untrimmed",
       [](auto& s) {
         // The leading space is the fault; step text must arrive already trimmed, as validate
         // refuses it and does not trim it.
         s.plan = {{" a", {}}};
       },
       E::ToolStateInvalid},
      // A plan failure hides a draft failure.
      {"plan before draft",
       [](auto& s) {
         s.plan = {{" a", {}}};
         s.draft.revision = 3;
       },
       E::ToolStateInvalid},
      {"draft", [](auto& s) { s.draft.blocks.pop_back(); }, E::InvalidDraftPatch},
      {"base block changed",
       [](auto& s) {
         // Content and hash are changed together, so the block stays consistent in itself and the
         // refusal cannot be put down to a stale hash.
         s.base_blocks[0].content = "zz";
         s.base_blocks[0].recompute_hash();
       },
       E::ToolStateInvalid},
      {"base block repeated",
       [](auto& s) {
         // Block and id are repeated together, so both lists still hold two entries that match
         // pair by pair.
         s.base_blocks[1] = s.base_blocks[0];
         s.target_readable_block_ids[1] = s.base_blocks[0].id;
       },
       E::ToolStateInvalid},
      {"ids differ", [](auto& s) { s.target_readable_block_ids[0] = "b9"; }, E::ToolStateInvalid},
      {"candidate ok", [&](auto& s) { s.citation_candidates = {sample_candidate("c1", source.id)}; },
       std::nullopt},
      {"240-character excerpt",
       [&](auto& s) {
         s.citation_candidates = {sample_candidate("c1", source.id)};
         s.citation_candidates[0].excerpt = excerpt_240;
       },
       std::nullopt},
      {"241-character excerpt",
       [&](auto& s) {
         s.citation_candidates = {sample_candidate("c1", source.id)};
         s.citation_candidates[0].excerpt = excerpt_240 + "z";
       },
       E::ToolStateInvalid},
      {"excerpt ends in a line break",
       [&](auto& s) {
         s.citation_candidates = {sample_candidate("c1", source.id)};
         // Length is no issue with five characters; the trailing line break alone makes this
         // excerpt invalid.
         s.citation_candidates[0].excerpt = "text\n";
       },
       E::ToolStateInvalid},
      {"repeated chunk",
       [&](auto& s) {
         s.citation_candidates = {sample_candidate("c1", source.id), sample_candidate("c1", source.id)};
         // A different citation id leaves the chunk id as the repeated key. The next row does the
         // reverse, with chunks c1 and c2 sharing one citation id, so each of the two must be
         // unique by itself.
         s.citation_candidates[1].citation_id = "cite-other";
       },
       E::ToolStateInvalid},
      {"repeated citation id",
       [&](auto& s) {
         s.citation_candidates = {sample_candidate("c1", source.id), sample_candidate("c2", source.id)};
         s.citation_candidates[1].citation_id = s.citation_candidates[0].citation_id;
       },
       E::ToolStateInvalid},
      {"upper-case chunk hash",
       [&](auto& s) {
         s.citation_candidates = {sample_candidate("c1", source.id)};
         // Still 64 hexadecimal digits, so only the letter case differs from the accepted
         // candidate. Hashes are compared as text elsewhere in these tests, and one spelling keeps
         // equal hashes equal.
         s.citation_candidates[0].chunk_hash = std::string(64, 'E');
       },
       E::ToolStateInvalid},
      {"unreadable source", [](auto& s) { s.citation_candidates = {sample_candidate("c1", "elsewhere")}; },
       E::ToolStateInvalid},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    DocumentAgentToolState state = good;
    c.change(state);
    const auto valid = state.validate(kDefaultMaxDraftBytes, state_clock());
    if (c.error) {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(valid.has_value()) << c.name;
    }
  }
  // The untouched state fails too once the byte limit is 0, which shows that the limit is applied
  // on validation and has an error of its own.
  EXPECT_EQ(good.validate(0, state_clock()).error(), E::DraftTooLarge);
}

// Writes one state with a plan step and a candidate, then derives every other input from that
// text, so each accepted or refused variant differs from a known good one in a single respect.
TEST_F(ToolStateTest, StateJsonReadsStrictlyInBothForms) {
  const auto source = ready_source("a.txt", {"one"});
  DocumentAgentToolState state = new_state(document_of({"alpha", "beta"}), {source});
  state.plan = {{"read", core::agent_tools::DocumentAgentPlanStepStatus::InProgress}};
  state.citation_candidates = {sample_candidate("c1", source.id)};
  const std::string text = text_of(state);
  // nlohmann::json keeps object keys sorted and dumps without spaces. Dumping the parsed value
  // back to the identical text therefore proves that the writer does both.
  const nlohmann::json value = nlohmann::json::parse(text);

  // Every field written, keys sorted, absent heading and page as null.
  EXPECT_EQ(value.dump(), text);
  // Seven required fields plus plan and citationCandidates, the two that may be left out.
  EXPECT_EQ(value.size(), 9U);
  EXPECT_TRUE(value["citationCandidates"][0]["heading"].is_null());
  EXPECT_TRUE(value["citationCandidates"][0]["pageNumber"].is_null());
  EXPECT_EQ(VALUE_OR_FAIL(parse_tool_state(text)), state);

  // Leaving the two lists out reads as empty lists. Writing them as null is refused further down,
  // so absent and null are not interchangeable here.
  nlohmann::json bare = value;
  bare.erase("plan");
  bare.erase("citationCandidates");
  const DocumentAgentToolState read_bare = VALUE_OR_FAIL(parse_tool_state(bare.dump()));
  EXPECT_TRUE(read_bare.plan.empty());
  EXPECT_TRUE(read_bare.citation_candidates.empty());

  // The positional form: values in declared order, the defaulted tail left off.
  const nlohmann::json positional = {value["taskId"],
                                     value["scope"],
                                     value["documentId"],
                                     value["baseRevision"],
                                     value["targetReadableBlockIds"],
                                     value["baseBlocks"],
                                     value["draft"]};
  EXPECT_EQ(VALUE_OR_FAIL(parse_tool_state(positional.dump())), read_bare);

  // The text without its opening brace, so that a second taskId can be put in front. A
  // nlohmann::json object cannot hold the same key twice, which is why repeated keys are spliced
  // into the text.
  const std::string tail = text.substr(1);
  const std::string plan_step = value["plan"][0].dump();
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"plan null",
       [&] {
         nlohmann::json v = value;
         v["plan"] = nullptr;
         return v.dump();
       }()},
      {"candidates null",
       [&] {
         nlohmann::json v = value;
         v["citationCandidates"] = nullptr;
         return v.dump();
       }()},
      {"unlisted key",
       [&] {
         nlohmann::json v = value;
         v["extra"] = 1;
         return v.dump();
       }()},
      {"repeated key", R"({"taskId":"t",)" + tail},
      {"repeated key in a plan step",
       [&] {
         std::string t = text;
         // The search finds the step because the full text equals value.dump(), so the nested step
         // has the very same bytes as its own dump.
         t.replace(t.find(plan_step), plan_step.size(),
                   R"({"status":"pending","status":"pending","step":"read"})");
         return t;
       }()},
      {"missing draft",
       [&] {
         nlohmann::json v = value;
         v.erase("draft");
         return v.dump();
       }()},
      {"revision beyond 64 bits",
       [&] {
         nlohmann::json v = value;
         // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one. The
         // reader must refuse it and not let it wrap to -1.
         v["baseRevision"] = 18446744073709551615ULL;
         return v.dump();
       }()},
      {"candidate key unlisted",
       [&] {
         nlohmann::json v = value;
         v["citationCandidates"][0]["ordinal"] = 1;
         return v.dump();
       }()},
  };
  for (const auto& [name, refused_text] : refused) {
    EXPECT_FALSE(parse_tool_state(refused_text).has_value()) << name;
  }

  // A candidate without heading and page reads them as absent.
  nlohmann::json candidate = value["citationCandidates"][0];
  candidate.erase("heading");
  candidate.erase("pageNumber");
  const auto node = VALUE_OR_FAIL(core::json::parse(candidate.dump()));
  const DocumentAgentCitationCandidate read = VALUE_OR_FAIL(read_citation_candidate(node));
  EXPECT_EQ(read, state.citation_candidates[0]);
  // Writing the candidate puts heading and pageNumber back as null, so the short form read above
  // is normalised to the full one.
  EXPECT_EQ(citation_candidate_value(read), value["citationCandidates"][0]);
}

// The reader takes an object with its keys in any order, or an array with the kind first, while
// the writer has one fixed spelling with kind leading.
TEST(TerminalActionJson, ReadsKindAnywhereAndRefusesOthers) {
  const terminal_action::CompleteNoChanges done{"nothing to change"};
  EXPECT_EQ(terminal_action_json(done), R"({"kind":"completeNoChanges","reason":"nothing to change"})");
  const std::vector<std::string> same = {
      R"({"kind":"completeNoChanges","reason":"nothing to change"})",
      R"({"reason":"nothing to change","kind":"completeNoChanges"})",
      R"(["completeNoChanges","nothing to change"])",
  };
  for (const auto& text : same)
    EXPECT_EQ(VALUE_OR_FAIL(parse_terminal_action(text)), DocumentAgentTerminalAction(done)) << text;
  // The rows cover an unlisted key, repeated keys including kind itself, fields of another kind
  // missing or null, an unknown kind, no kind at all, and an array that stops after its kind.
  const std::vector<std::string> refused = {
      R"({"kind":"completeNoChanges","reason":"r","extra":1})",
      R"({"kind":"completeNoChanges","reason":"r","reason":"r"})",
      R"({"kind":"completeNoChanges","kind":"completeNoChanges","reason":"r"})",
      R"({"kind":"submitAnswer","answer":"a"})",
      R"({"kind":"stop","reason":"r"})",
      R"({"reason":"r"})",
      R"(["pauseInsufficientContext"])",
      R"({"kind":"submitAnswer","answer":"a","citations":null})",
      // Its operations are read as every patch operation is: a numeric tag is refused.
      R"({"kind":"submitProposal","proposal_id":"p","proposal_created_at":"2027-01-15T08:00:00Z",)"
      R"("summary":"s","citation_ids":[],"operations":[{"operation":2,"block_id":"b","expected_hash":"h"}]})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_terminal_action(text).has_value()) << text;
  // The same proposal as the last refused one, except that the operation tag is the text
  // "delete_block" and not the number 2. Its acceptance pins the earlier refusal to the tag.
  EXPECT_TRUE(
      parse_terminal_action(
          R"({"kind":"submitProposal","proposal_id":"p","proposal_created_at":"2027-01-15T08:00:00Z",)"
          R"("summary":"s","citation_ids":[],)"
          R"("operations":[{"operation":"delete_block","block_id":"b","expected_hash":"h"}]})")
          .has_value());

  const terminal_action::SubmitAnswer answer{
      .answer = "yes",
      .citations = {core::agent_tools::CoverageDigestCitation{"fd_" + std::string(64, 'a')}}};
  EXPECT_EQ(VALUE_OR_FAIL(parse_terminal_action(terminal_action_json(answer))),
            DocumentAgentTerminalAction(answer));
}

// The fraction is written with no digits, three or nine, whichever is the shortest that loses
// nothing, and the parsed action must equal the one written.
TEST(TerminalActionJson, ProposalTimeKeepsTheDigitsItNeeds) {
  struct Case {
    core::Timestamp at;
    std::string text;
  };
  // 120,000,000 ns is a whole 120 ms, so three digits do. 120,500 ns is 120.5 microseconds, which
  // needs all nine digits: .000120500.
  const std::vector<Case> cases = {
      {core::Timestamp::from_unix(1'800'000'000), "2027-01-15T08:00:00Z"},
      {core::Timestamp::from_unix(1'800'000'000, 120'000'000), "2027-01-15T08:00:00.120Z"},
      {core::Timestamp::from_unix(1'800'000'000, 120'500), "2027-01-15T08:00:00.000120500Z"},
  };
  for (const Case& c : cases) {
    const terminal_action::SubmitProposal proposal{.proposal_id = "p",
                                                   .proposal_created_at = c.at,
                                                   .summary = "s",
                                                   .citation_ids = {},
                                                   .operations = {}};
    const nlohmann::json value = terminal_action_value(proposal);
    EXPECT_EQ(value["proposal_created_at"].get<std::string>(), c.text);
    EXPECT_EQ(VALUE_OR_FAIL(parse_terminal_action(value.dump())), DocumentAgentTerminalAction(proposal));
  }
  // Any RFC 3339 offset reads back as the same instant.
  const auto shifted = VALUE_OR_FAIL(parse_terminal_action(
      R"({"kind":"submitProposal","proposal_id":"p","proposal_created_at":"2027-01-15T09:00:00+01:00",)"
      R"("summary":"s","citation_ids":[],"operations":[]})"));
  // 09:00 at +01:00 is 08:00 UTC, the same instant as the first row above. The offset itself is
  // not kept.
  EXPECT_EQ(std::get<terminal_action::SubmitProposal>(shifted).proposal_created_at,
            core::Timestamp::from_unix(1'800'000'000));
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
