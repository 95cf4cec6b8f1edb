#pragma once
// The JSON bodies exchanged with the sync service. Outgoing records are
// written compactly with their keys in a fixed order; incoming ones are read
// from a whole reply body with the shape rules: keys matched exactly, a
// listed key given twice, a missing required key, a wrong type, a null, a
// fraction, an exponent or an integer outside i64 makes the body unreadable,
// and only whitespace may follow the object. Unlisted keys are skipped, except
// in the envelope and the key reply, which refuse them. A reader's message is
// dropped: an unreadable body is a protocol violation and nothing more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sealed/sealed_object.h"
#include "core/text/secret_text.h"

namespace orvo::core::json {
struct Node;
}  // namespace orvo::core::json

namespace orvo::desktop::workspace_sync {

using core::sealed::EncryptedEnvelope;

struct RegisterDeviceRequest {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string app_version;
};

struct ClaimWorkspaceRequest {
  std::string claim_id;
  std::string guest_workspace_id;
  std::string manifest_hash;
};

struct PushChange {
  std::string change_id;
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;
  EncryptedEnvelope envelope;
  std::string ciphertext_hash;
  friend bool operator==(const PushChange&, const PushChange&) = default;
};

struct PushRequest {
  std::string workspace_id;
  std::vector<PushChange> changes;
};

struct AckRequest {
  std::string workspace_id;
  std::int64_t server_seq = 0;
};

// The query of a pull, not a body.
struct PullRequest {
  std::string workspace_id;
  std::int64_t after = 0;
  std::uint64_t limit = 500;
};

struct RegisterDeviceResponse {
  std::string id;
};

struct ClaimWorkspaceResponse {
  std::string workspace_id;
  bool claimed = false;
};

struct PushReceipt {
  std::string change_id;
  std::int64_t server_seq = 0;
  bool duplicate = false;
  friend bool operator==(const PushReceipt&, const PushReceipt&) = default;
};

struct PushResponse {
  std::vector<PushReceipt> receipts;
  std::int64_t latest_server_seq = 0;
};

struct PulledChange {
  std::int64_t server_seq = 0;
  std::string change_id;
  std::string device_id;
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;  // absent in the reply means false
  EncryptedEnvelope envelope;
  std::string ciphertext_hash;
  friend bool operator==(const PulledChange&, const PulledChange&) = default;
};

struct PullResponse {
  std::vector<PulledChange> changes;
  std::int64_t latest_server_seq = 0;
  bool has_more = false;
};

struct AckResponse {
  std::int64_t server_seq = 0;
};

// The key download's reply; the key text is wiped with the record.
struct RecoveryKeyResponse {
  std::string algorithm;
  std::uint32_t key_version = 0;
  core::SecretText recovery_key;
};

// A version of a public share as the service reports it. Every field is
// required and an unknown one makes the record unreadable.
struct PublicShareMetadata {
  std::string share_id;
  std::string document_id;
  std::string operation_id;  // of the publish that made this version
  std::string status;        // "active" or "revoked" (checked by the caller)
  std::int64_t generation = 0;
  std::int64_t published_revision = 0;
  std::string published_at;  // RFC 3339 (checked by the caller)
  std::string updated_at;
  friend bool operator==(const PublicShareMetadata&, const PublicShareMetadata&) = default;
};

// The reply of a share GET: "share" absent or null means no share.
struct PublicShareGetResponse {
  std::optional<PublicShareMetadata> share;
};

struct PublicSharePublishResult {
  PublicShareMetadata share;
  std::string url;
  friend bool operator==(const PublicSharePublishResult&, const PublicSharePublishResult&) = default;
};

struct PublicShareRevokeResponse {
  bool revoked = false;
};

// The body of a share PUT; an absent optional field is left out, never null.
struct PublicSharePublishRequest {
  std::string workspace_id;
  std::int64_t published_revision = 0;
  std::string markdown;
  std::string operation_id;
  std::optional<std::string> capability_token;
  std::optional<std::int64_t> expected_generation;
  friend bool operator==(const PublicSharePublishRequest&, const PublicSharePublishRequest&) = default;
};

// Writers: compact JSON, keys in the record's order.
[[nodiscard]] std::string register_device_request_json(const RegisterDeviceRequest& request);
[[nodiscard]] std::string claim_workspace_request_json(const ClaimWorkspaceRequest& request);
[[nodiscard]] std::string push_request_json(const PushRequest& request);
[[nodiscard]] std::string ack_request_json(const AckRequest& request);
[[nodiscard]] std::string envelope_json(const EncryptedEnvelope& envelope);
[[nodiscard]] std::string pulled_change_json(const PulledChange& change);
[[nodiscard]] std::string pull_response_json(const PullResponse& response);
[[nodiscard]] std::string public_share_publish_request_json(const PublicSharePublishRequest& request);
[[nodiscard]] std::string public_share_metadata_json(const PublicShareMetadata& share);

// Readers of a whole body; nullopt when it is unreadable.
[[nodiscard]] std::optional<RegisterDeviceResponse> read_register_device_response(std::string_view body);
[[nodiscard]] std::optional<ClaimWorkspaceResponse> read_claim_workspace_response(std::string_view body);
[[nodiscard]] std::optional<PushResponse> read_push_response(std::string_view body);
[[nodiscard]] std::optional<PullResponse> read_pull_response(std::string_view body);
[[nodiscard]] std::optional<AckResponse> read_ack_response(std::string_view body);
[[nodiscard]] std::optional<RecoveryKeyResponse> read_recovery_key_response(std::string_view body);
// The share replies refuse unknown keys at every level.
[[nodiscard]] std::optional<PublicShareGetResponse> read_public_share_get_response(std::string_view body);
[[nodiscard]] std::optional<PublicSharePublishResult> read_public_share_publish_result(std::string_view body);
[[nodiscard]] std::optional<PublicShareRevokeResponse> read_public_share_revoke_response(
    std::string_view body);
// The "code" of {"error":{"code":...}}.
[[nodiscard]] std::optional<std::string> read_error_code(std::string_view body);

// Wipes every text a parsed tree holds (keys, strings, number literals), so
// that no copy of a secret body or plaintext outlives its reading.
void wipe_json_tree(core::json::Node& node);

// Also the readers of the request bodies, for the service's test double.
[[nodiscard]] std::optional<PushRequest> read_push_request(std::string_view body);
[[nodiscard]] std::optional<PublicSharePublishRequest> read_public_share_publish_request(
    std::string_view body);

}  // namespace orvo::desktop::workspace_sync
