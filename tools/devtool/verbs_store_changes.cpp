// `store apply` and `store undo`: drive the change log from a shell so that
// the rows it writes can be checked with the sqlite3 CLI.

#include "tools/devtool/store_changes_verbs.h"

#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "storage/change_log/change_log_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::devtool {
namespace {

VerbResult print_outcome(storage::ProfileStore& store, const storage::ApplyOutcome& outcome,
                         std::string& out) {
  auto latest = store.change_log().latest_undoable_change_id(outcome.document.id);
  if (!latest) return std::unexpected(latest.error().message());
  core::json::JsonWriter json;
  json.begin_object();
  json.key("status").string(storage::apply_status_text(outcome.status));
  json.key("changeId").string(outcome.change_set.id);
  json.key("document");
  core::model::write_document(json, outcome.document);
  json.key("inverseOperations");
  core::patch::write_patch_operations(json, outcome.inverse_operations);
  json.key("latestUndoableChangeId");
  if (*latest) {
    json.string(**latest);
  } else {
    json.null();
  }
  json.end_object();
  out = json.take() + "\n";
  return {};
}

}  // namespace

VerbResult store_apply_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                            std::string_view input, std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("apply takes PATH and a ChangeSet on stdin"));
  auto change_set = core::patch::parse_change_set(input);
  if (!change_set) return std::unexpected(change_set.error().message);
  auto outcome = store.change_log().apply_change(*change_set);
  if (!outcome) return std::unexpected(outcome.error().message());
  return print_outcome(store, *outcome, out);
}

VerbResult store_undo_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                           std::string_view, std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("undo takes PATH DOCUMENT_ID CHANGE_ID"));
  auto outcome = store.change_log().undo_change(args[0], args[1]);
  if (!outcome) return std::unexpected(outcome.error().message());
  return print_outcome(store, *outcome, out);
}

}  // namespace orvo::devtool
