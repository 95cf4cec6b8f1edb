// `store` sub-verbs over the sync outbox and the device's sync counters.

#include <charconv>

#include "core/json/json_writer.h"
#include "storage/repository/sqlite_document_repository.h"
#include "storage/sync/sync_outbox.h"
#include "tools/devtool/store_sync_verbs.h"

namespace orvo::devtool {

using Args = std::span<const std::string_view>;

VerbResult store_sync_stage_verb(storage::SqliteDocumentRepository& store, Args args, std::string_view,
                                 std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("sync-stage takes PATH LIMIT"));
  std::size_t limit = 0;
  const std::string_view text = args[0];
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("LIMIT must be a non-negative decimal integer, got " + std::string(text));
  }
  const auto items =
      storage::stage_local_changes_for_sync(store.database(), store.bootstrap_state(), limit, store.clock());
  if (!items) return std::unexpected(items.error().message());
  for (const storage::SyncOutboxItem& item : *items) {
    core::json::JsonWriter json;
    json.begin_object();
    json.key("outbox_id").string(item.outbox_id);
    json.key("workspace_id").string(item.workspace_id);
    json.key("object_kind").string(item.object_kind);
    json.key("object_id").string(item.object_id);
    json.key("device_sequence").integer(item.device_sequence);
    json.key("payload_json").value(item.payload_json);
    json.key("attempt_count").integer(item.attempt_count);
    json.end_object();
    out += json.take() + "\n";
  }
  return {};
}

VerbResult store_sync_progress_verb(storage::SqliteDocumentRepository& store, Args args, std::string_view,
                                    std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("sync-progress takes PATH"));
  const auto progress = storage::sync_device_progress(store.database());
  if (!progress) return std::unexpected(progress.error().message());
  core::json::JsonWriter json;
  json.begin_object();
  json.key("next_device_sequence").integer(progress->next_device_sequence);
  json.key("last_pulled_server_seq").integer(progress->last_pulled_server_seq);
  json.key("last_acked_server_seq").integer(progress->last_acked_server_seq);
  json.end_object();
  out = json.take() + "\n";
  return {};
}

VerbResult store_sync_workspace_snapshot_verb(storage::SqliteDocumentRepository& store, Args args,
                                              std::string_view, std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("sync-workspace-snapshot takes PATH"));
  const auto snapshot = storage::export_workspace_sync_snapshot(store.database(), store.bootstrap_state());
  if (!snapshot) return std::unexpected(snapshot.error().message());
  out = storage::workspace_sync_snapshot_json(*snapshot) + "\n";
  return {};
}

}  // namespace orvo::devtool
