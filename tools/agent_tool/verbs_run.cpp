// `run --db F (--task T | --run R) --script S.jsonl [--budget JSON]
// [--fail-write N] [--then retry|abandon|pause|continue|guidance:TEXT]...`:
// drives a document-agent run on a profile store file against a scripted
// model (one reply a line, see tests/support/scripted_document_agent_model.h),
// begun for task T (with the hard limits, or those the members of the
// --budget object replace) or continued from run R. With --fail-write the Nth
// disk write after the begin fails once; each --then, in order, resumes the
// run that way (continue: `continue_after_budget` with the same budget) and
// drives it again. Prints the run id, each outcome (or the runner's error),
// the model calls and then the journal, one event a line:
// "SEQUENCE TYPE PAYLOAD". A script line with "hold": true writes "holding"
// to standard error and waits there until the process is killed.

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/agent_protocol/model_request.h"
#include "core/agent_run/agent_run.h"
#include "core/agent_run/run_contract.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/document_agent_runtime/outcome_codes.h"
#include "desktop/document_agent_runtime/runner.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "tests/support/scripted_document_agent_model.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"
#ifdef ORVO_AGENT_TOOL_FAULTS
#include "tests/support/fault_vfs.h"
#endif

namespace orvo::devtool {
namespace {

namespace dar = desktop::document_agent_runtime;

// Drives document-agent runs from the command line and reports them as text lines. run_verb has
// the flags parsed, the store path checked and the whole script read before it opens the store, so
// a mistake in those leaves the store unopened. One model, one control and the current run id then
// pass through the first drive and each --then step. A runner error in a drive or step becomes an
// output line and the sequence goes on, while a failed begin, open or journal read ends the verb.
constexpr std::string_view kRunUsage =
    "run takes --db F (--task T | --run R) --script S.jsonl [--budget JSON] [--fail-write N] "
    "[--then retry|abandon|pause|continue|guidance:TEXT]...";

// Once read_run_arguments succeeds, exactly one of task_id and run_id is set, and fail_write is
// empty or at least 1. The budget is used by begin and by each `continue` step, so with --run it
// matters only to `continue`.
struct RunArguments {
  std::string db;
  std::optional<std::string> task_id;
  std::optional<std::string> run_id;
  std::string script;
  std::optional<std::int64_t> fail_write;
  std::vector<std::string> then;
  core::agent_run::DocumentAgentBudget budget = core::agent_run::DocumentAgentBudget::hard_limits();
};

// The hard limits with the members of `text` (a JSON object of budget keys) in their place.
std::expected<core::agent_run::DocumentAgentBudget, std::string> budget_over_hard_limits(
    const std::string& text) {
  // The limits are written as JSON, overlaid and read back through read_budget, so members not
  // given keep their hard limit and a value of the wrong kind is left to that reader to refuse.
  core::json::JsonWriter writer;
  core::agent_run::write_budget(writer, core::agent_run::DocumentAgentBudget::hard_limits());
  nlohmann::json merged = nlohmann::json::parse(writer.take(), nullptr, false);
  // Parsing without exceptions gives a discarded value for bad text. That is not an object, so
  // malformed JSON and a plain 5 get the same message.
  const nlohmann::json given = nlohmann::json::parse(text, nullptr, false);
  if (!given.is_object()) return std::unexpected(std::string("--budget takes a JSON object"));
  for (const auto& [key, value] : given.items()) {
    // The assignment below would add an unknown key, so a misspelt member is refused by name
    // first.
    if (!merged.contains(key)) return std::unexpected("--budget has no member " + key);
    merged[key] = value;
  }
  const auto node = core::json::parse(merged.dump());
  if (!node) return std::unexpected(std::string("--budget is not readable"));
  auto budget = core::agent_run::read_budget(*node);
  if (!budget) return std::unexpected(std::string("--budget is not a budget"));
  return *budget;
}

std::expected<RunArguments, std::string> read_run_arguments(std::span<const std::string_view> args) {
  RunArguments out;
  bool db = false;
  bool script = false;
  for (std::size_t at = 0; at < args.size(); at += 2) {
    // An odd count leaves the last flag without a value: with 3 arguments, at reaches 2 and 3 >= 3
    // refuses before args[3] is read.
    if (at + 1 >= args.size()) return std::unexpected(std::string(kRunUsage));
    const std::string value(args[at + 1]);
    if (args[at] == "--db") {
      out.db = value;
      db = true;
    } else if (args[at] == "--task") {
      out.task_id = value;
    } else if (args[at] == "--run") {
      out.run_id = value;
    } else if (args[at] == "--script") {
      out.script = value;
      script = true;
    } else if (args[at] == "--fail-write") {
      out.fail_write = parse_decimal<std::int64_t>(value);
      if (!out.fail_write || *out.fail_write < 1) return std::unexpected(std::string(kRunUsage));
    } else if (args[at] == "--budget") {
      auto budget = budget_over_hard_limits(value);
      if (!budget) return std::unexpected(budget.error());
      out.budget = *budget;
    } else if (args[at] == "--then") {
      // The text after the guidance: prefix may be empty. Other words are refused here, which is
      // what lets run_verb treat a step that is none of the four names as guidance.
      if (value != "retry" && value != "abandon" && value != "pause" && value != "continue" &&
          !value.starts_with("guidance:")) {
        return std::unexpected(std::string(kRunUsage));
      }
      out.then.push_back(value);
    } else {
      return std::unexpected(std::string(kRunUsage));
    }
  }
  // Equal has_value means that both or neither of --task and --run were given. db and script
  // record that the flag was seen, not that its value is non-empty; an empty path fails later,
  // when run_verb looks for the file.
  if (!db || !script || out.task_id.has_value() == out.run_id.has_value()) {
    return std::unexpected(std::string(kRunUsage));
  }
  return out;
}

std::expected<std::vector<testing::ScriptedModelStep>, std::string> read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read the script " + path);
  std::vector<testing::ScriptedModelStep> steps;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto value = nlohmann::json::parse(line, nullptr, false);
    auto step = testing::scripted_step_from_json(value);
    if (!step) return std::unexpected("script line " + std::to_string(number) + " is not a model step");
    steps.push_back(*std::move(step));
  }
  return steps;
}

std::string outcome_line(const dar::RunnerResult<dar::DocumentAgentRunOutcome>& outcome) {
  if (!outcome) {
    std::string line = "error " + std::string(dar::runner_error_name(outcome.error()));
    if (const auto* storage = std::get_if<dar::runner_error::Storage>(&outcome.error())) {
      line += " " + storage->error.debug_string();
    }
    return line;
  }
  std::string line = "outcome " + std::string(dar::document_agent_outcome_code(*outcome));
  if (const auto* interrupted = std::get_if<dar::run_outcome::Interrupted>(&*outcome)) {
    line += " " + std::string(core::agent_run::interruption_reason_text(interrupted->reason));
  }
  return line;
}

class ToolRunControl final : public dar::DocumentAgentRunControl {
 public:
  bool cancellation_requested() override { return false; }
  void coverage_progress(const core::coverage::CoverageCounts&) override {}
};

VerbResult run_verb(std::span<const std::string_view> args, std::string_view, std::string& out) {
  const RunArguments arguments = TRY(read_run_arguments(args));
  std::error_code missing;
  if (!std::filesystem::is_regular_file(arguments.db, missing)) {
    return std::unexpected("no store file at " + arguments.db);
  }
  testing::ScriptedDocumentAgentModel model(TRY(read_script(arguments.script)));
  model.gate = [] {
    std::fputs("holding\n", stderr);
    std::fflush(stderr);
    // pause returns after a handled signal, hence the loop: the gate never gives control back to
    // the model.
    for (;;) ::pause();
  };
#ifdef ORVO_AGENT_TOOL_FAULTS
  std::unique_ptr<testing::FaultVfs> vfs;
  // Made before the store is opened and declared before `opened`, so on every return, early ones
  // included, it is destroyed after the store.
  if (arguments.fail_write) vfs = std::make_unique<testing::FaultVfs>(true);
#else
  if (arguments.fail_write)
    return std::unexpected(std::string("--fail-write needs a build with the test support"));
#endif
  const auto open = [&arguments] {
    return or_message(storage::ProfileStore::open_durable(std::filesystem::path(arguments.db),
                                                          storage::RecoverInterruptedWork::No));
  };
  std::optional<storage::ProfileStore> opened;
  opened.emplace(TRY(open()));
  storage::ProfileStore* store = &*opened;
  const dar::DocumentAgentRunner runner;
  std::string run_id;
  if (arguments.task_id) {
    auto begun = runner.begin(*store, *arguments.task_id, arguments.budget);
    if (!begun) return std::unexpected("begin: " + std::string(dar::runner_error_name(begun.error())));
    run_id = *begun;
  } else {
    run_id = *arguments.run_id;
  }
  out += "run " + run_id + "\n";
#ifdef ORVO_AGENT_TOOL_FAULTS
  // Armed only after the open and the begin, so their writes are not counted: N = 1 is the first
  // write of the drive below.
  if (vfs) vfs->arm(testing::FaultKind::Write, *arguments.fail_write);
#endif
  ToolRunControl control;
  out += outcome_line(runner.run(*store, run_id, model, control)) + "\n";
#ifdef ORVO_AGENT_TOOL_FAULTS
  if (vfs) {
    out += std::string("fault ") + (vfs->fired() ? "fired" : "not reached") + "\n";
    vfs->disarm();
    // A connection that saw a write fail is opened again, as after a crash.
    opened.reset();
    // emplace evaluates open() before it destroys an old value, so without the reset the file
    // would be opened again while the failed connection was still alive. The pointer is set again
    // because the store it referred to is gone.
    opened.emplace(TRY(open()));
    store = &*opened;
  }
#endif
  for (const std::string& then : arguments.then) {
    if (then == "continue") {
      // The id returned replaces run_id, so later steps and the journal at the end follow the
      // continued run. On an error run_id stays as it was and the next step is tried on it.
      auto continued = runner.continue_after_budget(*store, run_id, arguments.budget);
      if (!continued) {
        out += "then continue error " + std::string(dar::runner_error_name(continued.error())) + "\n";
        continue;
      }
      run_id = *continued;
      out += "then continue " + run_id + "\n";
      out += outcome_line(runner.run(*store, run_id, model, control)) + "\n";
      continue;
    }
    // These calls only resume; the run is driven below, and only if the resume succeeded. A
    // failure is printed and the next step still follows. The last branch drops the 9 characters
    // of the prefix, so `guidance:use B` passes on `use B`.
    dar::RunnerResult<core::agent_run::AgentRunDetail> resumed =
        then == "retry"     ? runner.resume_uncertain_response(*store, run_id)
        : then == "abandon" ? runner.abandon_uncertain_response(*store, run_id)
        : then == "pause"
            ? runner.resume_after_pause(*store, run_id)
            : runner.resume_with_guidance(*store, run_id, then.substr(std::string_view("guidance:").size()));
    if (!resumed) {
      out += "then " + then + " error " + std::string(dar::runner_error_name(resumed.error())) + "\n";
    } else {
      out += "then " + then + "\n";
      out += outcome_line(runner.run(*store, run_id, model, control)) + "\n";
    }
  }
  // What the last request ended with, by role.
  if (!model.requests.empty()) {
    out += "last request";
    for (const auto& message : model.requests.back().messages) {
      out += " " + std::string(core::agent_protocol::role_text(message.role));
    }
    out += "\n";
  }
  // The same model object served the first drive and each step, so these lines and the request
  // count are not limited to the last run.
  for (const auto& dispatch : model.dispatches()) {
    out += "model " + dispatch.model_call_id + " " + dispatch.request_hash +
           (dispatch.replayed ? " replayed" : "") + "\n";
  }
  out += "requests " + std::to_string(model.prepares()) + "\n";
  // The journal comes from the store, not from the runner's results, and is that of the last
  // run_id: if a `continue` gave a new id, the events of the run before it are not printed.
  const auto detail = TRY(or_message(storage::AgentRunStore(*store).get_document_agent_run(run_id)));
  for (const auto& event : detail.events) {
    out += std::to_string(event.sequence) + " " +
           std::string(core::agent_run::event_type_stored_name(event.event_type)) + " " +
           event.payload.text() + "\n";
  }
  return {};
}

const VerbRegistration kRun{{"run",
                             "--db F (--task T | --run R) --script S.jsonl [--budget JSON] [--fail-write N] "
                             "[--then retry|abandon|pause|continue|guidance:TEXT]...",
                             "drives a document-agent run against a scripted model; prints the run id, the "
                             "outcome, the model calls and the journal",
                             run_verb}};

}  // namespace
}  // namespace orvo::devtool
