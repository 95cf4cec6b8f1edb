// `store` sub-verbs over the sync outbox and the device's sync counters, and
// `sync-record`, the JSON forms of the records sync objects carry.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/patch/change_set.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_outbox.h"
#include "storage/sync/sync_records.h"
#include "storage/sync/sync_store.h"
#include "tools/devtool/store_sync_verbs.h"

namespace orvo::devtool {

using Args = std::span<const std::string_view>;

// Each outbox item the store returns becomes one compact JSON object on its own line. When the
// store returns no items, the verb succeeds and adds nothing to out, so empty output is not an
// error.
VerbResult store_sync_stage_verb(storage::ProfileStore& store, Args args, std::string_view,
                                 std::string& out) {
  // The usage text names PATH, but args holds only what follows it: here LIMIT alone, at args[0].
  // The same offset applies to the counts and indexes of the other store verbs.
  if (args.size() != 1) return std::unexpected(std::string("sync-stage takes PATH LIMIT"));
  const std::optional<std::size_t> limit = parse_decimal<std::size_t>(args[0]);
  // This tests whether parsing produced a value, not whether the value is zero, so a LIMIT of 0
  // passes through to the store.
  if (!limit)
    return std::unexpected("LIMIT must be a non-negative decimal integer, got " + std::string(args[0]));
  const auto items = store.sync().stage_local_changes(*limit);
  if (!items) return std::unexpected(items.error().message());
  for (const storage::SyncOutboxItem& item : *items) {
    core::json::JsonWriter json;
    json.begin_object();
    json.key("outbox_id").string(item.outbox_id);
    json.key("workspace_id").string(item.workspace_id);
    json.key("object_kind").string(item.object_kind);
    json.key("object_id").string(item.object_id);
    json.key("device_sequence").integer(item.device_sequence);
    // The payload goes through to_value and value() rather than string(), so it is nested in the
    // line as JSON and not as quoted text.
    json.key("payload_json").value(core::json::to_value(item.payload_json));
    json.key("attempt_count").integer(item.attempt_count);
    json.end_object();
    // Appending matters here, because out collects the lines of several items; three items give
    // three lines. The other verbs in this file produce one result and assign out instead.
    out += json.take() + "\n";
  }
  return {};
}

namespace {

// Shared by the verbs that take SERVER_SEQ, so that they refuse bad text with the same message and
// before the store is called. Only the form of the number is checked here; whether the sequence is
// acceptable is for the store call to decide.
std::expected<std::int64_t, std::string> parse_seq(std::string_view text) {
  const std::optional<std::int64_t> value = parse_decimal<std::int64_t>(text);
  if (!value) return std::unexpected("SERVER_SEQ must be a decimal 64-bit integer, got " + std::string(text));
  return *value;
}

// Reads the counters from the store instead of echoing arguments, so a verb that has just written
// shows what the store now holds. If this read fails, the verb reports an error although its
// earlier store call had already succeeded.
VerbResult write_progress(storage::ProfileStore& store, std::string& out) {
  const auto progress = store.sync().device_progress();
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

}  // namespace

VerbResult store_sync_progress_verb(storage::ProfileStore& store, Args args, std::string_view,
                                    std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("sync-progress takes PATH"));
  return write_progress(store, out);
}

// Records a receipt without reading stdin, then answers with the counters as they stand after the
// write.
VerbResult store_sync_pull_receipt_verb(storage::ProfileStore& store, Args args, std::string_view,
                                        std::string& out) {
  if (args.size() != 3)
    return std::unexpected(std::string("sync-pull-receipt takes PATH CHANGE_ID SERVER_SEQ DEVICE_ID"));
  const auto seq = parse_seq(args[1]);
  if (!seq) return std::unexpected(seq.error());
  // CHANGE_ID comes first on this command line, so SERVER_SEQ is args[1] and DEVICE_ID is args[2].
  // In the sync-pull verbs that read a payload from stdin they are args[0] and args[1].
  const auto recorded = store.sync().record_pulled_receipt(args[0], *seq, args[2]);
  if (!recorded) return std::unexpected(recorded.error().message());
  return write_progress(store, out);
}

// Passes one server sequence to the store and prints the counters read back afterwards, so the
// effect of the acknowledgement shows in the same output.
VerbResult store_sync_acknowledge_verb(storage::ProfileStore& store, Args args, std::string_view,
                                       std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("sync-acknowledge takes PATH SERVER_SEQ"));
  const auto seq = parse_seq(args[0]);
  if (!seq) return std::unexpected(seq.error());
  const auto acknowledged = store.sync().acknowledge(*seq);
  if (!acknowledged) return std::unexpected(acknowledged.error().message());
  return write_progress(store, out);
}

// The change travels on stdin, while its server sequence and device id come from the command line.
// The sequence is parsed first, so when both it and the payload are bad, the error is about
// SERVER_SEQ. Both must parse before the store is called.
VerbResult store_sync_pull_change_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                       std::string& out) {
  if (args.size() != 2) {
    return std::unexpected(
        std::string("sync-pull-change takes PATH SERVER_SEQ DEVICE_ID and a ChangeSet on stdin"));
  }
  const auto seq = parse_seq(args[0]);
  if (!seq) return std::unexpected(seq.error());
  auto change_set = core::patch::parse_change_set(input);
  // Parse errors carry message as a field, whereas store errors offer message() as a function; the
  // two forms in these verbs are not interchangeable.
  if (!change_set) return std::unexpected(change_set.error().message);
  // The parsed change set is moved into the call, so change_set must not be read afterwards. What
  // is printed comes from the outcome instead.
  const auto outcome = store.sync().apply_pulled_change(*std::move(change_set), *seq, args[1]);
  if (!outcome) return std::unexpected(outcome.error().message());
  core::json::JsonWriter json;
  json.begin_object();
  // The answer is the outcome's status and document id, not the counters. To see how the counters
  // stand after a pulled change, run sync-progress.
  json.key("status").string(storage::apply_status_text(outcome->status));
  json.key("documentId").string(outcome->document.id);
  json.end_object();
  out = json.take() + "\n";
  return {};
}

VerbResult store_sync_pull_notebook_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                         std::string& out) {
  if (args.size() != 2) {
    return std::unexpected(
        std::string("sync-pull-notebook takes PATH SERVER_SEQ DEVICE_ID and a NotebookMutation on stdin"));
  }
  const auto seq = parse_seq(args[0]);
  if (!seq) return std::unexpected(seq.error());
  auto mutation = storage::parse_notebook_mutation(input);
  if (!mutation) return std::unexpected(mutation.error().message);
  // Only success or failure of the call is looked at. The mutation has been moved away by then,
  // and the answer is the counters, read afresh.
  if (auto applied = store.sync().apply_pulled_notebook_mutation(*std::move(mutation), *seq, args[1]);
      !applied)
    return std::unexpected(applied.error().message());
  return write_progress(store, out);
}

VerbResult store_sync_pull_snapshot_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                         std::string& out) {
  if (args.size() != 2) {
    return std::unexpected(std::string(
        "sync-pull-snapshot takes PATH SERVER_SEQ DEVICE_ID and a PulledDocumentSnapshot on stdin"));
  }
  const auto seq = parse_seq(args[0]);
  if (!seq) return std::unexpected(seq.error());
  // The payload is read in two steps, text to JSON node and node to record. A failure in either
  // ends the verb before the store is called.
  auto node = core::json::parse(input);
  if (!node) return std::unexpected(node.error().message);
  auto pulled = storage::read_pulled_document_snapshot(*node);
  if (!pulled) return std::unexpected(pulled.error().message);
  const auto document = store.sync().apply_pulled_document_snapshot(*std::move(pulled), *seq, args[1]);
  if (!document) return std::unexpected(document.error().message());
  core::json::JsonWriter json;
  json.begin_object();
  // Only the id and title of the document returned by the store are printed, which keeps the
  // answer short whatever the size of the snapshot.
  json.key("documentId").string(document->id);
  json.key("title").string(document->title);
  json.end_object();
  out = json.take() + "\n";
  return {};
}

VerbResult store_sync_pull_purge_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                      std::string& out) {
  if (args.size() != 2) {
    return std::unexpected(
        std::string("sync-pull-purge takes PATH SERVER_SEQ DEVICE_ID and a PurgeDocument on stdin"));
  }
  const auto seq = parse_seq(args[0]);
  if (!seq) return std::unexpected(seq.error());
  const auto purge = storage::parse_purge_document(input);
  if (!purge) return std::unexpected(purge.error().message);
  // The purge is passed without a move, unlike the payloads of the other pull verbs, because its
  // document_id is still needed for the query below.
  if (auto applied = store.sync().apply_pulled_purge(*purge, *seq, args[1]); !applied)
    return std::unexpected(applied.error().message());
  // The answer is asked of the store after the purge has been applied, not assumed from its
  // success, so the printed flag is the store's own view of that document.
  const auto purged = store.sync().is_document_purged(purge->document_id);
  if (!purged) return std::unexpected(purged.error().message());
  // Doubled braces are fmt's escape for literal ones, and the single pair between them takes the
  // flag: true gives {"purged":true}.
  out = fmt::format("{{\"purged\":{}}}\n", *purged);
  return {};
}

// Every argument is a document id, so there is no count to check and no usage error. With no ids,
// an empty list still goes to the store, whose answer is printed. The ids are copied because the
// store is given owned strings, not views.
VerbResult store_purge_documents_verb(storage::ProfileStore& store, Args args, std::string_view,
                                      std::string& out) {
  const std::vector<std::string> ids(args.begin(), args.end());
  const auto purged = store.sync().purge_documents(ids);
  if (!purged) return std::unexpected(purged.error().message());
  out = storage::purge_documents_json(*purged) + "\n";
  return {};
}

// Exports the snapshot through the store and prints it as a single line; the verb itself selects
// and filters nothing.
VerbResult store_sync_workspace_snapshot_verb(storage::ProfileStore& store, Args args, std::string_view,
                                              std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("sync-workspace-snapshot takes PATH"));
  const auto snapshot = store.sync().export_workspace_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().message());
  out = storage::workspace_sync_snapshot_json(*snapshot) + "\n";
  return {};
}

namespace {

// Reads the record from stdin (object or array form) and writes it back
// compact; "purge-document-checked" also passes it through validate_purge.
VerbResult sync_record(Args args, std::string_view input, std::string& out) {
  // One usage text serves both a wrong argument count and an unknown TYPE.
  constexpr std::string_view kUsage =
      "sync-record takes one TYPE: purge-document, purge-document-checked, pulled-document-snapshot";
  if (args.size() != 1) return std::unexpected(std::string(kUsage));
  // The JSON is parsed before TYPE is looked at, so malformed stdin is reported as a JSON error
  // even when TYPE is unknown as well.
  auto node = core::json::parse(input);
  if (!node) return std::unexpected(node.error().message);
  if (args[0] == "pulled-document-snapshot") {
    auto record = storage::read_pulled_document_snapshot(*node);
    if (!record) return std::unexpected(record.error().message);
    out = storage::pulled_document_snapshot_json(*record) + "\n";
    return {};
  }
  // With the snapshot type already handled, only the two purge types may go on. Checking here
  // gives an unknown TYPE the usage text instead of an error about a purge field.
  if (args[0] != "purge-document" && args[0] != "purge-document-checked") {
    return std::unexpected(std::string(kUsage));
  }
  auto record = storage::read_purge_document(*node);
  if (!record) return std::unexpected(record.error().message);
  // The plain type accepts a record that can be read but that validate_purge refuses; the checked
  // type turns the same record into an error. When validation passes, both print the same text.
  if (args[0] == "purge-document-checked") {
    if (auto valid = storage::validate_purge(*record); !valid)
      return std::unexpected(valid.error().message());
  }
  out = storage::purge_document_json(*record) + "\n";
  return {};
}

// Nothing else here uses this object by name; constructing it is what hands over the verb's name,
// argument text, description and function. Unlike the store verbs above, sync_record takes no
// ProfileStore, so it works on stdin alone.
const VerbRegistration kSyncRecord{{"sync-record", "TYPE",
                                    "reads a sync payload record (purge-document, purge-document-checked, "
                                    "pulled-document-snapshot), writes it back compact",
                                    sync_record}};

}  // namespace

}  // namespace orvo::devtool
