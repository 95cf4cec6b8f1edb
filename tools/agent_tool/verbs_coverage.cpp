// `phase --db F --run R`: the coverage phase message a full-coverage run
// scheduled for its next model call, as stored in its checkpoint.
// `finalize answer|proposal --db F --run R`: finalizes the run and prints
// the stored answer result (the run's state for a proposal), or the
// runner's error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/agent_run/agent_run_state.h"
#include "core/result.h"
#include "core/tasks/document_answer.h"
#include "desktop/document_agent_runtime/runner.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace dar = desktop::document_agent_runtime;

// Both fields are plain strings because read_run_target gives a target only when it has found both
// flags.
struct RunTarget {
  std::string db;
  std::string run_id;
};

// "--db F --run R" in either order, nothing else.
std::optional<RunTarget> read_run_target(std::span<const std::string_view> args) {
  std::optional<std::string> db;
  std::optional<std::string> run;
  // Four words and no repeated flag together mean that both values are set after the loop. "--db A
  // --db B" has the right length, but its second pair matches neither branch and is refused, so
  // the dereferences below always find a value.
  if (args.size() != 4) return std::nullopt;
  for (std::size_t at = 0; at + 1 < args.size(); at += 2) {
    if (args[at] == "--db" && !db) {
      db = std::string(args[at + 1]);
    } else if (args[at] == "--run" && !run) {
      run = std::string(args[at + 1]);
    } else {
      return std::nullopt;
    }
  }
  return RunTarget{*db, *run};
}

// Shared by both verbs of this unit, so neither can create a store by a mistyped path. With the
// error code passed in, a path that cannot be examined counts as no file instead of throwing.
std::expected<storage::ProfileStore, std::string> open_existing(const std::string& path) {
  // Opening a missing path would create a store there.
  std::error_code missing;
  if (!std::filesystem::is_regular_file(path, missing)) return std::unexpected("no store file at " + path);
  return or_message(
      storage::ProfileStore::open_durable(std::filesystem::path(path), storage::RecoverInterruptedWork::No));
}

// Reads the phase message out of the decoded checkpoint without calling the runner. A refused
// checkpoint is printed by name as a normal result; only bad arguments and store failures come
// back as errors.
VerbResult phase_verb(std::span<const std::string_view> args, std::string_view, std::string& out) {
  const auto target = read_run_target(args);
  if (!target) return std::unexpected(std::string("phase takes --db F --run R"));
  auto store = TRY(open_existing(target->db));
  const auto detail = TRY(or_message(storage::AgentRunStore(store).get_document_agent_run(target->run_id)));
  const auto checkpoint = dar::decode_checkpoint(detail);
  if (!checkpoint) {
    out = std::string(dar::runner_error_name(checkpoint.error())) + "\n";
    return {};
  }
  // The phase message is the last one in the list, but only while a phase is scheduled; otherwise
  // the last message is something else. The order matters: the list must be known to be non-empty
  // before back() is called, and the content must be present before it is dereferenced below.
  if (!checkpoint->coverage_runtime || !checkpoint->coverage_runtime->scheduled ||
      checkpoint->messages.empty() || !checkpoint->messages.back().content) {
    out = "no phase scheduled\n";
    return {};
  }
  out = *checkpoint->messages.back().content + "\n";
  return {};
}

// Unlike phase, this hands the store to the runner, which does the finalizing, and prints what the
// runner gives back.
VerbResult finalize_verb(std::span<const std::string_view> args, std::string_view, std::string& out) {
  constexpr std::string_view kUsage = "finalize takes answer|proposal --db F --run R";
  if (args.empty() || (args[0] != "answer" && args[0] != "proposal"))
    return std::unexpected(std::string(kUsage));
  // Drops the op first, because read_run_target wants exactly four words: "answer --db F --run R"
  // is five, and four remain.
  const auto target = read_run_target(args.subspan(1));
  if (!target) return std::unexpected(std::string(kUsage));
  auto store = TRY(open_existing(target->db));
  const dar::DocumentAgentRunner runner;
  const auto finalized = args[0] == "answer" ? runner.finalize_answer(store, target->run_id)
                                             : runner.finalize_proposal(store, target->run_id);
  if (!finalized) {
    out = std::string(dar::runner_error_name(finalized.error())) + "\n";
    return {};
  }
  // An answer run that comes back without a document answer falls through to the state line, as a
  // proposal does.
  if (args[0] == "answer" && finalized->task.document_answer) {
    out = core::task::document_agent_answer_result_json(*finalized->task.document_answer) + "\n";
    return {};
  }
  out = std::string(core::agent_run::agent_run_state_text(finalized->run.run.state)) + "\n";
  return {};
}

// The argument text here repeats the form that phase_verb names in its own usage error; change the
// two together.
const VerbRegistration kPhase{{"phase", "--db F --run R",
                               "the coverage phase message a stored full-coverage run will answer next",
                               phase_verb}};
const VerbRegistration kFinalize{
    {"finalize", "answer|proposal --db F --run R",
     "finalizes a stored run: the answer result, the proposal run's state, or the "
     "runner's error",
     finalize_verb}};

}  // namespace
}  // namespace orvo::devtool
