// Verbs over the store handle: `store SUBVERB PATH ...` opens the database at
// PATH as the application does (migration, default records, recovery) and
// prints what the store answers as JSON, so that the store can be driven
// from a shell and checked against the sqlite3 CLI and Python's sqlite3.

#include <fmt/format.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "storage/attachments/attachment_store.h"
#include "storage/attachments/document_attachment.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/blocks_hash.h"
#include "tools/devtool/agent_run_verbs.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/store_attachment_verbs.h"
#include "tools/devtool/store_changes_verbs.h"
#include "tools/devtool/store_source_verbs.h"
#include "tools/devtool/store_sync_verbs.h"
#include "tools/devtool/store_workspace_verbs.h"
#include "tools/devtool/task_operation_verbs.h"
#include "tools/devtool/task_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using storage::ProfileStore;
using storage::StorageResult;
using Args = std::span<const std::string_view>;

// Passes the storage error through or_message, since verbs report failures as plain text. Because
// recovery is requested with Yes, opening can itself change the database, even when the verb that
// follows only reads.
std::expected<ProfileStore, std::string> open_store(std::string_view path) {
  return or_message(
      ProfileStore::open_durable(std::filesystem::path(path), storage::RecoverInterruptedWork::Yes));
}

// Reads values the open has already settled, so it does no work of its own beyond the schema
// version query. Arguments after PATH are ignored.
VerbResult open_verb(ProfileStore& store, Args, std::string_view, std::string& out) {
  auto version = or_message(store.schema_version());
  if (!version) return std::unexpected(version.error());
  const storage::BootstrapState& state = store.bootstrap_state();
  core::json::JsonWriter json;
  json.begin_object();
  json.key("schemaVersion").unsigned_integer(*version);
  json.key("workspaceId").string(state.workspace_id);
  json.key("deviceId").string(state.device_id);
  json.key("inboxDocumentId").string(state.inbox_document_id);
  // The key is left out, not written as null, when the open made no backup, so a reader must test
  // for its presence.
  if (store.migration_backup_path())
    json.key("migrationBackupPath").string(store.migration_backup_path()->string());
  json.end_object();
  // The output is assigned only after everything has succeeded; an early error return leaves out
  // as the caller passed it.
  out = json.take() + "\n";
  return {};
}

// The dispatcher has already cut SUBVERB and PATH off, so args holds the document ID alone.
// write_document_verb also calls this to print its result, so a change to the output here changes
// that verb too.
VerbResult get_document_verb(ProfileStore& store, Args args, std::string_view, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("get-document takes PATH DOCUMENT_ID"));
  auto document = or_message(store.get_document(args[0]));
  if (!document) return std::unexpected(document.error());
  out = core::model::document_json(*document) + "\n";
  return {};
}

VerbResult list_documents_verb(ProfileStore& store, Args args, std::string_view, std::string& out) {
  if (args.size() > 1) return std::unexpected(std::string("list-documents takes PATH [WORKSPACE_ID]"));
  // Without an argument the workspace is the one in the store's bootstrap state. An argument that
  // is present but empty still counts as given and is passed on as it stands. Both branches make a
  // std::string of their own, so nothing here borrows from the bootstrap state.
  const std::string workspace = args.empty() ? store.bootstrap_state().workspace_id : std::string(args[0]);
  auto documents = or_message(store.documents().list_documents(workspace));
  if (!documents) return std::unexpected(documents.error());
  core::json::JsonWriter json;
  json.begin_array();
  // All documents go through one writer into one array, so a workspace without documents prints an
  // empty array and not an error.
  for (const auto& document : *documents) core::model::write_document(json, document);
  json.end_array();
  out = json.take() + "\n";
  return {};
}

// Writes a whole document (JSON on standard input) in one write transaction:
// its blocks are checked, then the row is inserted or updated and its blocks
// replaced. Prints the document as the store reads it back.
VerbResult write_document_verb(ProfileStore& store, Args args, std::string_view input, std::string& out) {
  // The ID comes from the document on standard input, so one given on the command line is refused
  // rather than ignored.
  if (!args.empty()) return std::unexpected(std::string("write-document takes PATH and a Document on stdin"));
  // Parse errors carry their text in a message field, unlike storage results, which is why this
  // one does not go through or_message. Nothing has been written to the store when parsing fails.
  auto parsed = core::model::parse_document(input);
  if (!parsed) return std::unexpected(parsed.error().message);
  // Refers into parsed, which is handed to the store below without being moved from, so the ID is
  // still readable for the read-back.
  const core::model::Document& document = *parsed;
  auto written = or_message(store.documents().write_document(*parsed));
  if (!written) return std::unexpected(written.error());
  // One-element argument list for get_document_verb. It only borrows the ID's characters, which
  // parsed keeps alive until the call returns. Reading back through that verb gives the same
  // output form as get-document, and a failure there is reported even though the write has already
  // succeeded.
  const std::string_view id_arg[] = {document.id};
  return get_document_verb(store, id_arg, input, out);
}

// Prints the hash as a bare line of text, without JSON quoting, unlike the other verbs defined
// here.
VerbResult blocks_hash_verb(ProfileStore& store, Args args, std::string_view, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("blocks-hash takes PATH DOCUMENT_ID"));
  auto document = or_message(store.get_document(args[0]));
  if (!document) return std::unexpected(document.error());
  // The hash is computed from the document just loaded and can fail by itself, so it has its own
  // error check after the load.
  auto hash = or_message(storage::blocks_hash(*document));
  if (!hash) return std::unexpected(hash.error());
  out = *hash + "\n";
  return {};
}

// Takes the same optional workspace as list_documents_verb, with the same default.
VerbResult list_notebooks_verb(ProfileStore& store, Args args, std::string_view, std::string& out) {
  if (args.size() > 1) return std::unexpected(std::string("list-notebooks takes PATH [WORKSPACE_ID]"));
  const std::string workspace = args.empty() ? store.bootstrap_state().workspace_id : std::string(args[0]);
  auto notebooks = or_message(store.notebooks().list_notebooks(workspace));
  if (!notebooks) return std::unexpected(notebooks.error());
  core::json::JsonWriter json;
  json.begin_array();
  for (const auto& notebook : *notebooks) core::model::write_notebook(json, notebook);
  json.end_array();
  out = json.take() + "\n";
  return {};
}

// There is no default here: attachments are listed for one document, so the ID is required.
VerbResult list_attachments_verb(ProfileStore& store, Args args, std::string_view, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("list-attachments takes PATH DOCUMENT_ID"));
  auto attachments = or_message(store.attachments().list_document_attachments(args[0]));
  if (!attachments) return std::unexpected(attachments.error());
  core::json::JsonWriter json;
  json.begin_array();
  for (const auto& attachment : *attachments) storage::write_document_attachment(json, attachment);
  json.end_array();
  out = json.take() + "\n";
  return {};
}

using StoreVerb = VerbResult (*)(ProfileStore&, Args, std::string_view, std::string&);

// Maps a subverb name to its handler. Run journals, the agent-run drive form and the names in
// kTaskOperationVerbs are dispatched apart from this table, so a name missing here may still be a
// valid subverb.
const std::map<std::string_view, StoreVerb>& store_verbs() {
  // Built on the first call and kept for the rest of the process, so it does not depend on the
  // order in which static objects are initialised. The keys view string literals, which live as
  // long. If a name is entered twice, the map keeps the first entry and silently drops the second.
  static const std::map<std::string_view, StoreVerb> verbs = {
      {"open", open_verb},
      {"get-document", get_document_verb},
      {"list-documents", list_documents_verb},
      {"write-document", write_document_verb},
      {"blocks-hash", blocks_hash_verb},
      {"list-notebooks", list_notebooks_verb},
      {"list-attachments", list_attachments_verb},
      // Notebooks, start-up data and search (verbs_store_workspace.cpp).
      {"bootstrap", store_bootstrap_verb},
      {"client-daily-metrics", store_client_daily_metrics_verb},
      {"search", store_search_verb},
      {"search-documents", store_search_documents_verb},
      {"create-notebook", store_create_notebook_verb},
      {"rename-notebook", store_rename_notebook_verb},
      {"delete-notebook", store_delete_notebook_verb},
      {"move-documents", store_move_documents_verb},
      // The change log (verbs_store_changes.cpp).
      {"apply", store_apply_verb},
      {"undo", store_undo_verb},
      // Image attachments (verbs_store_attachments.cpp).
      {"attach-image", store_attach_image_verb},
      // Sync bookkeeping (verbs_store_sync.cpp).
      {"sync-stage", store_sync_stage_verb},
      {"sync-progress", store_sync_progress_verb},
      {"sync-pull-receipt", store_sync_pull_receipt_verb},
      {"sync-acknowledge", store_sync_acknowledge_verb},
      {"sync-pull-change", store_sync_pull_change_verb},
      {"sync-workspace-snapshot", store_sync_workspace_snapshot_verb},
      {"sync-pull-notebook", store_sync_pull_notebook_verb},
      {"sync-pull-snapshot", store_sync_pull_snapshot_verb},
      {"sync-pull-purge", store_sync_pull_purge_verb},
      {"purge-documents", store_purge_documents_verb},
      // Public-share records (verbs_store_shares.cpp).
      {"share", store_share_verb},
      // Source files and the cloud-mirror queue (verbs_store_sources.cpp).
      {"source", store_source_verb},
      {"mirror", store_mirror_verb},
      // Agent tasks (verbs_store_tasks.cpp).
      {"get-task", store_get_task_verb},
      {"list-tasks", store_list_tasks_verb},
      {"record-route", store_record_route_verb},
      {"recover", store_recover_tasks_verb},
      {"insert-task", store_insert_task_verb},
      // Durable document-agent run operations (verbs_store_agent_run_ops.cpp).
      {"agent-run", store_agent_run_verb},
      // Proposals, the bounded context and source reads (verbs_store_proposals.cpp).
      {"save-proposal", store_save_proposal_verb},
      {"accept-proposal", store_accept_proposal_verb},
      {"reject-proposal", store_reject_proposal_verb},
      {"context-stats", store_context_stats_verb},
      {"task-documents", store_task_documents_verb},
      {"task-source-stats", store_task_source_stats_verb},
      {"task-source-chunks", store_task_source_chunks_verb},
  };
  return verbs;
}

// The handler picks the route in a fixed order: journals, agent-run drive, then table and task
// operations. For "store get-document db d1", args is {get-document, db, d1}; the store is opened
// at db and the handler receives {d1}. The help text is kept by hand, so a new table entry has to
// be added to it as well.
const VerbRegistration kStore{
    {"store", "SUBVERB PATH [ARGS...]",
     "open the store at PATH and print its answer as JSON: open, get-document ID, list-documents [WS], "
     "write-document (Document on stdin), blocks-hash ID, list-notebooks [WS], list-attachments ID, "
     "bootstrap, client-daily-metrics DATE [WS], search QUERY [LIMIT], search-documents QUERY [LIMIT], "
     "create-notebook NAME, "
     "rename-notebook ID NAME, delete-notebook ID, move-documents TARGET|- ID..., "
     "apply (ChangeSet on stdin), undo DOCUMENT_ID CHANGE_ID, attach-image DOCUMENT_ID FILE, sync-stage "
     "LIMIT, "
     "sync-progress, sync-pull-receipt CHANGE_ID SERVER_SEQ DEVICE_ID, sync-acknowledge SERVER_SEQ, "
     "sync-pull-change SERVER_SEQ DEVICE_ID (ChangeSet on stdin), "
     "sync-workspace-snapshot, sync-pull-notebook SERVER_SEQ DEVICE_ID (NotebookMutation on stdin), "
     "sync-pull-snapshot SERVER_SEQ DEVICE_ID (PulledDocumentSnapshot on stdin), "
     "sync-pull-purge SERVER_SEQ DEVICE_ID (PurgeDocument on stdin), "
     "purge-documents ID..., share OPERATION DOCUMENT_ID ..., source OPERATION ..., mirror OPERATION ..., "
     "get-task ID, list-tasks [WS [DOCUMENT_ID]], record-route TASK_ID (route on stdin), recover, "
     "insert-task (task on stdin), agent-run OP (arguments on stdin), agent-run drive SEND_LOG, run-detail "
     "RUN_ID, begin-run (contract "
     "on stdin), "
     "run-step RUN_ID enter-model-waiting|checkpoint|fail|cancel, save-proposal NOTE (proposal on stdin), "
     "accept-proposal TASK_ID PROPOSAL_ID, reject-proposal TASK_ID PROPOSAL_ID, context-stats WS ID..., "
     "task-documents TASK_ID, task-source-stats TASK_ID, task-source-chunks TASK_ID SOURCE_ID PAGE_SIZE, "
     "and the task operations of tools/devtool/task_operation_verbs.h (create-task, begin-attempt, "
     "queue-attempt, fail-task, fail-queued, cancel-task, save-answer, finish-conversation, delete-session, "
     "save-scope-request, answer-scope-request, cancel-scope-request, approve-scope-request, "
     "workspace-draft-task, agent-create, agent-get, agent-list, agent-revoke, agent-auth, agent-documents, "
     "agent-draft, agent-draft-replay, agent-propose-replay, agent-propose, agent-tasks)",
     [](Args args, std::string_view input, std::string& out) -> VerbResult {
       // Both args[0] and args[1] are read below without further checks, and subspan(2) needs at
       // least two elements; with exactly two it yields an empty list.
       if (args.size() < 2) return std::unexpected(std::string("store takes SUBVERB PATH [ARGS...]"));
       // Run journals (verbs_store_agent_runs.cpp) open the file themselves.
       if (const StorePathVerb journal = agent_run_store_verb(args[0])) {
         // Receives the path instead of an open store. This test comes before the table lookup, so
         // a name that agent_run_store_verb knows wins over an equal one in the table.
         return journal(args[1], args.subspan(2), input, out);
       }
       // The kill test's driver opens the store with the run recovery.
       if (args[0] == "agent-run" && args.size() >= 3 && args[2] == "drive") {
         // For "store agent-run db drive log", args[2] is drive and the driver receives {log}. The
         // test must stand before the lookup, because agent-run is also in the table and would
         // otherwise open the store here and treat drive as an ordinary operation. Standard input
         // is not passed on.
         return drive_agent_run(args[1], args.subspan(3), out);
       }
       // The name is resolved before the store is opened, so a misspelt subverb is refused without
       // migrating or recovering the database at PATH.
       const auto it = store_verbs().find(args[0]);
       const bool task_operation =
           std::ranges::find(kTaskOperationVerbs, args[0]) != kTaskOperationVerbs.end();
       // The iterator may be at the end and the verb still valid, when it is a task operation;
       // only a name found in neither place is unknown.
       if (it == store_verbs().end() && !task_operation) {
         return std::unexpected(fmt::format("unknown store verb {}", args[0]));
       }
       // The handle lives until this lambda returns. Handlers get a reference to it and must not
       // keep that reference.
       auto store = open_store(args[1]);
       if (!store) return std::unexpected(store.error());
       // The task store's write operations (verbs_store_task_operations.cpp).
       if (task_operation) return store_task_operation_verb(*store, args[0], args.subspan(2), input, out);
       // The iterator is valid here: an unknown name was refused above, and a task operation, for
       // which it may be at the end, has already returned.
       return it->second(*store, args.subspan(2), input, out);
     }}};

}  // namespace
}  // namespace orvo::devtool
