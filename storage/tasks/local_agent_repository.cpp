// Local-agent integrations, the agents' document listing and their drafts.

#include "storage/tasks/local_agent_repository.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include <limits>

#include "core/result.h"
#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sqlite/sqlite_internal.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {
namespace {

using core::task::LocalAgentIntegration;

// Registers integrations, checks the credentials they present, pages through a workspace's active
// documents and records drafts so that a repeated request yields the same document. An
// integration's life runs through its status column: creation writes 'active', the lookups and
// authentication accept nothing else, and revocation changes the status but keeps the row.
// Integration rows pass through two stages, first copied out as plain texts, then decoded into the
// model type, which is where bad permissions and times are refused. Draft creation repeats the
// replay lookup inside its write transaction, so the ledger row and the document it names are
// written together.
constexpr std::string_view kIntegrationColumns =
    "SELECT integration_id, profile_id, label, permission, created_at, updated_at, last_used_at, revoked_at "
    "FROM local_agent_integrations ";

// Gives the refusals built here one error kind, InvalidData, so callers can tell them from a
// missing row or a SQLite failure.
StorageError local_agent_refusal(std::string_view text) {
  return StorageError::invalid_data(std::string(text));
}

// The limit counts bytes, not characters: an id of 128 ASCII letters passes, while 65 two-byte
// characters (130 bytes) do not. The id is tested as given and is not trimmed, so surrounding
// spaces remain part of it.
bool valid_identifier(std::string_view id) {
  return !id.empty() && id.size() <= kMaxLocalAgentIdBytes && !core::text::is_blank(id) &&
         id.find('\0') == std::string_view::npos;
}

// Compares ranges directly, so the answer does not depend on the locale and a char with a negative
// value simply fails to match.
bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

StorageResult<core::Timestamp> agent_timestamp(std::string_view text) {
  auto parsed = core::Timestamp::parse_rfc3339(text);
  if (!parsed) return std::unexpected(local_agent_refusal("invalid local Agent timestamp"));
  return *parsed;
}

// An absent text is a normal result (never used, never revoked) and gives an empty optional,
// whereas a text that is present but unreadable is an error. Callers must keep the two apart.
StorageResult<std::optional<core::Timestamp>> optional_agent_timestamp(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<core::Timestamp>();
  return std::optional<core::Timestamp>(TRY(agent_timestamp(*text)));
}

// "+?[0-9]+" within 64 bits unsigned.
StorageResult<std::uint64_t> parse_cursor(std::string_view cursor) {
  // Drops at most one plus sign. "+" alone is then empty and refused, and "++1" fails at the digit
  // test.
  if (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
  if (cursor.empty()) return std::unexpected(local_agent_refusal("document cursor is invalid"));
  std::uint64_t value = 0;
  for (const char c : cursor) {
    if (c < '0' || c > '9') return std::unexpected(local_agent_refusal("document cursor is invalid"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, the digit 5 passes and gives 18446744073709551615, the 64-bit maximum;
    // for the digit 6 the bound drops to 1844674407370955160 and the cursor is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(local_agent_refusal("document cursor is invalid"));
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Collects the XOR of each byte pair with OR, so a difference once seen cannot be cleared by later
// equal bytes. For instance 'a' against 'A' leaves 0x20 set. Unequal lengths return at once, which
// also keeps the index within both views.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |=
        static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  // Read through a volatile so the loop is never cut short.
  const volatile unsigned char result = difference;
  return result == 0;
}

// Reads by position, so the order here and the select list in kIntegrationColumns must change
// together. The query must already stand on a row, after a successful step.
StorageResult<LocalAgentIntegrationRow> map_integration(const Statement& query) {
  LocalAgentIntegrationRow row;
  row.integration_id = TRY(query.column_text(0));
  row.profile_id = TRY(query.column_text(1));
  row.label = TRY(query.column_text(2));
  row.permission = TRY(query.column_text(3));
  row.created_at = TRY(query.column_text(4));
  row.updated_at = TRY(query.column_text(5));
  row.last_used_at = TRY(query.column_optional_text(6));
  row.revoked_at = TRY(query.column_optional_text(7));
  return row;
}

// The permission is decoded before the times, so a row with both wrong reports the permission. The
// first failure ends the decoding and no partly filled integration is returned.
StorageResult<LocalAgentIntegration> decode_integration(const LocalAgentIntegrationRow& row) {
  const auto permission = core::task::local_agent_permission_from_text(row.permission);
  if (!permission) return std::unexpected(local_agent_refusal("unknown local Agent integration permission"));
  LocalAgentIntegration integration;
  integration.id = row.integration_id;
  integration.profile_id = row.profile_id;
  integration.label = row.label;
  integration.permission = *permission;
  integration.created_at = TRY(agent_timestamp(row.created_at));
  integration.updated_at = TRY(agent_timestamp(row.updated_at));
  integration.last_used_at = TRY(optional_agent_timestamp(row.last_used_at));
  integration.revoked_at = TRY(optional_agent_timestamp(row.revoked_at));
  return integration;
}

// Unlike agent_timestamp, this reports a bad value as a SQLite type mismatch naming the column
// index, since the fault lies in a stored document row and not in what an agent sent.
StorageResult<core::Timestamp> parse_timestamp_sql(const Statement& query, int column) {
  const std::string text = TRY(query.column_text(column));
  auto parsed = core::Timestamp::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(layer_error(
        SQLITE_MISMATCH, fmt::format("column {} holds TEXT that is not an RFC 3339 time", column)));
  }
  return *parsed;
}

// Looks a request up by integration and request id together, so two integrations may use the same
// request id without meeting. The document is loaded as it is stored now, not as it was when the
// draft was made.
StorageResult<std::optional<core::task::LocalAgentDraftOutcome>> load_local_agent_draft_replay(
    Database& db, std::string_view integration_id, std::string_view request_id,
    std::string_view request_hash) {
  Statement query =
      TRY(db.prepare("SELECT request_hash, tool_name, document_id FROM local_agent_invocations WHERE "
                     "integration_id = ?1 AND "
                     "request_id = ?2"));
  TRY(query.bind_all(integration_id, request_id));
  if (!TRY(query.step())) return std::optional<core::task::LocalAgentDraftOutcome>();
  const std::string stored_hash = TRY(query.column_text(0));
  const std::string tool = TRY(query.column_text(1));
  const auto document_id = TRY(query.column_optional_text(2));
  // Checked before the document id, so a reused request id is refused without revealing anything
  // about the earlier draft. The tool name must equal the one create_local_agent_draft writes to
  // the ledger.
  if (stored_hash != request_hash || tool != "create_draft") {
    return std::unexpected(local_agent_refusal("local Agent request ID was reused with another payload"));
  }
  if (!document_id) return std::unexpected(local_agent_refusal("local Agent draft replay has no document"));
  // The true marks the outcome as a replay; a newly made draft carries false.
  return std::optional<core::task::LocalAgentDraftOutcome>(
      core::task::LocalAgentDraftOutcome{TRY(load_existing_document(db, *document_id)), true});
}

StorageResult<LocalAgentIntegration> LocalAgentStore::create_local_agent_integration(
    std::string_view integration_id, std::string_view profile_id, std::string_view label,
    core::task::LocalAgentPermission permission, std::string_view secret_hash) {
  if (!valid_identifier(integration_id) || !valid_identifier(profile_id)) {
    return std::unexpected(local_agent_refusal("local Agent identifier is invalid"));
  }
  // A view into the caller's label, not a copy. The limits below apply to this trimmed text, and
  // it is what gets stored.
  const std::string_view trimmed = core::text::trim_unicode_whitespace(label);
  // UTF-8 validity is tested before the code points are counted, so the count runs only on
  // well-formed text. The label limit is in code points: 80 three-byte characters take 240 bytes
  // and still pass.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos || secret_hash.size() != 64 ||
      !core::text::is_valid_utf8(trimmed) ||
      core::text::count_code_points(trimmed) > kMaxLocalAgentLabelCodePoints ||
      !std::ranges::all_of(secret_hash, is_ascii_hex)) {
    return std::unexpected(local_agent_refusal("local Agent integration is invalid"));
  }
  Database& db = store_database(*m_store);
  {
    // ?6 is bound once and used for both times, so created_at and updated_at start out equal.
    Statement insert = TRY(db.prepare(
        "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, secret_hash, "
        "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)"));
    TRY(insert.bind_all(integration_id, profile_id, trimmed,
                        core::task::local_agent_permission_text(permission), secret_hash,
                        format_timestamp(m_store->clock()())));
    TRY(insert.run());
  }
  // Reads the row back, so the caller receives what was stored, including the trimmed label and
  // the clock's time as formatted.
  return get_local_agent_integration(integration_id);
}

StorageResult<LocalAgentIntegration> LocalAgentStore::get_local_agent_integration(
    std::string_view integration_id) {
  Statement query = TRY(store_database(*m_store).prepare(std::string(kIntegrationColumns) +
                                                         "WHERE integration_id = ?1 AND status = 'active'"));
  TRY(query.bind_all(integration_id));
  if (!TRY(query.step())) {
    return std::unexpected(StorageError::not_found("local Agent integration", std::string(integration_id)));
  }
  return decode_integration(TRY(map_integration(query)));
}

StorageResult<std::vector<LocalAgentIntegration>> LocalAgentStore::list_local_agent_integrations(
    std::string_view profile_id) {
  if (!valid_identifier(profile_id))
    return std::unexpected(local_agent_refusal("local Agent identifier is invalid"));
  // The rows are copied out as texts first and decoded after the statement's block has ended. One
  // row that does not decode fails the whole listing instead of being left out.
  std::vector<LocalAgentIntegrationRow> rows;
  {
    Statement query = TRY(store_database(*m_store).prepare(
        std::string(kIntegrationColumns) +
        "WHERE profile_id = ?1 AND status = 'active' ORDER BY created_at DESC, integration_id"));
    TRY(query.bind_all(profile_id));
    while (TRY(query.step())) rows.push_back(TRY(map_integration(query)));
  }
  std::vector<LocalAgentIntegration> integrations;
  integrations.reserve(rows.size());
  for (const LocalAgentIntegrationRow& row : rows) integrations.push_back(TRY(decode_integration(row)));
  return integrations;
}

StorageResult<void> LocalAgentStore::revoke_local_agent_integration(std::string_view integration_id,
                                                                    std::string_view profile_id) {
  Database& db = store_database(*m_store);
  // The status condition makes a second revocation match no row, so it answers NotFound and the
  // first revoked_at stays as it was.
  Statement update = TRY(db.prepare(
      "UPDATE local_agent_integrations SET status = 'revoked', revoked_at = ?1, updated_at = ?1 WHERE "
      "integration_id = ?2 AND profile_id = ?3 AND status = 'active'"));
  TRY(update.bind_all(format_timestamp(m_store->clock()()), integration_id, profile_id));
  TRY(update.run());
  // Must be read straight after the update, since another write on this connection would replace
  // the count. Zero covers an unknown id, another profile's integration and one already revoked
  // alike.
  if (db.last_changes() != 1) {
    return std::unexpected(StorageError::not_found("local Agent integration", std::string(integration_id)));
  }
  return {};
}

// Goes in three steps: fetch the stored hash, compare it, then stamp the use. A mismatch returns
// before the update, so last_used_at records successful authentications only.
StorageResult<LocalAgentIntegration> LocalAgentStore::authenticate_local_agent_integration(
    std::string_view integration_id, std::string_view profile_id, std::string_view presented_hash) {
  Database& db = store_database(*m_store);
  std::string stored;
  {
    Statement query = TRY(db.prepare(
        "SELECT secret_hash FROM local_agent_integrations WHERE integration_id = ?1 AND profile_id = ?2 AND "
        "status = 'active'"));
    TRY(query.bind_all(integration_id, profile_id));
    if (!TRY(query.step())) {
      return std::unexpected(StorageError::not_found("local Agent integration", std::string(integration_id)));
    }
    stored = TRY(query.column_text(0));
  }
  if (!constant_time_equal(stored, presented_hash)) {
    return std::unexpected(local_agent_refusal("local Agent integration credential is invalid"));
  }
  {
    // Repeats the status condition, so a row that is no longer active is not stamped. The use also
    // moves updated_at forward.
    Statement update =
        TRY(db.prepare("UPDATE local_agent_integrations SET last_used_at = ?1, updated_at = ?1 WHERE "
                       "integration_id = ?2 AND "
                       "status = 'active'"));
    TRY(update.bind_all(format_timestamp(m_store->clock()()), integration_id));
    TRY(update.run());
  }
  // Read after the update so that the returned last_used_at is this use, and so that an
  // integration no longer active by now gives NotFound.
  return get_local_agent_integration(integration_id);
}

StorageResult<core::task::LocalAgentDocumentPage> LocalAgentStore::list_local_agent_document_summaries(
    std::string_view workspace_id, std::optional<std::string_view> cursor,
    std::optional<std::uint64_t> limit) {
  const std::uint64_t offset = cursor ? TRY(parse_cursor(*cursor)) : 0;
  // An absent limit gives 50, 0 is raised to 1 and 500 is cut to 100; an out-of-range limit is
  // adjusted, not refused.
  const std::uint64_t page_size = std::max<std::uint64_t>(
      1, std::min(limit.value_or(kDefaultLocalAgentPageSize), kMaxLocalAgentPageSize));
  // SQLite integers are signed 64-bit, so a larger cursor is capped before the cast; otherwise it
  // would turn negative. Such an offset lies past the last row and gives an empty page with no
  // next cursor.
  const auto bound_offset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // status_json holds JSON text, so the compared value includes the double quotes. The id at the
  // end of the ordering settles ties, without which equal rows could change places between pages
  // and be repeated or skipped.
  Statement query =
      TRY(store_database(*m_store).prepare("SELECT id, workspace_id, parent_document_id, notebook_id, title, "
                                           "revision, is_favorite, updated_at FROM "
                                           "documents WHERE workspace_id = ?1 AND status_json = '\"active\"' "
                                           "ORDER BY is_favorite DESC, updated_at "
                                           "DESC, id LIMIT ?2 OFFSET ?3"));
  // Asks for one row beyond the page to learn whether more exist without a count query. For a page
  // of 50 it requests 51; the 51st only sets `more` and is not returned.
  TRY(query.bind_all(workspace_id, static_cast<std::int64_t>(page_size + 1), bound_offset));
  core::task::LocalAgentDocumentPage page;
  bool more = false;
  while (TRY(query.step())) {
    if (page.documents.size() == page_size) {
      more = true;
      break;
    }
    core::model::DocumentSummary summary;
    summary.id = TRY(query.column_text(0));
    summary.workspace_id = TRY(query.column_text(1));
    summary.parent_document_id = TRY(query.column_optional_text(2));
    summary.notebook_id = TRY(query.column_optional_text(3));
    summary.title = TRY(query.column_text(4));
    summary.revision = TRY(query.column_int64(5));
    summary.is_favorite = TRY(query.column_int64(6)) != 0;
    // Set without reading a column, because the WHERE clause admits active documents only.
    summary.status = core::model::DocumentStatus::Active;
    summary.updated_at = TRY(parse_timestamp_sql(query, 7));
    page.documents.push_back(std::move(summary));
  }
  if (more) {
    const std::uint64_t count = page.documents.size();
    // The next cursor is the offset plus the rows returned: offset 50 with a full page of 50 gives
    // "100". The sum stops at the maximum instead of wrapping round to an early page.
    const std::uint64_t next = offset > std::numeric_limits<std::uint64_t>::max() - count
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offset + count;
    page.next_cursor = std::to_string(next);
  }
  return page;
}

// Looks only and writes nothing. An empty answer may be out of date by the time a draft is
// created, which is why create_local_agent_draft asks again.
StorageResult<std::optional<core::task::LocalAgentDraftOutcome>> LocalAgentStore::replay_local_agent_draft(
    std::string_view integration_id, std::string_view request_id, std::string_view request_hash) {
  return load_local_agent_draft_replay(store_database(*m_store), integration_id, request_id, request_hash);
}

StorageResult<core::task::LocalAgentDraftOutcome> LocalAgentStore::create_local_agent_draft(
    std::string_view integration_id, std::string_view request_id, std::string_view request_hash,
    const core::model::Document& document) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(
      *m_store, [&](Database& db) -> StorageResult<core::task::LocalAgentDraftOutcome> {
        // Comes before the document checks, so a retry is answered with the earlier draft whatever
        // document it brings, provided the request hash matches.
        if (auto earlier = TRY(load_local_agent_draft_replay(db, integration_id, request_id, request_hash))) {
          return *std::move(earlier);
        }
        if (document.parent_document_id || document.status != core::model::DocumentStatus::Active ||
            document.revision != 0) {
          return std::unexpected(local_agent_refusal("local Agent draft must be a new root active document"));
        }
        // The clock is read once, so the blocks and the ledger row carry the same time.
        const core::Timestamp now = clock();
        TRY(insert_document(db, document, DocumentRole::Ordinary));
        TRY(persist_blocks(db, document, now));
        // The ledger row is what later replays find. It stores the document's id, not its content,
        // and has to be written in the same transaction as the document, or a retry could make a
        // second draft.
        Statement ledger =
            TRY(db.prepare("INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, "
                           "tool_name, outcome, "
                           "document_id, created_at, updated_at) VALUES (?1, ?2, ?3, 'create_draft', "
                           "'created', ?4, ?5, ?5)"));
        TRY(ledger.bind_all(integration_id, request_id, request_hash, document.id, format_timestamp(now)));
        TRY(ledger.run());
        return core::task::LocalAgentDraftOutcome{document, false};
      });
}

// Filters after TaskStore has built the list: tasks whose origin is the gateway are removed, and
// the remaining ones keep their order.
StorageResult<std::vector<core::task::AgentTaskDetail>> LocalAgentStore::list_external_agent_tasks(
    std::string_view workspace_id, std::optional<std::string_view> document_id) {
  std::vector<core::task::AgentTaskDetail> details =
      TRY(TaskStore(*m_store).list_tasks(workspace_id, document_id));
  std::erase_if(details,
                [](const core::task::AgentTaskDetail& detail) { return detail.task.origin.is_gateway(); });
  return details;
}

}  // namespace orvo::storage
