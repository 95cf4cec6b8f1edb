#pragma once
// LocalAgentStore: the registry of local-agent integrations of one
// ProfileStore, the document listing served to them, and their idempotent
// draft writes with the invocation ledger (local_agent_invocations). It
// borrows the store and must not outlive it. The store never sees a secret:
// it keeps and compares the 64-digit hexadecimal hash the bridge computes.
// Times it writes are the store clock's, nine fraction digits and "Z".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/tasks/local_agent.h"
#include "core/tasks/task_detail.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

// A label's most code points after trimming (the table would take 320).
inline constexpr std::size_t kMaxLocalAgentLabelCodePoints = 80;
// An integration or profile id's most bytes.
inline constexpr std::size_t kMaxLocalAgentIdBytes = 128;
// The document listing's page: 50 unless asked, at most 100, at least 1.
inline constexpr std::uint64_t kDefaultLocalAgentPageSize = 50;
inline constexpr std::uint64_t kMaxLocalAgentPageSize = 100;

// One integration row as read: six texts and two optional texts.
struct LocalAgentIntegrationRow {
  std::string integration_id;
  std::string profile_id;
  std::string label;
  std::string permission;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
};

// The eight columns of the current row of `query`, in the order above.
[[nodiscard]] StorageResult<LocalAgentIntegrationRow> map_integration(const Statement& query);
// InvalidData "unknown local Agent integration permission", then "invalid
// local Agent timestamp" (any RFC 3339 offset is read, as UTC).
[[nodiscard]] StorageResult<core::task::LocalAgentIntegration> decode_integration(
    const LocalAgentIntegrationRow& row);
// A document row's update time; a bad value is a SQLite conversion failure
// of the text column `column`.
[[nodiscard]] StorageResult<core::Timestamp> parse_timestamp_sql(const Statement& query, int column);
// The earlier draft of this integration's request: nullopt when the request
// is new; InvalidData "local Agent request ID was reused with another
// payload" (another hash or tool), "local Agent draft replay has no
// document", NotFound("document") when its row is gone.
[[nodiscard]] StorageResult<std::optional<core::task::LocalAgentDraftOutcome>> load_local_agent_draft_replay(
    Database& db, std::string_view integration_id, std::string_view request_id,
    std::string_view request_hash);
// Byte equality that looks at every byte whatever the first difference
// (lengths compared first).
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

class LocalAgentStore {
 public:
  explicit LocalAgentStore(StoreHandle& store) : m_store(&store) {}

  // Ids valid (not blank, at most 128 bytes, no NUL; else InvalidData "local
  // Agent identifier is invalid"), the trimmed label and the hash (InvalidData
  // "local Agent integration is invalid"); the hash stored as received.
  [[nodiscard]] StorageResult<core::task::LocalAgentIntegration> create_local_agent_integration(
      std::string_view integration_id, std::string_view profile_id, std::string_view label,
      core::task::LocalAgentPermission permission, std::string_view secret_hash);
  // The active integration; NotFound("local Agent integration").
  [[nodiscard]] StorageResult<core::task::LocalAgentIntegration> get_local_agent_integration(
      std::string_view integration_id);
  // The profile's active integrations, newest first, ties by id.
  [[nodiscard]] StorageResult<std::vector<core::task::LocalAgentIntegration>> list_local_agent_integrations(
      std::string_view profile_id);
  // NotFound("local Agent integration") unless one active row of the profile
  // was revoked.
  [[nodiscard]] StorageResult<void> revoke_local_agent_integration(std::string_view integration_id,
                                                                   std::string_view profile_id);
  // NotFound for no active row of the profile; InvalidData "local Agent
  // integration credential is invalid" for another hash (letter case
  // counts); then records the use.
  [[nodiscard]] StorageResult<core::task::LocalAgentIntegration> authenticate_local_agent_integration(
      std::string_view integration_id, std::string_view profile_id, std::string_view presented_hash);
  // Active documents of the workspace, favourites first, newest change
  // first, then id; `cursor` an offset "+?[0-9]+" within 64 bits (InvalidData
  // "document cursor is invalid"); "nextCursor" only when more rows exist.
  [[nodiscard]] StorageResult<core::task::LocalAgentDocumentPage> list_local_agent_document_summaries(
      std::string_view workspace_id, std::optional<std::string_view> cursor,
      std::optional<std::uint64_t> limit);

  // load_local_agent_draft_replay on the store's connection.
  [[nodiscard]] StorageResult<std::optional<core::task::LocalAgentDraftOutcome>> replay_local_agent_draft(
      std::string_view integration_id, std::string_view request_id, std::string_view request_hash);
  // In one transaction: the replay lookup again (an earlier draft is
  // answered, replayed), then a new root active document at revision 0
  // (InvalidData "local Agent draft must be a new root active document"),
  // its Blocks and the ledger row "create_draft".
  [[nodiscard]] StorageResult<core::task::LocalAgentDraftOutcome> create_local_agent_draft(
      std::string_view integration_id, std::string_view request_id, std::string_view request_hash,
      const core::model::Document& document);
  // The tasks of external agents in the workspace (of one document when
  // given), in list_tasks order.
  [[nodiscard]] StorageResult<std::vector<core::task::AgentTaskDetail>> list_external_agent_tasks(
      std::string_view workspace_id, std::optional<std::string_view> document_id = std::nullopt);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
