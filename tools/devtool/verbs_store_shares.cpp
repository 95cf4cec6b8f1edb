// `store share OPERATION DOCUMENT_ID ...`: the public-share store operations
// (ShareStore) one at a time, so that the pending-operation state table can be
// walked from a shell and read back with the sqlite3 CLI.

#include <fmt/format.h>

#include <charconv>
#include <expected>
#include <string>

#include "core/time/timestamp.h"
#include "storage/profile_store/profile_store.h"
#include "storage/shares/share_store.h"
#include "tools/devtool/store_sync_verbs.h"

namespace orvo::devtool {
namespace {

using storage::PendingShareOperationKind;

// Repeats the rejected text in the error, so that a shifted argument is easy to spot in the shell.
std::expected<std::int64_t, std::string> parse_generation(std::string_view text) {
  const std::optional<std::int64_t> value = parse_decimal<std::int64_t>(text);
  if (!value) return std::unexpected("GENERATION must be a decimal 64-bit integer, got " + std::string(text));
  return *value;
}

// Finds the kind by comparing the text with the storage layer's own spelling of each candidate, so
// the names accepted here follow that function. A new kind must be added to this list, or cancel
// will refuse it.
std::expected<PendingShareOperationKind, std::string> parse_kind(std::string_view text) {
  for (const auto kind : {PendingShareOperationKind::Legacy, PendingShareOperationKind::PublishCleanup,
                          PendingShareOperationKind::Revoke, PendingShareOperationKind::RemoteUnknown}) {
    if (storage::pending_share_operation_kind_text(kind) == text) return kind;
  }
  return std::unexpected("unknown share operation kind " + std::string(text));
}

// Turns a share operation's result into one JSON line. The value is printed without quotes, so T
// must format as a JSON literal: a bool true gives {"answer":true}, while a string would give
// broken JSON.
template <class T>
VerbResult answer(const storage::StorageResult<T>& result, std::string& out) {
  if (!result) return std::unexpected(result.error().message());
  // Has to be decided at compile time, because a void result has no value to format and the other
  // branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    out = "{}\n";
  } else {
    out = fmt::format("{{\"answer\":{}}}\n", *result);
  }
  return {};
}

}  // namespace

// Here args starts at OPERATION, so the counts below include both OPERATION and DOCUMENT_ID.
VerbResult store_share_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                            std::string_view, std::string& out) {
  constexpr std::string_view kUsage =
      "share takes PATH OPERATION DOCUMENT_ID: prepare-publish-cleanup|prepare-revoke|remote-unknown "
      "GENERATION OPERATION_ID, cancel KIND GENERATION OPERATION_ID, finalize-publish GENERATION "
      "OPERATION_ID SHARE_ID, finalize-revoke";
  if (args.size() < 2) return std::unexpected(std::string(kUsage));
  const std::string_view operation = args[0];
  const std::string_view document = args[1];
  const std::string workspace = store.bootstrap_state().workspace_id;
  storage::ShareStore shares = store.shares();
  // The one form with just two arguments, so it is handled before the count check and the
  // generation parsing that the others share.
  if (operation == "finalize-revoke" && args.size() == 2)
    return answer(shares.finalize_revoke(document), out);
  const bool cancel = operation == "cancel";
  if (args.size() != (cancel || operation == "finalize-publish" ? 5U : 4U))
    return std::unexpected(std::string(kUsage));
  // KIND sits before GENERATION in cancel and shifts the rest by one. In "cancel D KIND 3 op1" the
  // generation is args[3]; in "prepare-revoke D 3 op1" it is args[2].
  const auto generation = parse_generation(args[cancel ? 3 : 2]);
  if (!generation) return std::unexpected(generation.error());
  const std::string_view operation_id = args[cancel ? 4 : 3];
  if (operation == "prepare-publish-cleanup")
    return answer(shares.prepare_publish_cleanup(document, workspace, *generation, operation_id), out);
  if (operation == "prepare-revoke")
    return answer(shares.prepare_revoke(document, workspace, *generation, operation_id), out);
  if (operation == "remote-unknown")
    return answer(shares.preserve_remote_unknown(document, workspace, *generation, operation_id), out);
  if (cancel) {
    const auto kind = parse_kind(args[2]);
    if (!kind) return std::unexpected(kind.error());
    return answer(shares.cancel(document, *kind, *generation, operation_id), out);
  }
  if (operation == "finalize-publish") {
    // A constant in valid RFC 3339 form, so the result is dereferenced unchecked. Being fixed, it
    // gives the same times on each run.
    const auto at = *core::Timestamp::parse_rfc3339("2025-03-01T08:30:00Z");
    // Filled by position, so the values must stay in the order of DocumentShare's fields.
    // Generation and operation ID go into the record and are also passed separately to
    // finalize_publish.
    const storage::DocumentShare share{std::string(document),
                                       workspace,
                                       std::string(args[4]),
                                       "https://share.invalid/" + std::string(args[4]),
                                       1,
                                       at,
                                       "active",
                                       at,
                                       *generation,
                                       std::string(operation_id)};
    return answer(shares.finalize_publish(share, *generation, operation_id), out);
  }
  // Reached by an unknown operation with four arguments, and by finalize-revoke when it is given
  // four.
  return std::unexpected(std::string(kUsage));
}

}  // namespace orvo::devtool
