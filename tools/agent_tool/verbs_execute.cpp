// `tool-state` and `execute --db F`: the document agent's executor.
//
// tool-state: {"taskId","scope","document","maxDraftBytes"?} on stdin; prints
// the new run's tool state (compact, keys sorted) and, on a second line, the
// document-edit tool names the scope gives, or the error's code.
//
// execute: {"toolState","tools","call","maxDraftBytes"?,"maxToolResultBytes"?,
// "resources"?} on stdin, where "call" is {"id","name","arguments",
// "argumentHash"?} and "resources", when present, is {"runId": R or null}:
// the resource provider over the store's frozen selection of the state's task
// (and the run's frozen manifest). The store file F serves the source reads.
// Prints three lines: the result text as the model receives it, the terminal
// action or null, and the state afterwards. A stored state that is not valid
// is refused with its code before the call runs.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/agent_tools/tool_catalogue.h"
#include "core/agent_tools/tool_registry.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/document_agent_runtime/source_reader.h"
#include "desktop/document_agent_runtime/tool_state.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace dar = desktop::document_agent_runtime;
namespace tools = core::agent_tools;
using core::json::Node;
using core::json::ObjectReader;

// The fallback stands in only for an absent key. A key that is present but does not read as an
// unsigned 64-bit number is an error that names the key, so a mistyped limit cannot quietly turn
// into the default.
std::expected<std::uint64_t, std::string> limit_or(ObjectReader& r, std::string_view key,
                                                   std::uint64_t fallback) {
  const Node* node = TRY(or_message(r.optional(key)));
  if (node == nullptr) return fallback;
  return or_message(core::json::read_u64(*node), key);
}

// Returns plain text, so callers have no encoding error to handle.
std::string state_text(const dar::DocumentAgentToolState& state) { return MUST(dar::tool_state_json(state)); }

// Reads and checks the whole input before it builds anything. A state that cannot be built is the
// verb's error and leaves out untouched.
VerbResult tool_state_verb(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("tool-state takes its arguments as JSON on stdin"));
  const Node node = TRY(or_message(core::json::parse(input)));
  auto r = TRY(or_message(ObjectReader::open(node, "tool-state input", core::json::UnknownKeys::Refuse)));
  const std::string task_id = TRY(or_message(r.required_string("taskId")));
  const Node* scope_node = TRY(or_message(r.required("scope")));
  const core::scope::TaskScope scope = TRY(or_message(core::scope::read_task_scope(*scope_node), "scope"));
  const Node* document_node = TRY(or_message(r.required("document")));
  const core::model::Document document =
      TRY(or_message(core::model::read_document(*document_node), "document"));
  const std::uint64_t max_draft_bytes = TRY(limit_or(r, "maxDraftBytes", dar::kDefaultMaxDraftBytes));
  // Closed after the last key has been asked for and before any work starts.
  TRY(or_message(r.finish()));

  auto state = dar::DocumentAgentToolState::from_frozen_document(task_id, scope, document, max_draft_bytes);
  if (!state) return std::unexpected(std::string(dar::tool_state_error_code(state.error())));
  out = state_text(*state) + "\n";
  auto registry = tools::DocumentAgentToolRegistry::for_scope(scope);
  // By now the state line is written, so a registry error does not fail the verb: its code takes
  // the place of the name list on the second line.
  out += registry ? core::json::to_json_text(nlohmann::json(registry->names()))
                  : std::string(tools::tool_input_error_code(registry.error()));
  out += "\n";
  return {};
}

// Builds the registry from the names as given, keeping their order and any repeats, and not from a
// scope as tool-state does. A case can therefore offer a set of tools that its scope would not
// give. The first unknown name stops the whole call.
std::expected<tools::DocumentAgentToolRegistry, std::string> registry_of(const Node& names) {
  const auto list = TRY(or_message(core::json::read_list(names, core::json::read_string), "tools"));
  tools::DocumentAgentToolRegistry registry;
  for (const std::string& name : list) {
    const auto tool = tools::tool_from_name(name);
    if (!tool) return std::unexpected("no tool named " + name);
    registry.tools.push_back(*tool);
  }
  return registry;
}

// Turns the "call" object into the model's tool call. The arguments are passed on as a JSON value
// without being checked here; the hash is optional, and an absent one is handed over as an empty
// string.
std::expected<tools::DocumentAgentModelToolCall, std::string> call_of(const Node& node) {
  auto r = TRY(or_message(ObjectReader::open(node, "tool call", core::json::UnknownKeys::Refuse)));
  std::string id = TRY(or_message(r.required_string("id")));
  std::string name = TRY(or_message(r.required_string("name")));
  const Node* arguments = TRY(or_message(r.required("arguments")));
  std::optional<std::string> hash = TRY(or_message(r.optional_string("argumentHash")));
  TRY(or_message(r.finish()));
  return tools::make_model_tool_call(std::move(id), std::move(name), core::json::to_value(*arguments),
                                     hash.value_or(""));
}

// Works in a fixed order: arguments, store path, the whole input, the state's validity, then the
// store and the call. Bad input is thus reported before the store is opened, and out is written
// only once the call has run.
VerbResult execute_verb(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  if (args.size() != 2 || args[0] != "--db") return std::unexpected(std::string("execute takes --db F"));
  const std::string db(args[1]);
  // Opening a missing path would create a store there; the executor only reads.
  std::error_code missing;
  if (!std::filesystem::is_regular_file(db, missing)) return std::unexpected("no store file at " + db);

  const Node node = TRY(or_message(core::json::parse(input)));
  auto r = TRY(or_message(ObjectReader::open(node, "execute input", core::json::UnknownKeys::Refuse)));
  const Node* state_node = TRY(or_message(r.required("toolState")));
  // Not const, because execute below changes this state in place and the third output line prints
  // it afterwards.
  dar::DocumentAgentToolState state = TRY(or_message(dar::read_tool_state(*state_node), "toolState"));
  const Node* names = TRY(or_message(r.required("tools")));
  const tools::DocumentAgentToolRegistry registry = TRY(registry_of(*names));
  const Node* call_node = TRY(or_message(r.required("call")));
  const tools::DocumentAgentModelToolCall call = TRY(call_of(*call_node));
  const std::uint64_t max_draft_bytes = TRY(limit_or(r, "maxDraftBytes", dar::kDefaultMaxDraftBytes));
  const std::uint64_t max_result_bytes =
      TRY(limit_or(r, "maxToolResultBytes", dar::kDefaultMaxToolResultBytes));
  const Node* resources = TRY(or_message(r.optional("resources")));
  // Three cases follow from "resources". Absent: no provider at all. Present with a null runId: a
  // provider over the task's selection alone. Present with a run: that run's frozen manifest is
  // needed as well.
  std::optional<std::string> run_id;
  if (resources != nullptr) {
    auto rr = TRY(or_message(ObjectReader::open(*resources, "resources", core::json::UnknownKeys::Refuse)));
    run_id = TRY(or_message(rr.optional_string("runId")));
    TRY(or_message(rr.finish()));
  }
  TRY(or_message(r.finish()));
  // Reading the state does not apply the draft limit; this does, with the same max_draft_bytes
  // that execute gets later.
  if (auto valid = state.validate(max_draft_bytes); !valid) {
    return std::unexpected(std::string(dar::tool_state_error_code(valid.error())));
  }

  // Declared before the source reader and the provider, which are built over it. Locals are
  // destroyed in reverse order, so the store outlives both; keep this order.
  auto store = TRY(or_message(
      storage::ProfileStore::open_durable(std::filesystem::path(db), storage::RecoverInterruptedWork::No)));
  dar::RepositoryDocumentAgentSourceReader sources(store);
  std::optional<dar::RepositoryDocumentAgentResourceProvider> provider;
  if (resources != nullptr) {
    storage::AgentRunStore runs(store);
    // The task comes from the state and not from a key of its own, so the selection belongs to the
    // task the call works on. A failed lookup and a lookup that finds nothing are separate errors.
    auto selection = TRY(or_message(runs.get_resource_selection(state.task_id)));
    if (!selection) return std::unexpected("task " + state.task_id + " has no frozen resource selection");
    std::optional<core::resource_workspace::ResourceManifest> frozen;
    if (run_id) {
      // A run that was named must have a manifest. Going on without one would give the same
      // provider as a null runId and hide the mistake.
      frozen = TRY(or_message(runs.get_resource_manifest(*run_id)));
      if (!frozen) return std::unexpected("run " + *run_id + " has no frozen manifest");
    }
    // Selection and manifest are moved into the provider and must not be read after this call.
    auto created = dar::RepositoryDocumentAgentResourceProvider::create(
        store, state.task_id, *std::move(selection), std::move(frozen));
    if (!created) return std::unexpected(std::string(dar::resource_error_name(created.error())));
    provider.emplace(*std::move(created));
  }

  // A null provider pointer stands for a call without resources. The result is an execution and
  // not an expected, so from here on the verb has no error to return.
  const dar::DocumentAgentToolExecution execution = state.execute(
      registry, call, max_draft_bytes, max_result_bytes, sources, provider ? &*provider : nullptr);
  out = execution.envelope + "\n";
  // The literal null holds the second line when there is no terminal action, so the state does not
  // move up into its place.
  out +=
      execution.terminal_action ? dar::terminal_action_json(*execution.terminal_action) : std::string("null");
  out += "\n" + state_text(state) + "\n";
  return {};
}

// No argument form is listed, matching tool_state_verb, which refuses any argument.
const VerbRegistration kToolState{{"tool-state", "",
                                   "a new run's tool state from {taskId, scope, document} on stdin, then the "
                                   "scope's document-edit tool names",
                                   tool_state_verb}};
// The help names only the required keys; maxDraftBytes, maxToolResultBytes and resources may be
// left out.
const VerbRegistration kExecute{{"execute", "--db F",
                                 "one tool call on a tool state ({toolState, tools, call} on stdin): the "
                                 "result text, the terminal action or null, the state afterwards",
                                 execute_verb}};

}  // namespace
}  // namespace orvo::devtool
