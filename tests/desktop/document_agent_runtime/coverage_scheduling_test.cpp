// Scheduling the phases of a full-coverage reading over an in-memory
// workspace: the exact bytes of a map phase, a batch shrinking until its
// request fits, refusals that leave the checkpoint as it was, and the wire
// check a full-coverage task passes before it is queued.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/agent_protocol/model_request.h"
#include "core/agent_protocol/opening_messages.h"
#include "core/tasks/agent_task.h"
#include "desktop/document_agent_runtime/coverage_phases.h"
#include "tests/core/resource_workspace/resource_fixtures.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

namespace rw = core::resource_workspace;
namespace sch = core::coverage_scheduler;
using core::agent_protocol::DocumentAgentModelMessage;
using core::agent_run::DocumentAgentBudget;

// One question serves as the scope's instruction, the ledger's question and the argument of each
// phase call. That keeps a message built by the helpers below comparable byte for byte with the
// one a schedule stores.
constexpr std::string_view kQuestion = "名字为张三，在哪？";

struct SourceSpec {
  std::vector<std::string> chunks;
  // Required unless a test says otherwise; an optional source adds no fragments to the work list.
  rw::ResourceRequirement requirement = rw::ResourceRequirement::Required;
};

// A full-coverage reading of target "d1" (Blocks `blocks`) and the source
// files "s0", "s1", … as its references, ready for its first scheduling.
struct Reading {
  std::vector<core::model::Document> documents;
  std::vector<rw::LoadedSource> sources;
  core::scope::TaskScope scope;
  rw::ResourceSelection selection;
  rw::ResourceWorkspace workspace;
  core::coverage::CoverageLedger ledger;
  core::agent_tools::DocumentAgentToolRegistry registry;
  // The tests look here for the effect of a schedule: one more message and a filled `scheduled`
  // phase on success, no change to either on refusal.
  DocumentAgentRuntimeCheckpoint checkpoint;

  RunnerResult<void> schedule(const DocumentAgentBudget& budget) {
    return schedule_coverage_phase(checkpoint, ledger, workspace, kQuestion, 1, 32, registry, budget);
  }
};

// Builds the parts in the order they depend on each other: documents and sources, then the scope
// over them, the selection within that scope, the workspace from all of these, and last the ledger
// and the tool registry. Any failing step stops at its MUST.
Reading reading_over(const std::vector<std::string>& blocks, const std::vector<SourceSpec>& sources = {}) {
  Reading r;
  r.documents.push_back(rw::testing::doc_of("d1", blocks));
  std::vector<rw::ResourceSelectionReference> references;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The same id goes to the loaded source and to its reference, which ties the selection to the
    // file; two sources give "s0" and "s1".
    const std::string id = "s" + std::to_string(i);
    r.sources.push_back(rw::testing::source_of(id, sources[i].chunks));
    references.push_back(rw::testing::source_ref(id, sources[i].requirement));
  }
  r.scope = rw::testing::scope_over(r.documents, r.sources);
  r.scope.instruction = std::string(kQuestion);
  const auto clock = rw::testing::held();
  r.selection = MUST(rw::ResourceSelection::create(r.scope, "d1", rw::ResourceRetrievalPolicy::CoverageFirst,
                                                   rw::testing::qa_schema(), references, clock));
  r.workspace = MUST(rw::ResourceWorkspace::build(r.scope, r.selection, r.documents, r.sources, clock));
  r.ledger = MUST(core::coverage::CoverageLedger::new_v2(r.workspace, r.selection, kQuestion));
  r.registry = MUST(core::agent_tools::DocumentAgentToolRegistry::for_resource_workspace(
      r.scope, r.selection, core::agent_run::DocumentAgentDeliveryMode::Answer, clock));
  // Scheduling needs this runtime to be present: without it the checkpoint is refused as
  // InvalidCheckpoint.
  r.checkpoint.coverage_runtime.emplace();
  r.checkpoint.coverage_runtime->planned_model_calls = 1;
  r.checkpoint.coverage_runtime->worst_case_model_calls = 1;
  // Two opening messages, so a checkpoint holds three after a successful schedule and still two
  // after a refused one. The size checks count on these exact messages as well.
  r.checkpoint.messages = {
      DocumentAgentModelMessage::system(std::string(core::agent_protocol::context::system_text())),
      DocumentAgentModelMessage::user("The task.")};
  return r;
}

// The phase message of the first `n` fragments of the work list.
std::string map_phase_text(const Reading& r, std::size_t n) {
  const auto work = MUST(coverage_fragment_work(r.workspace, kQuestion));
  // The count is capped at the length of the list because `first` on a span is undefined beyond
  // its end.
  const auto phase =
      MUST(coverage_map_phase(r.workspace, kQuestion, std::span(work).first(std::min(n, work.size()))));
  return MUST(coverage_phase_text(phase));
}

// The compact length of the request that sends `text` after the reading's messages.
std::size_t request_bytes(const Reading& r, std::string text) {
  // Works on a copy, so measuring a request leaves the reading's own messages as they were.
  auto messages = r.checkpoint.messages;
  messages.push_back(DocumentAgentModelMessage::user(std::move(text)));
  // The hard limits apply here and not the limit under test, since the length is needed even for
  // requests that a smaller limit would refuse.
  const auto request = MUST(core::agent_protocol::DocumentAgentModelRequest::create(
      std::move(messages), r.registry, DocumentAgentBudget::hard_limits()));
  return MUST(core::agent_protocol::request_text(request)).size();
}

// Sets the byte limit and the token limit to the same number and leaves the rest at the hard
// limits. One number then marks the boundary: a request of exactly `bytes` bytes is expected to
// fit, and one byte less to refuse it.
DocumentAgentBudget request_limit(std::uint64_t bytes) {
  auto budget = DocumentAgentBudget::hard_limits();
  budget.max_model_request_bytes = bytes;
  budget.max_model_input_tokens = bytes;
  return budget;
}

// Turns success into "ok" and a failure into its error name, so that tables can hold both as plain
// strings and a mismatch prints readably.
std::string error_name(const RunnerResult<void>& result) {
  return result ? "ok" : std::string(runner_error_name(result.error()));
}

// Small chunks, each its own unit of one fragment.
SourceSpec small_chunks(std::size_t n,
                        rw::ResourceRequirement requirement = rw::ResourceRequirement::Required) {
  SourceSpec spec{.chunks = {}, .requirement = requirement};
  // The index makes each chunk's text different: two chunks begin with 第0段 and 第1段.
  for (std::size_t i = 0; i < n; ++i)
    spec.chunks.push_back("第" + std::to_string(i) + "段：名字为张三的人来过。");
  return spec;
}

TEST(CoverageSchedulingTest, AMapPhaseMessageIsByteForByteItsGolden) {
  // Written by Python's json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False).
  std::ifstream in(
      std::filesystem::path(ORVO_SOURCE_DIR) / "tests/reference/golden/document_agent/map_phase.txt",
      std::ios::binary);
  // Read in binary mode so that no line-ending translation can alter the bytes being compared.
  const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A golden file that can't be opened also reads as empty, so this stops the test before a
  // misleading comparison.
  ASSERT_FALSE(golden.empty());

  rw::ResourceWorkspace workspace;
  // Adds an item with one unit and one fragment to the workspace, and returns the work entry that
  // points to it by the same ids and hash. The workspace is thus filled while `work` is being
  // initialised, before the phase is built from both.
  const auto add = [&](std::string resource, std::string unit, std::string fragment, char hash,
                       std::string text) {
    rw::ResourceWorkspaceItem item;
    item.resource_id = resource;
    rw::ResourceUnit u;
    u.unit_id = unit;
    rw::ResourceFragment f;
    f.fragment_id = fragment;
    // The length must be taken before the next line moves the text away. It counts UTF-8 bytes,
    // not characters.
    f.byte_end = text.size();
    f.text = std::move(text);
    // Has the form of a SHA-256 hash but isn't computed from the text; the workspace and the work
    // entry only have to carry the same value.
    f.fragment_hash = "sha256:" + std::string(64, hash);
    u.fragments.push_back(f);
    item.units.push_back(std::move(u));
    workspace.items.push_back(std::move(item));
    return sch::CoverageFragmentWork{.resource_id = resource,
                                     .unit_id = unit,
                                     .fragment_id = fragment,
                                     .fragment_hash = "sha256:" + std::string(64, hash),
                                     .wire_bytes = 1};
  };
  // The texts mix characters JSON has to escape (newline, tab, quote, backslash) with ones the
  // golden's settings leave as they are (slash, Chinese, emoji), so a change in escaping shows up
  // in the bytes.
  const std::vector<sch::CoverageFragmentWork> work = {
      add("r:000", "u:000:000", "f:000:000:000", '1', "名字为张三的人住在北京。\n他说：\"你好\"\t再见 😀"),
      add("r:001", "u:001:002", "f:001:002:001", '2', "No names here; a backslash \\ and a slash /.")};
  const auto phase = VALUE_OR_FAIL(coverage_map_phase(workspace, kQuestion, work));
  const std::string text = VALUE_OR_FAIL(coverage_phase_text(phase));
  EXPECT_EQ(text, golden);
  // The first newline comes right after the prefix, which is what lets the code below cut the JSON
  // off at that point.
  EXPECT_EQ(text.find('\n'), kCoveragePhasePrefix.size());

  // jq's sorted compact form of the JSON part is the same bytes.
  ::orvo::testing::TempDirectory dir;
  const auto file = dir.path() / "phase.json";
  const std::string json = text.substr(text.find('\n') + 1);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before jq
  // opens the file.
  std::ofstream(file, std::ios::binary) << json;
  const auto jq = ::orvo::testing::run_command("jq -cS . " + ::orvo::testing::shell_quote(file.string()));
  EXPECT_EQ(jq.exit_code, 0);
  // jq ends its output with a newline that the message doesn't have.
  EXPECT_EQ(jq.out, json + "\n");

  // A fragment the workspace does not hold.
  auto stray = work;
  // Only the fragment id is changed; its resource and unit still exist. One unknown fragment is
  // enough to refuse the whole phase, although the first entry is valid.
  stray[1].fragment_id = "f:001:002:009";
  EXPECT_EQ(runner_error_name(coverage_map_phase(workspace, kQuestion, stray).error()), "InvalidCheckpoint");
}

TEST(CoverageSchedulingTest, ABatchTooLargeForTheRequestShrinksOneFragmentAtATime) {
  const Reading base = reading_over({"开头。"}, {small_chunks(5)});
  const auto work = MUST(coverage_fragment_work(base.workspace, kQuestion));
  // One fragment from the target's block and five from the source's chunks.
  ASSERT_EQ(work.size(), 6U);
  // The leading 0 makes the index equal the number of fragments: `sizes[3]` is the request length
  // with three.
  std::vector<std::size_t> sizes = {0};
  for (std::size_t n = 1; n <= 4; ++n) sizes.push_back(request_bytes(base, map_phase_text(base, n)));
  struct Case {
    std::uint64_t limit;
    std::size_t batch;  // 0: refused
  };
  // Each limit sits on a boundary. `sizes[4]` just holds four fragments; one byte less leaves
  // three, `sizes[3] - 1` leaves two, and `sizes[1] - 1` can't hold even one.
  const std::vector<Case> cases = {
      {sizes[4], 4}, {sizes[4] - 1, 3}, {sizes[3] - 1, 2}, {sizes[2] - 1, 1}, {sizes[1] - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // A successful schedule changes the checkpoint, and a second one on it would be refused, so
    // each case starts from a fresh copy.
    Reading r = base;
    const auto scheduled = r.schedule(request_limit(c.limit));
    if (c.batch == 0) {
      // Even one fragment alone is too large: nothing changes.
      EXPECT_EQ(error_name(scheduled), "InvalidSetup");
      EXPECT_EQ(r.checkpoint.messages, base.checkpoint.messages);
      EXPECT_EQ(r.checkpoint.coverage_runtime, base.checkpoint.coverage_runtime);
      continue;
    }
    ASSERT_EQ(error_name(scheduled), "ok");
    const auto& phase = r.checkpoint.coverage_runtime->scheduled;
    ASSERT_TRUE(phase);
    const auto* batch = std::get_if<sch::MapBatch>(&phase->action);
    ASSERT_NE(batch, nullptr);
    // The batch has to be the first fragments of the work list in their order, since shrinking
    // drops them from the end.
    EXPECT_EQ(batch->fragments,
              std::vector(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(c.batch)));
    // The message stored is the one measured.
    ASSERT_EQ(r.checkpoint.messages.size(), 3U);
    EXPECT_EQ(r.checkpoint.messages.back().content, map_phase_text(base, c.batch));
    EXPECT_EQ(phase->model_call_sequence, 1U);
  }
}

TEST(CoverageSchedulingTest, SchedulingTwiceIsRefusedAndLeavesOnePhaseMessage) {
  Reading r = reading_over({"开头。"}, {small_chunks(2)});
  ASSERT_EQ(error_name(r.schedule(DocumentAgentBudget::hard_limits())), "ok");
  // Copied after the first success, so the comparison below shows that the refused second call
  // added no message and kept the phase already scheduled.
  const DocumentAgentRuntimeCheckpoint once = r.checkpoint;
  EXPECT_EQ(error_name(r.schedule(DocumentAgentBudget::hard_limits())), "InvalidCheckpoint");
  EXPECT_EQ(r.checkpoint.messages, once.messages);
  EXPECT_EQ(r.checkpoint.messages.size(), 3U);
  EXPECT_EQ(r.checkpoint.coverage_runtime, once.coverage_runtime);
  // A checkpoint without a coverage runtime has nothing to schedule.
  Reading plain = reading_over({"开头。"});
  plain.checkpoint.coverage_runtime.reset();
  EXPECT_EQ(error_name(plain.schedule(DocumentAgentBudget::hard_limits())), "InvalidCheckpoint");
  EXPECT_EQ(plain.checkpoint.messages.size(), 2U);
}

TEST(CoverageSchedulingTest, AnOptionalResourceContributesNoWorkAndIsNeverNamed) {
  Reading r = reading_over({"开头。"}, {small_chunks(1, rw::ResourceRequirement::Optional), small_chunks(2)});
  // The target comes first, then the sources in the order given: index 1 is the optional one and
  // index 2 the required one.
  ASSERT_EQ(r.workspace.items.size(), 3U);
  const std::string optional_id = r.workspace.items[1].resource_id;
  const std::string required_id = r.workspace.items[2].resource_id;
  const auto work = MUST(coverage_fragment_work(r.workspace, kQuestion));
  // One fragment from the target and two from the required source; the optional source's single
  // chunk isn't counted.
  ASSERT_EQ(work.size(), 3U);
  for (const auto& fragment : work) EXPECT_NE(fragment.resource_id, optional_id);
  ASSERT_EQ(error_name(r.schedule(DocumentAgentBudget::hard_limits())), "ok");
  const std::string& text = *r.checkpoint.messages.back().content;
  // The quotes are part of the search, so only the id as a complete JSON string matches, not a
  // longer string that happens to contain it.
  EXPECT_EQ(text.find("\"" + optional_id + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"" + required_id + "\""), std::string::npos) << text;
}

TEST(CoverageSchedulingTest, ThePreflightRefusesWhatAFullCoverageRunCouldNotSend) {
  const Reading base = reading_over({"开头。"}, {small_chunks(3)});
  const auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
      "w", std::string("d1"), base.scope, core::task::TaskExecutionMode::DocumentLoopV1,
      core::task::TaskPurpose::Conversation, rw::testing::held()));
  const std::size_t one_fragment = request_bytes(base, map_phase_text(base, 1));
  struct Case {
    std::string label;
    std::function<void(core::task::AgentTask&, rw::ResourceSelection&, DocumentAgentBudget&)> change;
    std::string expected;
  };
  // The first case changes nothing and must pass. That shows each later refusal comes from its own
  // single change and not from the shared setup.
  const std::vector<Case> cases = {
      {"every fragment fits", [](auto&, auto&, auto&) {}, "ok"},
      {"search-first selection",
       [](auto&, auto& s, auto&) { s.retrieval_policy = rw::ResourceRetrievalPolicy::SearchFirst; },
       "InvalidSetup"},
      {"no coverage schema", [](auto&, auto& s, auto&) { s.coverage_schema.reset(); }, "InvalidSetup"},
      {"schema version 2", [](auto&, auto& s, auto&) { s.coverage_schema->version = 2; }, "InvalidSetup"},
      {"an edit task", [](auto& t, auto&, auto&) { t.task_purpose = core::task::TaskPurpose::Edit; },
       "InvalidSetup"},
      {"a scope that may write",
       [](auto& t, auto&, auto&) {
         // Changes the scope held by the task copy; the base reading's scope stays as it is.
         t.scope.document_write_mode = core::scope::DocumentWriteMode::EditBlocks;
       },
       "InvalidSetup"},
      {"a budget no contract takes", [](auto&, auto&, auto& b) { b.max_model_turns = 0; }, "InvalidSetup"},
      // Measured after the test's own two messages; the preflight's opening
      // messages are longer still, so this limit fits no fragment there.
      {"no fragment fits alone", [&](auto&, auto&, auto& b) { b = request_limit(one_fragment); },
       "InvalidSetup"},
  };
  for (const Case& c : cases) {
    // The task, selection and budget are copied for each case because `change` edits them in
    // place. The document and workspace are shared and stay unmodified.
    auto t = task;
    auto selection = base.selection;
    auto budget = DocumentAgentBudget::hard_limits();
    c.change(t, selection, budget);
    EXPECT_EQ(error_name(validate_coverage_preflight_wire(t, base.documents[0], selection, base.workspace,
                                                          budget, rw::testing::held())),
              c.expected)
        << c.label;
  }
}

TEST(CoverageSchedulingTest, TheOneFragmentTooLargeForARequestFailsThePreflight) {
  // Two readings of the same shape; in the second one chunk is 3,000 bytes long.
  const Reading small = reading_over({"开头。"}, {SourceSpec{.chunks = {"短。", "也短。"}}});
  // The long chunk takes the place of one of 9 UTF-8 bytes, and its letters need no JSON escaping,
  // so the text grows by 2,991 bytes.
  const Reading large = reading_over({"开头。"}, {SourceSpec{.chunks = {"短。", std::string(3000, 'x')}}});
  const auto preflight = [](const Reading& r, const DocumentAgentBudget& budget) {
    const auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        "w", std::string("d1"), r.scope, core::task::TaskExecutionMode::DocumentLoopV1,
        core::task::TaskPurpose::Conversation, rw::testing::held()));
    return error_name(validate_coverage_preflight_wire(task, r.documents[0], r.selection, r.workspace, budget,
                                                       rw::testing::held()));
  };
  // The smallest request limit the small reading passes with.
  const auto hard = DocumentAgentBudget::hard_limits();
  std::uint64_t low = 1;
  // `request_limit` writes one number into both limits, so the search starts from the smaller of
  // the two hard limits to exceed neither.
  std::uint64_t high = std::min(hard.max_model_request_bytes, hard.max_model_input_tokens);
  // The search never tests its upper end again, so that end has to be known to pass first.
  ASSERT_EQ(preflight(small, request_limit(high)), "ok");
  // Throughout the loop `high` passes and limits below `low` are taken to fail, which relies on a
  // larger limit never turning a pass into a refusal. With 1 and 8 the middle is 4: a pass moves
  // `high` to 4, a refusal moves `low` to 5. The two meet at the smallest passing limit.
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (preflight(small, request_limit(middle)) == "ok") {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  // Confirms the boundary from below: one byte less is refused.
  EXPECT_EQ(preflight(small, request_limit(low - 1)), "InvalidSetup");
  // The limit that just suits the small reading refuses the large one, although its other
  // fragments would fit: a single oversized fragment fails the whole preflight.
  EXPECT_EQ(preflight(large, request_limit(low)), "InvalidSetup");
  // Raising the limit by 3,000 covers the 2,991 extra bytes of text with a little to spare, so the
  // refusal above was due to size alone.
  EXPECT_EQ(preflight(large, request_limit(low + 3000)), "ok");
  EXPECT_EQ(preflight(large, hard), "ok");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
