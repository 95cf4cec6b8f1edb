// `resources --db F --task T [--run R] OP`: the resource provider over a store
// file. The task's frozen selection is read from the store, and with --run the
// run's frozen manifest is the one the provider must rebuild (without it the
// workspace built now is frozen). OP is describe, inspect, search, read,
// manifest or (with --run) counts, with its arguments as one JSON object on
// stdin; the answer is the result as compact JSON, or the error's name.
//
// OP `session` keeps one provider for many calls: one JSON object a line on
// stdin, each with its "op" and arguments, answered line by line (flushed) as
// {"ok":true,"result":...} or {"error":NAME,"ok":false}. Run as its own
// process it answers each line as it arrives, so a store can be changed
// between two calls; in a batch it answers the lines of the case's input.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <istream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/document_agent_runtime/coverage_prompt_items.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"
#include "tools/verb_program/verb_program.h"

namespace orvo::devtool {
namespace {

namespace dar = desktop::document_agent_runtime;
namespace rw = core::resource_workspace;
using core::json::Node;
using core::json::ObjectReader;

// An answer of one call: the result, or the text of its failure (an error's
// name, or what was wrong with the arguments).
using CallAnswer = std::expected<nlohmann::json, std::string>;

struct ResourcesTarget {
  std::string db;
  std::string task_id;
  std::optional<std::string> run_id;
  std::string op;
};

std::expected<ResourcesTarget, std::string> read_target(std::span<const std::string_view> args) {
  const std::string usage = "resources takes --db F --task T [--run R] OP";
  ResourcesTarget target;
  std::size_t at = 0;
  while (at + 1 < args.size()) {
    const std::string_view flag = args[at];
    const std::string value(args[at + 1]);
    if (flag == "--db") {
      target.db = value;
    } else if (flag == "--task") {
      target.task_id = value;
    } else if (flag == "--run") {
      target.run_id = value;
    } else {
      break;
    }
    at += 2;
  }
  if (at + 1 != args.size() || target.db.empty() || target.task_id.empty()) return std::unexpected(usage);
  target.op = args[at];
  return target;
}

std::string error_text(dar::DocumentAgentResourceError error) {
  return std::string(dar::resource_error_name(error));
}

std::expected<std::size_t, std::string> read_limit(ObjectReader& r) {
  const Node* limit = TRY(or_message(r.required("limit")));
  return or_message(core::json::read_u64(*limit));
}

core::json::JsonResult<dar::ResourceFragmentRequest> read_fragment_request(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct ResourceFragmentRequest", core::json::UnknownKeys::Refuse));
  dar::ResourceFragmentRequest request;
  request.resource_id = TRY(r.required_string("resourceId"));
  request.unit_id = TRY(r.required_string("unitId"));
  request.fragment_id = TRY(r.required_string("fragmentId"));
  request.expected_fragment_hash = TRY(r.required_string("expectedFragmentHash"));
  TRY(r.finish());
  return request;
}

template <class T, class Encode>
CallAnswer answer_of(dar::ResourceResult<T> result, Encode encode) {
  if (!result) return std::unexpected(error_text(result.error()));
  return encode(*result);
}

// One call on the provider; `r` holds its arguments (and, in a session, "op").
CallAnswer call(dar::RepositoryDocumentAgentResourceProvider& provider, storage::ProfileStore& store,
                const ResourcesTarget& target, std::string_view op, ObjectReader& r) {
  if (op == "describe") {
    const auto cursor = TRY(or_message(r.optional_string("cursor")));
    const std::size_t limit = TRY(read_limit(r));
    TRY(or_message(r.finish()));
    return answer_of(provider.describe(cursor, limit), dar::resource_page_json);
  }
  if (op == "inspect") {
    const std::string resource_id = TRY(or_message(r.required_string("resourceId")));
    const auto cursor = TRY(or_message(r.optional_string("cursor")));
    const std::size_t limit = TRY(read_limit(r));
    TRY(or_message(r.finish()));
    return answer_of(provider.inspect(resource_id, cursor, limit), dar::resource_unit_page_json);
  }
  if (op == "search") {
    std::vector<std::string> resource_ids;
    if (const Node* ids = TRY(or_message(r.optional("resourceIds")))) {
      resource_ids = TRY(or_message(core::json::read_list(*ids, core::json::read_string)));
    }
    const std::string query = TRY(or_message(r.required_string("query")));
    const std::size_t limit = TRY(read_limit(r));
    TRY(or_message(r.finish()));
    return answer_of(provider.search(resource_ids, query, limit), [](const auto& hits) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& hit : hits) out.push_back(dar::resource_search_hit_json(hit));
      return out;
    });
  }
  if (op == "read") {
    const Node* list = TRY(or_message(r.required("requests")));
    const auto requests = TRY(or_message(core::json::read_list(*list, read_fragment_request)));
    TRY(or_message(r.finish()));
    return answer_of(provider.read(requests), [](const auto& views) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& view : views) out.push_back(dar::resource_fragment_view_json(view));
      return out;
    });
  }
  if (op == "manifest") {
    TRY(or_message(r.finish()));
    return rw::resource_manifest_value(provider.manifest());
  }
  if (op == "counts" && target.run_id) {
    TRY(or_message(r.finish()));
    return answer_of(dar::persisted_coverage_counts(store, target.task_id, *target.run_id,
                                                    provider.selection(), provider.manifest()),
                     [](const dar::CoverageLedgerCounts& counts) {
                       return nlohmann::json{{"totalUnits", counts.total_units},
                                             {"coveredUnits", counts.covered_units},
                                             {"totalFragments", counts.total_fragments},
                                             {"coveredFragments", counts.covered_fragments},
                                             {"failedEntries", counts.failed_entries},
                                             {"skippedEntries", counts.skipped_entries},
                                             {"resourceFailures", counts.resource_failures}};
                     });
  }
  return std::unexpected("unknown operation " + std::string(op) +
                         ": describe, inspect, search, read, manifest, counts (with --run)");
}

// One line of a session: {"op":OP, ...arguments}.
std::string session_answer(dar::RepositoryDocumentAgentResourceProvider& provider,
                           storage::ProfileStore& store, const ResourcesTarget& target,
                           std::string_view line) {
  const auto answer = [&]() -> CallAnswer {
    const Node node = TRY(or_message(core::json::parse(line)));
    auto r = TRY(or_message(ObjectReader::open(node, "resource call", core::json::UnknownKeys::Refuse)));
    const std::string op = TRY(or_message(r.required_string("op")));
    return call(provider, store, target, op, r);
  }();
  const nlohmann::json envelope = answer ? nlohmann::json{{"ok", true}, {"result", *answer}}
                                         : nlohmann::json{{"error", answer.error()}, {"ok", false}};
  return core::json::to_json_text(envelope) + "\n";
}

VerbResult resources_verb(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  const ResourcesTarget target = TRY(read_target(args));
  std::string whole;
  if (std::istream* live = streamed_input(); live != nullptr && target.op != "session") {
    whole.assign(std::istreambuf_iterator<char>(*live), std::istreambuf_iterator<char>());
    input = whole;
  }
  // Opening a missing path would create a store there; a reader creates nothing.
  std::error_code missing;
  if (!std::filesystem::is_regular_file(target.db, missing))
    return std::unexpected("no store file at " + target.db);
  auto store = TRY(or_message(storage::ProfileStore::open_durable(std::filesystem::path(target.db),
                                                                  storage::RecoverInterruptedWork::No)));
  storage::AgentRunStore runs(store);
  auto selection = TRY(or_message(runs.get_resource_selection(target.task_id)));
  if (!selection) return std::unexpected("task " + target.task_id + " has no frozen resource selection");
  std::optional<rw::ResourceManifest> frozen;
  if (target.run_id) {
    frozen = TRY(or_message(runs.get_resource_manifest(*target.run_id)));
    if (!frozen) return std::unexpected("run " + *target.run_id + " has no frozen manifest");
  }
  auto provider = dar::RepositoryDocumentAgentResourceProvider::create(
      store, target.task_id, *std::move(selection), std::move(frozen));
  if (!provider) return std::unexpected(error_text(provider.error()));

  if (target.op != "session") {
    const Node node = TRY(or_message(core::json::parse(input.empty() ? std::string_view("{}") : input)));
    auto r = TRY(or_message(ObjectReader::open(node, "resource call", core::json::UnknownKeys::Refuse)));
    const nlohmann::json result = TRY(call(*provider, store, target, target.op, r));
    out = core::json::to_json_text(result) + "\n";
    return {};
  }
  if (std::istream* live = streamed_input()) {
    for (std::string line; std::getline(*live, line);) {
      const std::string answer = session_answer(*provider, store, target, line);
      std::fwrite(answer.data(), 1, answer.size(), stdout);
      std::fflush(stdout);
    }
    return {};
  }
  std::istringstream lines{std::string(input)};
  for (std::string line; std::getline(lines, line);) out += session_answer(*provider, store, target, line);
  return {};
}

const VerbRegistration kResources{{"resources", "--db F --task T [--run R] OP",
                                   "the resource provider over the task's frozen selection (and the run's "
                                   "manifest): describe, inspect, search, "
                                   "read, manifest, counts (arguments as JSON on stdin; the result as JSON "
                                   "or the error's name), or session "
                                   "(one call a line)",
                                   resources_verb},
                                  VerbInput::Streamed};

}  // namespace
}  // namespace orvo::devtool
