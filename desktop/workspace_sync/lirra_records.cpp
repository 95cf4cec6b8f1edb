#include "desktop/workspace_sync/lirra_records.h"

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "core/time/timestamp.h"
#include "desktop/workspace_sync/sync_client.h"

namespace orvo::desktop::workspace_sync {
namespace {

using core::json::JsonResult;
using core::json::JsonWriter;
using core::json::Node;
using core::json::ObjectReader;

constexpr std::size_t kMaxLastSyncedAtBytes = 64;

JsonResult<const Node*> non_null(ObjectReader& reader, std::string_view key) {
  const Node* node = TRY(reader.required(key));
  if (node->is_null()) return std::unexpected(core::json::JsonError{"null"});
  return node;
}
JsonResult<bool> bool_field(ObjectReader& reader, std::string_view key) {
  return core::json::read_bool(*TRY(non_null(reader, key)));
}
JsonResult<std::string> text_field(ObjectReader& reader, std::string_view key) {
  return core::json::read_string(*TRY(non_null(reader, key)));
}
JsonResult<std::uint64_t> count_field(ObjectReader& reader, std::string_view key) {
  return core::json::read_u64(*TRY(non_null(reader, key)));
}
JsonResult<std::optional<bool>> optional_bool(ObjectReader& reader, std::string_view key) {
  const Node* node = TRY(reader.optional(key));
  if (node == nullptr) return std::optional<bool>{};
  return TRY(core::json::read_bool(*node));
}
JsonResult<std::optional<std::string>> optional_text(ObjectReader& reader, std::string_view key) {
  const Node* node = TRY(reader.optional(key));
  if (node == nullptr) return std::optional<std::string>{};
  return TRY(core::json::read_string(*node));
}

// `linked` and `status` come first in every record; the rest of the link
// state after the record's own fields.
JsonResult<void> read_link_head(ObjectReader& r, LirraLinkFields& link) {
  link.linked = TRY(bool_field(r, "linked"));
  link.status = TRY(text_field(r, "status"));
  return {};
}
JsonResult<void> read_link_tail(ObjectReader& r, LirraLinkFields& link) {
  link.sync_enabled = TRY(optional_bool(r, "syncEnabled"));
  link.preference_supported = TRY(optional_bool(r, "preferenceSupported"));
  link.automatic_sync_available = TRY(optional_bool(r, "automaticSyncAvailable"));
  link.last_synced_at = TRY(optional_text(r, "lastSyncedAt"));
  link.disclaimer = TRY(text_field(r, "disclaimer"));
  return {};
}

// Opens the body as one object whose every key the record declares; the
// parse tree is wiped however reading ends.
template <class Record, class Read>
std::optional<Record> read_record(std::string_view body, std::string_view name, Read read) {
  auto parsed = core::json::parse(body);
  if (!parsed) return std::nullopt;
  core::json::WipedTree tree(std::move(*parsed));
  auto reader = ObjectReader::open(tree.root, name, core::json::UnknownKeys::Refuse);
  if (!reader) return std::nullopt;
  Record record;
  if (!read(*reader, record) || !reader->finish()) return std::nullopt;
  return record;
}

void write_link_head(JsonWriter& w, const LirraLinkFields& link) {
  w.key("linked").boolean(link.linked).key("status").string(link.status);
}
void write_link_tail(JsonWriter& w, const LirraLinkFields& link) {
  if (link.sync_enabled) w.key("syncEnabled").boolean(*link.sync_enabled);
  if (link.preference_supported) w.key("preferenceSupported").boolean(*link.preference_supported);
  if (link.automatic_sync_available) w.key("automaticSyncAvailable").boolean(*link.automatic_sync_available);
  if (link.last_synced_at) w.key("lastSyncedAt").string(*link.last_synced_at);
  w.key("disclaimer").string(link.disclaimer);
}

SyncResult<void> refuse() { return std::unexpected(WorkspaceSyncError::protocol()); }

}  // namespace

std::optional<LirraLinkResult> read_lirra_link_result(std::string_view body) {
  return read_record<LirraLinkResult>(body, "struct LirraLinkResult",
                                      [](ObjectReader& r, LirraLinkResult& out) -> JsonResult<void> {
                                        TRY(read_link_head(r, out.link));
                                        out.workspace_id = TRY(optional_text(r, "workspaceId"));
                                        out.guide = TRY(optional_text(r, "guide"));
                                        return read_link_tail(r, out.link);
                                      });
}

std::optional<LirraSyncResult> read_lirra_sync_result(std::string_view body) {
  return read_record<LirraSyncResult>(body, "struct LirraSyncResult",
                                      [](ObjectReader& r, LirraSyncResult& out) -> JsonResult<void> {
                                        TRY(read_link_head(r, out.link));
                                        out.imported = TRY(count_field(r, "imported"));
                                        out.unchanged = TRY(count_field(r, "unchanged"));
                                        out.unavailable = TRY(count_field(r, "unavailable"));
                                        out.skipped = TRY(count_field(r, "skipped"));
                                        out.has_more = TRY(bool_field(r, "hasMore"));
                                        return read_link_tail(r, out.link);
                                      });
}

std::optional<LirraRevokeResult> read_lirra_revoke_result(std::string_view body) {
  return read_record<LirraRevokeResult>(body, "struct LirraRevokeResult",
                                        [](ObjectReader& r, LirraRevokeResult& out) -> JsonResult<void> {
                                          out.revoked = TRY(bool_field(r, "revoked"));
                                          TRY(read_link_head(r, out.link));
                                          return read_link_tail(r, out.link);
                                        });
}

std::optional<LirraStatusResult> read_lirra_status_result(std::string_view body) {
  return read_record<LirraStatusResult>(body, "struct LirraStatusResult",
                                        [](ObjectReader& r, LirraStatusResult& out) -> JsonResult<void> {
                                          TRY(read_link_head(r, out.link));
                                          out.imported_tasks = TRY(count_field(r, "importedTasks"));
                                          return read_link_tail(r, out.link);
                                        });
}

std::string lirra_link_result_json(const LirraLinkResult& result) {
  JsonWriter w;
  w.begin_object();
  write_link_head(w, result.link);
  if (result.workspace_id) w.key("workspaceId").string(*result.workspace_id);
  if (result.guide) w.key("guide").string(*result.guide);
  write_link_tail(w, result.link);
  w.end_object();
  return w.text();
}

std::string lirra_sync_result_json(const LirraSyncResult& result) {
  JsonWriter w;
  w.begin_object();
  write_link_head(w, result.link);
  w.key("imported")
      .unsigned_integer(result.imported)
      .key("unchanged")
      .unsigned_integer(result.unchanged)
      .key("unavailable")
      .unsigned_integer(result.unavailable)
      .key("skipped")
      .unsigned_integer(result.skipped)
      .key("hasMore")
      .boolean(result.has_more);
  write_link_tail(w, result.link);
  w.end_object();
  return w.text();
}

std::string lirra_revoke_result_json(const LirraRevokeResult& result) {
  JsonWriter w;
  w.begin_object().key("revoked").boolean(result.revoked);
  write_link_head(w, result.link);
  write_link_tail(w, result.link);
  w.end_object();
  return w.text();
}

std::string lirra_status_result_json(const LirraStatusResult& result) {
  JsonWriter w;
  w.begin_object();
  write_link_head(w, result.link);
  w.key("importedTasks").unsigned_integer(result.imported_tasks);
  write_link_tail(w, result.link);
  w.end_object();
  return w.text();
}

SyncResult<void> validate_lirra_link_fields(const LirraLinkFields& link) {
  if (link.disclaimer != kLirraDisclaimer && link.disclaimer != kLirraLegacyDisclaimer) return refuse();
  if (link.preference_supported == false) return refuse();
  if (!link.preference_supported) {
    if (link.sync_enabled || link.automatic_sync_available || link.last_synced_at) return refuse();
    return {};
  }
  if (!link.sync_enabled || !link.automatic_sync_available) return refuse();
  if (*link.sync_enabled && !link.linked) return refuse();
  if (link.last_synced_at) {
    if (link.last_synced_at->size() > kMaxLastSyncedAtBytes) return refuse();
    if (!core::Timestamp::parse_rfc3339(*link.last_synced_at)) return refuse();
  }
  return {};
}

SyncResult<void> validate_lirra_status_result(const LirraStatusResult& result) {
  TRY(validate_lirra_link_fields(result.link));
  if (result.imported_tasks > kMaxLirraCount) return refuse();
  const LirraLinkFields& link = result.link;
  if (link.status == "active") return link.linked ? SyncResult<void>{} : refuse();
  if (link.status == "unlinked" || link.status == "revoked")
    return link.linked ? refuse() : SyncResult<void>{};
  return refuse();
}

SyncResult<void> validate_lirra_link_result(const LirraLinkResult& result) {
  TRY(validate_lirra_link_fields(result.link));
  if (!result.link.linked) {
    if (result.link.status != "lirra_account_not_found" || result.workspace_id || !result.guide)
      return refuse();
    return validate_bounded_text(*result.guide);
  }
  if (result.link.status != "active" || !result.workspace_id || result.guide) return refuse();
  if (!is_sync_identifier(*result.workspace_id)) return refuse();
  return {};
}

SyncResult<void> validate_lirra_sync_result(const LirraSyncResult& result) {
  TRY(validate_lirra_link_fields(result.link));
  if (!result.link.linked || result.link.status != "active" || result.link.sync_enabled == false)
    return refuse();
  for (std::uint64_t count : {result.imported, result.unchanged, result.unavailable, result.skipped})
    if (count > kMaxLirraCount) return refuse();
  return {};
}

SyncResult<void> validate_lirra_revoke_result(const LirraRevokeResult& result) {
  TRY(validate_lirra_link_fields(result.link));
  if (result.link.linked || result.link.status != "revoked" || result.link.sync_enabled == true)
    return refuse();
  return {};
}

SyncResult<void> validate_lirra_grant(std::string_view grant) {
  if (core::text::is_blank(grant) || grant.size() > kMaxLirraGrantBytes ||
      !is_free_of_control_characters(grant))
    return refuse();
  return {};
}

}  // namespace orvo::desktop::workspace_sync
