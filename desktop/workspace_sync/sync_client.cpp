/*
 * Builds the requests of the sync service and checks its replies. An operation prepares headers,
 * query and JSON body and hands them to send or send_share, which put the path on the configured
 * origin; both end in send_to, the single place where the account client is called. The response
 * then goes through parse_service_response, and some operations also compare the record with what
 * was asked. The free functions hold the text checks, the mapping of refused statuses and the
 * derivation of the push key.
 */
#include "desktop/workspace_sync/sync_client.h"

#include <algorithm>
#include <array>

#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/sealed/sealed_object.h"
#include "core/text/secret_text.h"
#include "core/text/utf8.h"

namespace orvo::desktop::workspace_sync {
namespace {

using account::ServiceMethod;

// Statuses that let a reply be read as a record. Claiming a workspace and publishing a share also
// take 201; the other calls take 200 alone.
constexpr std::array<std::uint16_t, 1> kOk = {200};
constexpr std::array<std::uint16_t, 2> kOkOrCreated = {200, 201};

// The code comes from a response body, so its length and alphabet are bounded before it is kept in
// an error. An empty text or one with lower-case letters fails.
bool is_service_code(std::string_view code) {
  return !code.empty() && code.size() <= 80 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// Forwarded, so that ids here and in the sealed-object code are held to one rule.
bool is_sync_identifier(std::string_view text) { return core::sealed::is_sync_identifier(text); }

WorkspaceSyncError remote_rejection(std::uint16_t status, std::string_view body) {
  std::optional<std::string> code = read_error_code(body);
  if (code && is_service_code(*code)) {
    // The status alone is not enough: a 426 with another well-formed code stays an ordinary
    // rejection that carries 426 and that code.
    if (status == 426 && *code == "CLIENT_UPGRADE_REQUIRED") return WorkspaceSyncError::upgrade_required(4);
    return WorkspaceSyncError::remote_rejected(status, std::move(*code));
  }
  // A missing or malformed code is replaced while the status is kept. A 500 whose code is "oops"
  // becomes 500 with REMOTE_REJECTED.
  return WorkspaceSyncError::remote_rejected(status, "REMOTE_REJECTED");
}

bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  // Without a ";" find gives npos and substr keeps the whole text. "application/json;
  // charset=utf-8" is cut to "application/json" and passes.
  media = media.substr(0, media.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && blank(media.front())) media.remove_prefix(1);
  while (!media.empty() && blank(media.back())) media.remove_suffix(1);
  return media == "application/json";
}

// The key depends only on the uploads and their order, so sending the same batch again yields the
// same key, while a changed sequence, hash or order yields another.
std::string push_idempotency_key(std::span<const PushKeyPart> uploads) {
  core::hash::Sha256 hash;
  // The length is given because the tag ends in a zero byte that belongs to the hash: 22
  // characters and the zero make 23. A view built from the pointer alone would stop before it and
  // change every key.
  hash.update(std::string_view("orvo-plen-sync-push-v1\0", 23));
  const std::string_view zero("\0", 1);
  for (const PushKeyPart& upload : uploads) {
    hash.update(upload.change_id);
    // The zero marks where a text of variable length ends, so that neighbouring fields cannot run
    // together. The sequence needs none, being 8 bytes long in all cases.
    hash.update(zero);
    std::array<char, 8> sequence{};
    // Filled from index 7 down, lowest byte first, so the result does not depend on the host's
    // byte order. Sequence 258 becomes 00 00 00 00 00 00 01 02.
    auto bits = static_cast<std::uint64_t>(upload.device_sequence);
    for (int i = 7; i >= 0; --i, bits >>= 8)
      sequence[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
    hash.update(std::string_view(sequence.data(), sequence.size()));
    hash.update(upload.ciphertext_hash);
    hash.update(zero);
  }
  auto digest = hash.finish();
  return "sync-push-" + core::hash::to_lower_hex(digest);
}

std::string push_idempotency_key(std::span<const PushChange> changes) {
  std::vector<PushKeyPart> parts;
  parts.reserve(changes.size());
  // The parts only view text, so they must not outlive the changes; here they are used up before
  // the function returns.
  for (const PushChange& c : changes) parts.push_back({c.change_id, c.device_sequence, c.ciphertext_hash});
  return push_idempotency_key(parts);
}

// An empty text passes. Callers that need content test for blank themselves, as
// validate_bounded_text does.
bool is_free_of_control_characters(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    // Malformed UTF-8 fails the whole text, and stepping by the decoded length keeps the offset on
    // character boundaries.
    auto decoded = core::text::decode_utf8_at(text, offset);
    if (!decoded) return false;
    char32_t c = decoded->code_point;
    // Code points are tested, not bytes, because U+0080 to U+009F take two bytes in UTF-8: U+0085
    // arrives as C2 85, and a byte test would also hit the middle of ordinary letters.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    offset += decoded->length;
  }
  return true;
}

SyncResult<void> validate_bounded_text(std::string_view text) {
  // The limit counts bytes, not characters: 400 characters of three bytes each make 1,200 bytes
  // and are refused.
  if (core::text::is_blank(text) || text.size() > 1000 || !is_free_of_control_characters(text))
    return std::unexpected(WorkspaceSyncError::protocol());
  return {};
}

SyncResult<account::AuthorizedServiceResponse> AccountWorkspaceSyncApi::send(
    ServiceMethod method, std::string_view path, std::optional<std::string> query, Headers headers,
    std::optional<std::string> body) {
  std::optional<core::url::Url> url = core::url::join_origin_path(m_origin, path);
  // A path that cannot be joined to the origin is reported as a configuration error, and nothing
  // is sent.
  if (!url) return std::unexpected(WorkspaceSyncError::of(WorkspaceSyncErrorKind::InvalidConfiguration));
  // Set as a field of its own after the join, already form-encoded by the caller, so the join
  // never interprets it.
  url->query = std::move(query);
  return send_to(method, std::move(*url), std::move(headers), std::move(body));
}

SyncResult<account::AuthorizedServiceResponse> AccountWorkspaceSyncApi::send_share(
    ServiceMethod method, std::string_view document_id, std::optional<std::string> query,
    std::optional<std::string> body) {
  std::optional<core::url::Url> url = core::url::join_origin_path(m_origin, "/v1/shares/");
  if (!url) return std::unexpected(WorkspaceSyncError::of(WorkspaceSyncErrorKind::InvalidConfiguration));
  // Appended after parsing: "." and ".." are sync ids, and a parser would
  // resolve them (or their "%2E" forms) as dot segments.
  url->path += core::url::encode_path_segment(document_id);
  url->query = std::move(query);
  // Share calls carry neither a device id nor an idempotency key header, unlike claim, register,
  // push and acknowledge.
  Headers headers{{kPublicShareVersionHeader, "2"}};
  // A read decides whether a share is withdrawn or kept: a cache in between
  // must not answer it with a state the service no longer holds.
  if (method == ServiceMethod::Get) headers.emplace_back("cache-control", "no-cache");
  return send_to(method, std::move(*url), std::move(headers), std::move(body));
}

SyncResult<account::AuthorizedServiceResponse> AccountWorkspaceSyncApi::send_to(
    ServiceMethod method, core::url::Url url, Headers headers, std::optional<std::string> body) {
  // The content type follows the presence of a body, not the method, so a POST of "{}" gets the
  // header and a GET without a body does not.
  if (body) headers.emplace_back("content-type", "application/json");
  auto response = m_client.execute_authorized_service(
      method, url, headers, body ? core::SecretText(std::move(*body)) : core::SecretText());
  // Covers errors reported by the account client. The status of a response that did come back is
  // judged later, in parse_service_response.
  if (!response) return std::unexpected(WorkspaceSyncError::from_account(response.error()));
  return std::move(*response);
}

SyncResult<std::optional<PublicShareMetadata>> AccountWorkspaceSyncApi::get_public_share(
    std::string_view document_id) {
  auto response = TRY(send_share(ServiceMethod::Get, document_id, std::nullopt, std::nullopt));
  auto reply = TRY(parse_service_response(response, kOk, read_public_share_get_response));
  // An empty optional is a successful answer, so a caller has three outcomes to tell apart: an
  // error, a share and no share.
  return std::move(reply.share);
}

SyncResult<PublicSharePublishResult> AccountWorkspaceSyncApi::publish_public_share(
    std::string_view document_id, const PublicSharePublishRequest& request) {
  auto response = TRY(
      send_share(ServiceMethod::Put, document_id, std::nullopt, public_share_publish_request_json(request)));
  return parse_service_response(response, kOkOrCreated, read_public_share_publish_result);
}

SyncResult<bool> AccountWorkspaceSyncApi::revoke_public_share(std::string_view document_id,
                                                              std::int64_t expected_generation,
                                                              std::string_view expected_operation_id) {
  // The pairs are form-encoded, so a character such as "&" in the operation id cannot split the
  // query.
  std::string query =
      core::url::encode_form_pairs({{"expectedGeneration", std::to_string(expected_generation)},
                                    {"expectedOperationId", std::string(expected_operation_id)}});
  auto response = TRY(send_share(ServiceMethod::Delete, document_id, std::move(query), std::nullopt));
  auto reply = TRY(parse_service_response(response, kOk, read_public_share_revoke_response));
  // False is a completed exchange in which the version was not revoked; callers must test the
  // value as well as the result.
  return reply.revoked;
}

SyncResult<ClaimWorkspaceResponse> AccountWorkspaceSyncApi::claim_workspace(
    std::string_view device_id, const ClaimWorkspaceRequest& request) {
  // The claim id doubles as the idempotency key, so repeating a claim under the same id presents
  // the same key again.
  auto response =
      TRY(send(ServiceMethod::Post, "/v1/workspaces/claim", std::nullopt,
               {{"x-orvo-device-id", std::string(device_id)}, {"idempotency-key", request.claim_id}},
               claim_workspace_request_json(request)));
  auto reply = TRY(parse_service_response(response, kOkOrCreated, read_claim_workspace_response));
  // The engine demands this form of id before it starts a round, so a malformed one is refused
  // where it arrives.
  if (!is_sync_identifier(reply.workspace_id)) return std::unexpected(WorkspaceSyncError::protocol());
  return reply;
}

SyncResult<void> AccountWorkspaceSyncApi::register_device(std::string_view device_id,
                                                          const RegisterDeviceRequest& request) {
  auto response = TRY(send(ServiceMethod::Post, "/v1/devices/register", std::nullopt,
                           {{"x-orvo-device-id", std::string(device_id)},
                            {"idempotency-key", "sync-register-" + std::string(device_id)}},
                           register_device_request_json(request)));
  auto reply = TRY(parse_service_response(response, kOk, read_register_device_response));
  // The reply must name the device that was sent; a 200 for another id counts as a protocol error.
  if (reply.id != device_id) return std::unexpected(WorkspaceSyncError::protocol());
  return {};
}

SyncResult<RecoveryKeyResponse> AccountWorkspaceSyncApi::recover_key(
    std::optional<std::uint32_t> key_version) {
  std::optional<std::string> query;
  if (key_version) query = core::url::encode_form_pairs({{"keyVersion", std::to_string(*key_version)}});
  auto response = TRY(send(ServiceMethod::Get, "/v1/keys/recovery", std::move(query), {}, std::nullopt));
  auto reply = TRY(parse_service_response(response, kOk, read_recovery_key_response));
  // Compared only when a version was asked for; otherwise whichever version the service calls
  // current is accepted. A request for 3 answered with 4 fails, so the engine's key ring is not
  // handed a key under the wrong number.
  if (key_version && reply.key_version != *key_version)
    return std::unexpected(WorkspaceSyncError::protocol());
  return reply;
}

SyncResult<PushResponse> AccountWorkspaceSyncApi::push_changes(std::string_view device_id,
                                                               std::string_view idempotency_key,
                                                               const PushRequest& request) {
  auto response = TRY(
      send(ServiceMethod::Post, "/v1/sync/changes:push", std::nullopt,
           {{"x-orvo-device-id", std::string(device_id)}, {"idempotency-key", std::string(idempotency_key)}},
           push_request_json(request)));
  // Receipts are not matched with the request here; push_ready in the engine does that against its
  // own uploads.
  return parse_service_response(response, kOk, read_push_response);
}

SyncResult<PullResponse> AccountWorkspaceSyncApi::pull_changes(const PullRequest& request) {
  // The "after" value is the last sequence already held, so the first change of the page should be
  // after + 1, which the engine verifies.
  std::string query = core::url::encode_form_pairs({{"workspaceId", request.workspace_id},
                                                    {"after", std::to_string(request.after)},
                                                    {"limit", std::to_string(request.limit)}});
  auto response = TRY(send(ServiceMethod::Get, "/v1/sync/changes:pull", std::move(query),
                           {{kEnvelopeMaxVersionHeader, "3"}}, std::nullopt));
  return parse_service_response(response, kOk, read_pull_response);
}

SyncResult<std::int64_t> AccountWorkspaceSyncApi::acknowledge(std::string_view device_id,
                                                              const AckRequest& request) {
  // The key joins workspace and sequence, so resending one acknowledgement repeats its key while a
  // later sequence gets a new one: workspace "w1" at 42 gives "sync-ack-w1-42".
  auto response = TRY(send(
      ServiceMethod::Post, "/v1/sync/acks", std::nullopt,
      {{"x-orvo-device-id", std::string(device_id)},
       {"idempotency-key", "sync-ack-" + request.workspace_id + "-" + std::to_string(request.server_seq)}},
      ack_request_json(request)));
  auto reply = TRY(parse_service_response(response, kOk, read_ack_response));
  // Handed back for sync_once_with_access to compare with the sequence it sent.
  return reply.server_seq;
}

std::vector<std::pair<std::string_view, std::string>> lirra_preference_headers() {
  return {{kLirraPreferenceVersionHeader, std::string(kLirraPreferenceVersion)}};
}

SyncResult<LirraLinkResult> AccountWorkspaceSyncApi::lirra_link(std::string_view grant) {
  // The body is this call's own copy of the grant; it goes out in the
  // request's wiped buffer. Reserved first, so that no growth leaves a copy.
  core::json::JsonWriter escaped;
  // The writer adds the quotes and escapes, so its text can be placed directly between the fixed
  // pieces of the object.
  escaped.string(grant);
  std::string body;
  // The fixed pieces take 10 bytes, 9 before the grant and 1 after it, so 16 spare bytes are
  // enough and the appends do not reallocate.
  body.reserve(escaped.text().size() + 16);
  body.append(R"({"grant":)").append(escaped.text()).append("}");
  // The writer still holds an escaped copy of the grant, which is wiped before the request goes
  // out. The cast is needed because text() gives read-only access to that buffer.
  core::wipe(const_cast<std::string&>(escaped.text()));
  auto response = TRY(
      send(ServiceMethod::Post, "/v1/lirra/link", std::nullopt, lirra_preference_headers(), std::move(body)));
  return parse_service_response(response, kOk, read_lirra_link_result);
}

SyncResult<LirraSyncResult> AccountWorkspaceSyncApi::lirra_sync() {
  auto response =
      TRY(send(ServiceMethod::Post, "/v1/lirra/sync", std::nullopt, lirra_preference_headers(), "{}"));
  return parse_service_response(response, kOk, read_lirra_sync_result);
}

SyncResult<LirraStatusResult> AccountWorkspaceSyncApi::lirra_status() {
  auto response = TRY(
      send(ServiceMethod::Get, "/v1/lirra/status", std::nullopt, lirra_preference_headers(), std::nullopt));
  return parse_service_response(response, kOk, read_lirra_status_result);
}

SyncResult<LirraStatusResult> AccountWorkspaceSyncApi::lirra_preference(bool enabled) {
  // The answer is read as the same status record that lirra_status returns, so the caller needs no
  // second call to learn the resulting state.
  auto response =
      TRY(send(ServiceMethod::Post, "/v1/lirra/preference", std::nullopt, lirra_preference_headers(),
               enabled ? R"({"enabled":true})" : R"({"enabled":false})"));
  return parse_service_response(response, kOk, read_lirra_status_result);
}

SyncResult<LirraRevokeResult> AccountWorkspaceSyncApi::lirra_revoke() {
  auto response =
      TRY(send(ServiceMethod::Post, "/v1/lirra/revoke", std::nullopt, lirra_preference_headers(), "{}"));
  return parse_service_response(response, kOk, read_lirra_revoke_result);
}

}  // namespace orvo::desktop::workspace_sync
