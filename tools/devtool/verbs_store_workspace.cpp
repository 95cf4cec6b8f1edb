// `store` sub-verbs over notebooks, the start-up data and workspace search.
// They always act in the store's default workspace, as the application's
// commands do.

#include <charconv>
#include <optional>
#include <vector>

#include "core/json/json_writer.h"
#include "core/model/notebook.h"
#include "storage/documents/bootstrap_data.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/search/search_store.h"
#include "storage/search/workspace_search.h"
#include "storage/usage_metrics/client_daily_metrics.h"
#include "tools/devtool/store_workspace_verbs.h"

namespace orvo::devtool {
namespace {

using storage::ProfileStore;
using storage::StorageResult;

// Writes the JSON of a successful result, or answers the store's error text.
template <class T, class Write>
VerbResult answer(const StorageResult<T>& result, std::string& out, Write write) {
  // The store's error becomes plain text here, so the verbs can pass their store call in directly
  // without checking it themselves.
  if (!result) return std::unexpected(result.error().message());
  core::json::JsonWriter json;
  write(json, *result);
  out = json.take() + "\n";
  return {};
}

// Two layers keep "not given" apart from "not valid". With only a QUERY the result succeeds and
// holds an empty optional; with "20" as the second argument it holds 20; with "x" it is an error.
std::expected<std::optional<std::uint64_t>, std::string> parse_limit(StoreVerbArgs args) {
  if (args.size() < 2) return std::optional<std::uint64_t>();
  const std::string_view text = args[1];
  const std::optional<std::uint64_t> value = parse_decimal<std::uint64_t>(text);
  if (!value)
    return std::unexpected("LIMIT must be a non-negative decimal integer, got " + std::string(text));
  return value;
}

// Both search verbs run through here and differ only in the scope and in the name shown in the
// usage text. The count is checked first because args[0] is read as the query below.
VerbResult run_search(ProfileStore& store, StoreVerbArgs args, std::string& out, storage::SearchScope scope,
                      std::string_view name) {
  if (args.empty() || args.size() > 2)
    return std::unexpected(std::string(name) + " takes PATH QUERY [LIMIT]");
  const auto limit = parse_limit(args);
  // This tests the outer layer, a parse failure. A limit that was left out passes, and *limit then
  // hands the empty optional on to the search.
  if (!limit) return std::unexpected(limit.error());
  const auto results =
      store.search().search_workspace_scoped(store.bootstrap_state().workspace_id, args[0], *limit, scope);
  return answer(results, out, [](core::json::JsonWriter& json, const auto& list) {
    // The brackets are written outside the loop, so a search without matches still prints an empty
    // array.
    json.begin_array();
    for (const auto& result : list) storage::write_workspace_search_result(json, result);
    json.end_array();
  });
}

void write_notebook(core::json::JsonWriter& json, const core::model::Notebook& notebook) {
  // The core::model:: qualifier is needed: without it, the lookup would also find this wrapper,
  // which has the same name and parameters.
  core::model::write_notebook(json, notebook);
}

}  // namespace

// The start-up data comes from a function that takes the whole profile store, so no workspace is
// chosen here; answer handles its error like that of any store call.
VerbResult store_bootstrap_verb(ProfileStore& store, StoreVerbArgs args, std::string_view, std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("bootstrap takes PATH"));
  return answer(storage::bootstrap_data(store), out, storage::write_bootstrap_data);
}

// DATE comes first and is passed on as text without a check of its form here. This is the one verb
// in the file that accepts a WORKSPACE_ID; without it, the bootstrap workspace is used.
VerbResult store_client_daily_metrics_verb(ProfileStore& store, StoreVerbArgs args, std::string_view,
                                           std::string& out) {
  if (args.empty() || args.size() > 2)
    return std::unexpected(std::string("client-daily-metrics takes PATH DATE [WORKSPACE_ID]"));
  const std::string workspace =
      args.size() == 2 ? std::string(args[1]) : store.bootstrap_state().workspace_id;
  return answer(storage::client_daily_metrics(store, workspace, args[0]), out,
                [](core::json::JsonWriter& json, const storage::ClientDailyMetrics& metrics) {
                  json.begin_object();
                  // The keys and their order come from reported_counts, so a count added there
                  // appears in this output without a change here.
                  for (const auto& [key, value] : storage::reported_counts(metrics))
                    json.key(key).integer(value);
                  json.end_object();
                });
}

VerbResult store_search_verb(ProfileStore& store, StoreVerbArgs args, std::string_view, std::string& out) {
  return run_search(store, args, out, storage::SearchScope::DocumentsAndSources, "search");
}

VerbResult store_search_documents_verb(ProfileStore& store, StoreVerbArgs args, std::string_view,
                                       std::string& out) {
  return run_search(store, args, out, storage::SearchScope::DocumentsOnly, "search-documents");
}

VerbResult store_create_notebook_verb(ProfileStore& store, StoreVerbArgs args, std::string_view,
                                      std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("create-notebook takes PATH NAME"));
  // The result of the store call is a temporary, which lives until the full expression ends, so
  // answer can safely hold it by reference while write_notebook prints it.
  return answer(store.notebooks().create_notebook(store.bootstrap_state().workspace_id, std::string(args[0])),
                out, write_notebook);
}

VerbResult store_rename_notebook_verb(ProfileStore& store, StoreVerbArgs args, std::string_view,
                                      std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("rename-notebook takes PATH NOTEBOOK_ID NAME"));
  // The arguments are the notebook's id and then its new name. The answer is the notebook as the
  // store returns it, not the name that was typed.
  return answer(
      store.notebooks().rename_notebook(store.bootstrap_state().workspace_id, args[0], std::string(args[1])),
      out, write_notebook);
}

VerbResult store_delete_notebook_verb(ProfileStore& store, StoreVerbArgs args, std::string_view,
                                      std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("delete-notebook takes PATH NOTEBOOK_ID"));
  // Deleting answers with an outcome object rather than a notebook, hence a different writer from
  // the one used by create and rename.
  return answer(store.notebooks().delete_notebook(store.bootstrap_state().workspace_id, args[0]), out,
                storage::write_delete_notebook_outcome);
}

// TARGET "-" takes the documents out of every notebook.
VerbResult store_move_documents_verb(ProfileStore& store, StoreVerbArgs args, std::string_view,
                                     std::string& out) {
  // At least the target must be present, which also keeps args.begin() + 1 below within range. A
  // target without document ids is accepted and sends an empty list to the store.
  if (args.empty()) return std::unexpected(std::string("move-documents takes PATH TARGET|- DOCUMENT_ID..."));
  std::optional<std::string> target;
  // For "-" the target stays empty, which is a different request from an empty notebook id.
  if (args[0] != "-") target = std::string(args[0]);
  // Everything after the target is a document id: "N d1 d2" gives target N and the ids d1 and d2,
  // in the order typed.
  const std::vector<std::string> ids(args.begin() + 1, args.end());
  return answer(
      store.notebooks().move_documents_to_notebook(store.bootstrap_state().workspace_id, ids, target), out,
      storage::write_move_documents_outcome);
}

}  // namespace orvo::devtool
