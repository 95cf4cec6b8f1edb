#pragma once
// The sync engine: one end-to-end-encrypted round of a signed-in account's
// workspace against the sync service. It fetches the workspace key, pulls
// every change after the device's cursor and applies it, seals and pushes the
// ready outbox, pulls again and acknowledges what it pulled. It checks every
// answer the client does not, and holds nothing between rounds: cursor,
// outbox and receipts are the store's, and the keys of a round are wiped
// when it ends, however it ends. It also registers the device, claims a
// guest workspace and carries the public-share operations.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.h"
#include "desktop/account_client/account_client.h"
#include "desktop/workspace_sync/service_records.h"
#include "desktop/workspace_sync/sync_client.h"
#include "desktop/workspace_sync/sync_envelope.h"
#include "desktop/workspace_sync/workspace_sync_error.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::workspace_sync {

// Used when ORVO_PLEN_SYNC_URL is unset, blank or not UTF-8. Under the
// reserved .invalid domain no request ever reaches a guessed host.
inline constexpr std::string_view kDefaultSyncOrigin = "https://sync.orvo.invalid/";
inline constexpr std::string_view kSyncOriginVariable = "ORVO_PLEN_SYNC_URL";
// Pages of at most this many changes, at most kMaxPullPages per pull.
inline constexpr std::uint64_t kPullPageSize = 500;
inline constexpr int kMaxPullPages = 32;
// At most this many outbox items per push.
inline constexpr std::size_t kPushBatch = 100;

// The sync origin from the variable's value (nullptr when unset): the default
// for an unset, blank or non-UTF-8 value; otherwise an https URL with a host,
// the path "/", and no user name, password, query or fragment, else
// InvalidConfiguration (loopback http included).
[[nodiscard]] SyncResult<core::url::Url> sync_origin_from(const char* value);

struct SyncRoundSummary {
  std::int64_t uploaded = 0;
  std::int64_t applied = 0;
  std::int64_t skipped = 0;
  std::int64_t last_pulled_server_seq = 0;
  std::int64_t last_acked_server_seq = 0;
  friend bool operator==(const SyncRoundSummary&, const SyncRoundSummary&) = default;
};

// How the engine reaches the store: once per store step, never across a
// network call. The application's access checks its profile fence on every
// call (ProfileChanged, LocalStateUnavailable).
class WorkspaceSyncRepositoryAccess {
 public:
  using Step = std::function<SyncResult<void>(storage::ProfileStore&)>;
  virtual ~WorkspaceSyncRepositoryAccess() = default;
  [[nodiscard]] virtual SyncResult<void> with_repository(const Step& step) = 0;
};

// A store the caller already holds; adds no failure.
class BorrowedWorkspaceSyncRepository final : public WorkspaceSyncRepositoryAccess {
 public:
  explicit BorrowedWorkspaceSyncRepository(storage::ProfileStore& store) : m_store(&store) {}
  SyncResult<void> with_repository(const Step& step) override { return step(*m_store); }

 private:
  storage::ProfileStore* m_store;
};

// What the application root needs of sync: one round over a store it holds.
class ProfileSyncRuntime {
 public:
  virtual ~ProfileSyncRuntime() = default;
  [[nodiscard]] virtual SyncResult<void> sync_once(storage::ProfileStore& store,
                                                   std::string_view workspace_id) = 0;
};

// What a publish needs: the version it replaces (when that one is active),
// the generation the new version will carry, and a fresh operation id; and
// the service's share as it was read for them.
struct PreparedPublicSharePublish {
  std::optional<std::int64_t> expected_generation;
  std::int64_t generation = 1;
  std::string operation_id;
  std::optional<PublicShareMetadata> current;
};

class WorkspaceSyncEngine final : public ProfileSyncRuntime {
 public:
  // Reads the sync origin from ORVO_PLEN_SYNC_URL on every call; the user id
  // must be 1 to 256 and the device id 1 to 160 id characters
  // (ProtocolViolation).
  [[nodiscard]] static SyncResult<WorkspaceSyncEngine> from_environment(account::AccountClient client,
                                                                        std::string user_id,
                                                                        std::string device_id);
  // The same over any client of the service (tests).
  [[nodiscard]] static SyncResult<WorkspaceSyncEngine> with_api(std::shared_ptr<WorkspaceSyncApi> api,
                                                                std::string user_id, std::string device_id);

  const std::string& user_id() const { return m_user_id; }
  const std::string& device_id() const { return m_device_id; }
  const std::shared_ptr<WorkspaceSyncApi>& api() const { return m_api; }

  // The name trimmed not empty, at most 120 bytes, no C0/C1 control; platform
  // and version 1 to 40 id characters; else ProtocolViolation, nothing sent.
  [[nodiscard]] SyncResult<void> register_device(std::string_view name, std::string_view platform,
                                                 std::string_view app_version) const;
  [[nodiscard]] SyncResult<ClaimWorkspaceResponse> claim_workspace(std::string_view claim_id,
                                                                   std::string_view guest_workspace_id,
                                                                   std::string_view manifest_hash) const;

  // One round. Any error ends it at once; what earlier steps committed stays.
  [[nodiscard]] SyncResult<SyncRoundSummary> sync_once_with_access(WorkspaceSyncRepositoryAccess& access,
                                                                   std::string_view workspace_id) const;
  SyncResult<void> sync_once(storage::ProfileStore& store, std::string_view workspace_id) override;

  // Public shares. The document id must be a sync identifier before any
  // request; a returned share must pass validate_public_share_metadata.
  [[nodiscard]] SyncResult<std::optional<PublicShareMetadata>> get_public_share(
      std::string_view document_id) const;
  [[nodiscard]] SyncResult<PreparedPublicSharePublish> prepare_public_share_publish(
      std::string_view document_id) const;
  // Checks its input (ProtocolViolation, nothing sent), sends the capability
  // token only when a version is replaced, and checks that the reply names
  // the version this publish made.
  [[nodiscard]] SyncResult<PublicSharePublishResult> publish_public_share(
      std::string_view workspace_id, std::string_view document_id, std::int64_t published_revision,
      std::string_view markdown, std::optional<std::string> capability_token,
      const PreparedPublicSharePublish& prepared) const;
  [[nodiscard]] static SyncResult<void> validate_public_share_metadata(const PublicShareMetadata& share,
                                                                       std::string_view document_id);

  // The companion link (sync_engine_lirra.cpp): one call each, its answer
  // checked before it is returned (ProtocolViolation). The link refuses a
  // grant that validate_lirra_grant refuses before any request.
  [[nodiscard]] SyncResult<LirraLinkResult> link_lirra(std::string_view grant) const;
  [[nodiscard]] SyncResult<LirraSyncResult> sync_lirra() const;
  [[nodiscard]] SyncResult<LirraRevokeResult> revoke_lirra() const;
  [[nodiscard]] SyncResult<LirraStatusResult> lirra_status() const;
  // Whether the answer's syncEnabled is the flag asked for is not checked.
  [[nodiscard]] SyncResult<LirraStatusResult> set_lirra_enabled(bool enabled) const;

 private:
  WorkspaceSyncEngine(std::shared_ptr<WorkspaceSyncApi> api, std::string user_id, std::string device_id)
      : m_api(std::move(api)), m_user_id(std::move(user_id)), m_device_id(std::move(device_id)) {}

  SyncResult<void> pull_until_current(WorkspaceSyncRepositoryAccess& access, std::string_view workspace_id,
                                      RecoveryKeyRing& keys, SyncRoundSummary& summary) const;
  SyncResult<void> push_ready(WorkspaceSyncRepositoryAccess& access, std::string_view workspace_id,
                              const RecoveryKeyRing& keys, const std::vector<storage::SyncOutboxItem>& items,
                              SyncRoundSummary& summary) const;

  std::shared_ptr<WorkspaceSyncApi> m_api;
  std::string m_user_id;
  std::string m_device_id;
};

// Applies one opened change through the store after checking its clear
// fields against its payload; counts it as applied, or skipped when a receipt
// existed (a replay) or its document was purged here.
[[nodiscard]] SyncResult<void> apply_prepared_pulled(storage::ProfileStore& store,
                                                     PreparedPulledChange prepared,
                                                     SyncRoundSummary& summary);

// A store's refusal of a pulled change: AlreadyExists, ChangeIdCollision,
// RevisionConflict and a domain error are Conflict(change id); every other
// error is Storage, unchanged.
[[nodiscard]] WorkspaceSyncError map_apply_error(storage::StorageError error, std::string_view change_id);

// The capability token of an active local share: the URL's last path segment
// when it is 43 characters of A-Z a-z 0-9 "-" "_"; else none.
[[nodiscard]] std::optional<std::string> share_capability_token(std::string_view share_url);

}  // namespace orvo::desktop::workspace_sync
