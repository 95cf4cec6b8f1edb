#pragma once
// The client of the sync service. Every operation is one HTTP exchange sent
// through the signed-in account's authorised service call (which adds the
// bearer token and "accept"), with the request record written compactly and
// the reply read strictly. The client keeps no state and takes no sync
// decision; the sync engine decides what to call and checks what replies mean.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/url/url.h"
#include "desktop/account_client/account_client.h"
#include "desktop/workspace_sync/lirra_records.h"
#include "desktop/workspace_sync/service_records.h"
#include "desktop/workspace_sync/workspace_sync_error.h"

namespace orvo::desktop::workspace_sync {

// The highest envelope schema version every pull announces.
inline constexpr std::string_view kEnvelopeMaxVersionHeader = "x-orvo-sync-envelope-max-version";

// A text of 1 to 160 bytes, each an ASCII letter or digit, "-", ".", ":" or "_".
[[nodiscard]] bool is_sync_identifier(std::string_view text);

// The one header every public-share call carries.
inline constexpr std::string_view kPublicShareVersionHeader = "x-orvo-public-share-version";

// The sync-service calls in the interface's order, the five companion-link
// calls last.
class WorkspaceSyncApi {
 public:
  virtual ~WorkspaceSyncApi() = default;
  [[nodiscard]] virtual SyncResult<ClaimWorkspaceResponse> claim_workspace(
      std::string_view device_id, const ClaimWorkspaceRequest& request) = 0;
  [[nodiscard]] virtual SyncResult<void> register_device(std::string_view device_id,
                                                         const RegisterDeviceRequest& request) = 0;
  // The current workspace key, or with `key_version` the key of that
  // version (GET /v1/keys/recovery?keyVersion=K), whose reply must carry K.
  [[nodiscard]] virtual SyncResult<RecoveryKeyResponse> recover_key(
      std::optional<std::uint32_t> key_version = std::nullopt) = 0;
  // GET /v1/shares/{documentId}: the current version of the document's
  // share, or none (a 200 whose "share" is null or absent).
  [[nodiscard]] virtual SyncResult<std::optional<PublicShareMetadata>> get_public_share(
      std::string_view document_id) = 0;
  // PUT /v1/shares/{documentId} (200 or 201).
  [[nodiscard]] virtual SyncResult<PublicSharePublishResult> publish_public_share(
      std::string_view document_id, const PublicSharePublishRequest& request) = 0;
  // DELETE /v1/shares/{documentId}?expectedGeneration=G&expectedOperationId=O:
  // whether the named version was revoked.
  [[nodiscard]] virtual SyncResult<bool> revoke_public_share(std::string_view document_id,
                                                             std::int64_t expected_generation,
                                                             std::string_view expected_operation_id) = 0;
  [[nodiscard]] virtual SyncResult<PushResponse> push_changes(std::string_view device_id,
                                                              std::string_view idempotency_key,
                                                              const PushRequest& request) = 0;
  [[nodiscard]] virtual SyncResult<PullResponse> pull_changes(const PullRequest& request) = 0;
  [[nodiscard]] virtual SyncResult<std::int64_t> acknowledge(std::string_view device_id,
                                                             const AckRequest& request) = 0;
  // POST /v1/lirra/link {"grant":...}; the caller checked the grant.
  [[nodiscard]] virtual SyncResult<LirraLinkResult> lirra_link(std::string_view grant) = 0;
  // POST /v1/lirra/sync {}.
  [[nodiscard]] virtual SyncResult<LirraSyncResult> lirra_sync() = 0;
  // GET /v1/lirra/status, no body.
  [[nodiscard]] virtual SyncResult<LirraStatusResult> lirra_status() = 0;
  // POST /v1/lirra/preference {"enabled":...}.
  [[nodiscard]] virtual SyncResult<LirraStatusResult> lirra_preference(bool enabled) = 0;
  // POST /v1/lirra/revoke {}.
  [[nodiscard]] virtual SyncResult<LirraRevokeResult> lirra_revoke() = 0;
};

class AccountWorkspaceSyncApi final : public WorkspaceSyncApi {
 public:
  // `sync_origin` was validated when the engine was built.
  AccountWorkspaceSyncApi(account::AccountClient client, core::url::Url sync_origin)
      : m_client(std::move(client)), m_origin(std::move(sync_origin)) {}

  SyncResult<ClaimWorkspaceResponse> claim_workspace(std::string_view device_id,
                                                     const ClaimWorkspaceRequest& request) override;
  SyncResult<void> register_device(std::string_view device_id, const RegisterDeviceRequest& request) override;
  SyncResult<RecoveryKeyResponse> recover_key(
      std::optional<std::uint32_t> key_version = std::nullopt) override;
  SyncResult<std::optional<PublicShareMetadata>> get_public_share(std::string_view document_id) override;
  SyncResult<PublicSharePublishResult> publish_public_share(
      std::string_view document_id, const PublicSharePublishRequest& request) override;
  SyncResult<bool> revoke_public_share(std::string_view document_id, std::int64_t expected_generation,
                                       std::string_view expected_operation_id) override;
  SyncResult<PushResponse> push_changes(std::string_view device_id, std::string_view idempotency_key,
                                        const PushRequest& request) override;
  SyncResult<PullResponse> pull_changes(const PullRequest& request) override;
  SyncResult<std::int64_t> acknowledge(std::string_view device_id, const AckRequest& request) override;
  SyncResult<LirraLinkResult> lirra_link(std::string_view grant) override;
  SyncResult<LirraSyncResult> lirra_sync() override;
  SyncResult<LirraStatusResult> lirra_status() override;
  SyncResult<LirraStatusResult> lirra_preference(bool enabled) override;
  SyncResult<LirraRevokeResult> lirra_revoke() override;

 private:
  using Headers = std::vector<std::pair<std::string_view, std::string>>;
  SyncResult<account::AuthorizedServiceResponse> send(account::ServiceMethod method, std::string_view path,
                                                      std::optional<std::string> query, Headers headers,
                                                      std::optional<std::string> body);
  // The same for "/v1/shares/" and the document id as one encoded segment,
  // sent as built (no dot-segment removal).
  SyncResult<account::AuthorizedServiceResponse> send_share(account::ServiceMethod method,
                                                            std::string_view document_id,
                                                            std::optional<std::string> query,
                                                            std::optional<std::string> body);
  SyncResult<account::AuthorizedServiceResponse> send_to(account::ServiceMethod method, core::url::Url url,
                                                         Headers headers, std::optional<std::string> body);

  account::AccountClient m_client;
  core::url::Url m_origin;
};

// Reads the reply of an accepted status: a refused status is
// remote_rejection(status, body); then the content type up to ";", trimmed,
// must be exactly "application/json"; then `read` must accept the body. The
// body stays in its wiped buffer.
template <typename Read>
auto parse_service_response(const account::AuthorizedServiceResponse& response,
                            std::span<const std::uint16_t> accepted, Read read)
    -> SyncResult<typename std::invoke_result_t<Read, std::string_view>::value_type>;

// The error of a refused status: UpgradeRequired(4) for 426 with
// "CLIENT_UPGRADE_REQUIRED", else RemoteRejected with the body's code when it
// is 1 to 80 of A-Z, 0-9 and "_", or "REMOTE_REJECTED".
[[nodiscard]] WorkspaceSyncError remote_rejection(std::uint16_t status, std::string_view body);

// Whether a reply's content type is JSON: its part before ";", trimmed, is
// exactly "application/json".
[[nodiscard]] bool is_json_content_type(const std::optional<std::string>& content_type);

// The one header every companion call starts from.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string>> lirra_preference_headers();

// What the push idempotency key hashes of one upload.
struct PushKeyPart {
  std::string_view change_id;
  std::int64_t device_sequence = 0;
  std::string_view ciphertext_hash;
};
// "sync-push-" and the SHA-256 of "orvo-plen-sync-push-v1" 00 and, per upload,
// change id 00, the sequence as 8 bytes big-endian, ciphertext hash 00.
[[nodiscard]] std::string push_idempotency_key(std::span<const PushKeyPart> uploads);
[[nodiscard]] std::string push_idempotency_key(std::span<const PushChange> changes);

// Valid UTF-8 without U+0000-U+001F or U+007F-U+009F.
[[nodiscard]] bool is_free_of_control_characters(std::string_view text);

// Accepted when not blank, at most 1,000 bytes, and without U+0000-U+001F or
// U+007F-U+009F.
[[nodiscard]] SyncResult<void> validate_bounded_text(std::string_view text);

template <typename Read>
auto parse_service_response(const account::AuthorizedServiceResponse& response,
                            std::span<const std::uint16_t> accepted, Read read)
    -> SyncResult<typename std::invoke_result_t<Read, std::string_view>::value_type> {
  bool ok = false;
  for (std::uint16_t status : accepted) ok = ok || status == response.status;
  if (!ok) return std::unexpected(remote_rejection(response.status, response.body.view()));
  if (!is_json_content_type(response.content_type)) return std::unexpected(WorkspaceSyncError::protocol());
  auto record = read(response.body.view());
  if (!record) return std::unexpected(WorkspaceSyncError::protocol());
  return std::move(*record);
}

}  // namespace orvo::desktop::workspace_sync
