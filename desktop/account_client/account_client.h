#pragma once
// The one road to the vendor's account service and, with the account's bearer
// token, to its other services. A client holds its two validated addresses and
// shares, among all its copies, the token store, the HTTP transport (one
// connection pool) and the refresh coordinator: one load-or-refresh of the
// credentials at a time in the whole process, other callers waiting, and a
// session generation that lets a caller notice, after a round trip, that the
// session it started with has been replaced or ended.
//
// Everything here blocks; callers run it on a worker thread. The client never
// retries by itself: a refresh writes its attempt id to the store before the
// request goes out, so that after a lost answer the next refresh repeats the
// same attempt and the service can replay its reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/gateway/gateway_overview.h"
#include "core/gateway/gateway_reply.h"
#include "core/text/secret_text.h"
#include "core/url/url.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_client/account_profile.h"
#include "desktop/account_client/gateway_stream.h"
#include "desktop/account_client/native_login.h"
#include "desktop/account_client/stored_credentials.h"
#include "desktop/account_client/token_store.h"
#include "desktop/http/http_transport.h"

namespace orvo::desktop::account {

// Under the reserved .invalid domain: without configuration no request
// reaches a guessed host, and calls fail as unreachable.
inline constexpr std::string_view kDefaultAccountOrigin = "https://account.orvo.invalid";
inline constexpr std::string_view kDefaultGatewayUrl = "https://gateway.orvo.invalid/";
inline constexpr std::string_view kAccountOriginVariable = "ORVO_PLEN_ACCOUNT_ORIGIN";
inline constexpr std::string_view kGatewayUrlVariable = "ORVO_PLEN_GATEWAY_URL";
inline constexpr std::string_view kClientId = "orvo-plen-desktop";

struct AccountClientConfig {
  core::url::Url account_origin;
  core::url::Url gateway_url;

  // Both texts parsed as absolute URLs; the origin must be https with the path
  // "/" and no query, the gateway https with any path and no query.
  [[nodiscard]] static AccountResult<AccountClientConfig> create(std::string_view account_origin,
                                                                 std::string_view gateway_url);
  // From the two variables; an unset or blank one takes its default.
  [[nodiscard]] static AccountResult<AccountClientConfig> from_environment();
};

// The wall clock in whole Unix seconds (or CoordinationUnavailable before
// 1970) and the monotonic clock deadlines are measured on. Tests inject both.
struct AccountClock {
  std::function<AccountResult<std::uint64_t>()> unix_seconds;
  [[nodiscard]] static AccountClock system();
};

struct AccessCredential {
  core::SecretText access_token;
  std::string scope;
  std::uint64_t generation = 0;
};

enum class ServiceMethod : std::uint8_t { Get, Post, Put, Delete };

struct AuthorizedServiceResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  core::SecretText body;
};

struct SessionInvalidation {
  std::optional<StoredCredentials> credentials;
  std::uint64_t generation = 0;
  bool exclusive = false;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
using HttpResultWithError = std::expected<http::HttpResponse, http::HttpTransportError>;

// Limits of the kinds of call.
inline constexpr std::uint64_t kServiceRequestBytes = 16'777'216;
inline constexpr std::uint64_t kServiceResponseBytes = 33'554'432;
inline constexpr std::uint64_t kAccountRequestBytes = 65'536;
inline constexpr std::uint64_t kAccountResponseBytes = 262'144;
inline constexpr std::size_t kExtraHeaderValueBytes = 8192;
inline constexpr std::chrono::seconds kServiceTimeout{120};
inline constexpr std::chrono::seconds kAccountTimeout{15};

struct ClientDailyMetricsPayload;
struct DiagnosticUploadTarget;
struct LirraPhoneVerificationChallenge;
struct LirraPhoneVerificationGrant;

inline constexpr std::uint64_t kGatewayRequestBytes = 4'194'304;
inline constexpr std::uint64_t kGatewayResponseBytes = 16'777'216;
inline constexpr std::chrono::seconds kGatewayTimeout{120};

// A model call ready to send: the request, the session generation its token
// belongs to, and whether its time-out is the caller's time left.
struct PreparedGatewayCall {
  http::PreparedHttpRequest request;
  std::uint64_t generation = 0;
  bool deadline_bound = false;
};

// Why a JSON model call has no reply: a definite error (rejected), an outcome
// the client cannot know (unavailable), or the caller's time ran out.
struct GatewayDispatchFailure {
  enum class Kind : std::uint8_t { Rejected, Unavailable, TimedOut };
  Kind kind = Kind::Unavailable;
  AccountClientError error = AccountClientError::GatewayUnavailable;  // for Rejected
  std::optional<std::string> request_id;

  // The error the gateway context reports for it.
  [[nodiscard]] AccountClientError reported() const;
};

class AccountClient {
 public:
  // A client on the libcurl transport; InvalidConfiguration when it cannot be built.
  [[nodiscard]] static AccountResult<AccountClient> create(AccountClientConfig config,
                                                           std::shared_ptr<TokenStore> token_store);
  // A client on a given transport and clock (tests).
  [[nodiscard]] static AccountClient with_transport(AccountClientConfig config,
                                                    std::shared_ptr<TokenStore> token_store,
                                                    std::shared_ptr<http::HttpTransport> transport,
                                                    AccountClock clock);

  const AccountClientConfig& config() const { return m_config; }
  // The clock the client reads (the system's unless a test gave another).
  const AccountClock& clock() const { return m_clock; }
  const std::shared_ptr<TokenStore>& token_store() const { return m_token_store; }
  const std::shared_ptr<http::HttpTransport>& transport() const { return m_transport; }

  // Any vendor service with the bearer token: 120 s, replies up to 32 MiB,
  // query allowed; the status is not interpreted.
  [[nodiscard]] AccountResult<AuthorizedServiceResponse> execute_authorized_service(
      ServiceMethod method, const core::url::Url& url,
      const std::vector<std::pair<std::string_view, std::string>>& headers, core::SecretText body);
  // An account-service path with a token the caller holds.
  [[nodiscard]] AccountResult<http::HttpResponse> execute_authorized_account(http::HttpMethod method,
                                                                             std::string_view path,
                                                                             std::string_view access_token,
                                                                             core::SecretText body);
  // A JSON POST with the client's own token; a 401 ends the session.
  [[nodiscard]] AccountResult<http::HttpResponse> execute_authorized_account_json(std::string_view path,
                                                                                  core::SecretText body);
  [[nodiscard]] AccountResult<http::HttpResponse> execute_unauthorized_account_json(std::string_view path,
                                                                                    core::SecretText body);
  // A form POST; the timeout is clamped to 1 ms ... 15 s.
  [[nodiscard]] HttpResultWithError execute_account_form_raw_with_timeout(std::string_view path,
                                                                          core::SecretText form,
                                                                          std::chrono::milliseconds timeout);

  [[nodiscard]] AccountResult<AccessCredential> current_access_token_before(Deadline deadline);
  [[nodiscard]] AccountResult<StoredCredentials> parse_token_response(const http::HttpResponse& response);

  [[nodiscard]] AccountResult<void> ensure_session_generation_current(std::uint64_t generation);
  [[nodiscard]] AccountResult<SessionInvalidation> begin_session_invalidation(
      bool load_credentials, std::optional<std::uint64_t> expected, bool exclusive);
  [[nodiscard]] AccountResult<bool> finish_session_invalidation(std::uint64_t generation, bool exclusive);
  [[nodiscard]] AccountResult<void> clear_credentials_if_generation(std::uint64_t generation);
  [[nodiscard]] AccountResult<void> revoke_current_device();
  [[nodiscard]] AccountResult<void> revoke_all_devices();

  // ---- the AI gateway's origin (gateway_calls.cpp) ----

  // The configured gateway URL with its path replaced by `path` (query and
  // fragment dropped).
  [[nodiscard]] AccountResult<core::url::Url> gateway_endpoint(std::string_view path) const;

  // Announces the installation before a model call: POST /v1/devices with
  // {"appVersion","deviceId","name","platform"}. A budget bounds the token
  // wait and the exchange (at most 15 s); a zero budget is DeadlineExceeded.
  [[nodiscard]] AccountResult<void> register_gateway_device_before(
      std::string_view device_id, std::string_view name, std::string_view platform,
      std::string_view app_version, std::optional<std::chrono::nanoseconds> budget);

  // One day's counters of the workspace, POST /v1/analytics/client-daily.
  [[nodiscard]] AccountResult<void> report_client_daily_metrics(std::string_view device_id,
                                                                const ClientDailyMetricsPayload& payload);

  // Where diagnostics are uploaded, with the access token only when one is at
  // hand without waiting or refreshing (none while a refresh runs or the
  // token expires within 60 s). Nothing when the URL cannot be formed.
  [[nodiscard]] std::optional<DiagnosticUploadTarget> client_diagnostic_upload_target();

  // The gateway overview of the signed-in account (gateway_overview_request.cpp):
  // asked without the organization header, then, in organization mode with a
  // chosen organization, once more with it. Each reply is read strictly and
  // checked before it is returned.
  [[nodiscard]] AccountResult<core::gateway::GatewayOverview> gateway_overview_before(
      std::string_view user_id, const std::optional<std::string>& organization_id,
      std::optional<std::chrono::nanoseconds> time_limit);
  // One GET /v1/agent/overview, with the header exactly when an organization id is given.
  [[nodiscard]] AccountResult<core::gateway::GatewayOverview> request_gateway_overview_before(
      std::string_view user_id, const std::optional<std::string>& organization_id,
      std::optional<std::chrono::nanoseconds> time_limit);

  // The whole JSON model call's preparation: the overview (its mode decides
  // the organization), then prepare_ai_gateway_request with the time left.
  [[nodiscard]] AccountResult<PreparedGatewayCall> prepare_ai_gateway_for_account_with_timeout(
      std::string_view user_id, const std::optional<std::string>& organization_id, std::string_view device_id,
      std::string_view idempotency_key, const nlohmann::json& request, std::chrono::nanoseconds timeout);
  // The whole stream call: overview, prepare (accepting an event stream), dispatch.
  [[nodiscard]] std::expected<core::gateway::GatewayResponse, GatewayFailure>
  invoke_ai_gateway_stream_for_account_before(std::string_view user_id,
                                              const std::optional<std::string>& organization_id,
                                              std::string_view device_id, std::string_view idempotency_key,
                                              const nlohmann::json& request,
                                              std::optional<std::chrono::nanoseconds> timeout,
                                              GatewayProgressCallback progress, std::stop_token stop = {});

  // The model call after the overview was read (gateway_model_call.cpp):
  // identifiers checked, the token obtained within the time left, the request
  // written as compact JSON (at most 4 MiB) and the POST /v1/ai/responses
  // built with its headers. `organization_id` is the overview's organization
  // in organization mode. A stream call accepts "text/event-stream" and may
  // have no time limit.
  [[nodiscard]] AccountResult<PreparedGatewayCall> prepare_ai_gateway_request(
      const std::optional<std::string>& organization_id, std::string_view device_id,
      std::string_view idempotency_key, const nlohmann::json& request,
      std::optional<std::chrono::nanoseconds> time_left, bool stream);
  // Sends a prepared JSON call and reads its reply.
  [[nodiscard]] std::expected<core::gateway::GatewayResponse, GatewayDispatchFailure> dispatch_ai_gateway(
      const PreparedGatewayCall& call);
  // Sends a prepared stream call, feeding each event to `progress`.
  [[nodiscard]] std::expected<core::gateway::GatewayResponse, GatewayFailure> dispatch_ai_gateway_stream(
      const PreparedGatewayCall& call, GatewayProgressCallback progress);

  // ---- phone-code login (native_login.cpp) ----

  // A new flow: the built-in redirect checked, a fresh state and verifier,
  // the coordinator's invalidation epoch captured, 600 s to live.
  [[nodiscard]] AccountResult<PendingNativeAuthorization> start_native_authorization();
  // LoginFlowExpired once the flow's time is up, SessionChanged once an
  // exclusive invalidation moved the epoch it captured.
  [[nodiscard]] AccountResult<void> ensure_native_authorization_current(std::uint64_t invalidation_epoch,
                                                                        std::uint64_t expires_at);
  // Asks the service to text a code to `phone`; the code's expiry as sent.
  [[nodiscard]] AccountResult<std::string> request_native_login_code(
      const PendingNativeAuthorization& pending, std::string_view phone);
  // Submits the code, checks the returned redirect, exchanges the
  // authorization code and stores the new credentials. Every failure after
  // the exchange revokes the issued refresh token first.
  [[nodiscard]] AccountResult<StoredAccountSession> verify_native_login_code(
      const PendingNativeAuthorization& pending, std::string_view phone, std::string_view code,
      std::string_view device_name);
  // The summary of the stored credentials; LoginRequired when there are none.
  [[nodiscard]] AccountResult<StoredAccountSession> stored_account_session();
  // Moves credentials held only in memory into the keychain, never during a refresh.
  [[nodiscard]] AccountResult<StoredAccountSession> persist_account_credentials();

  // ---- the account profile (account_profile.cpp) ----

  // GET /api/account/me, read strictly and validated.
  [[nodiscard]] AccountResult<AccountMe> account_me();
  // PATCH /api/account/me with the trimmed nickname; the record the service returns.
  [[nodiscard]] AccountResult<AccountMe> update_account_profile(std::string_view nickname);

  // ---- the companion link's phone verification (phone_verification.cpp) ----

  // POST /api/account/phone-verifications/request {"purpose":"lirra.link"}.
  [[nodiscard]] AccountResult<LirraPhoneVerificationChallenge> request_lirra_phone_verification();
  // The code checked (4 to 12 ASCII digits) before anything is sent, then
  // POST /api/account/phone-verifications/verify {"code","purpose"}.
  [[nodiscard]] AccountResult<LirraPhoneVerificationGrant> verify_lirra_phone_verification(
      std::string_view code);

  // The refresh state, for tests and the runtime's session view.
  struct StateSnapshot {
    std::uint64_t generation = 0;
    std::uint64_t invalidation_epoch = 0;
    bool refreshing = false;
    bool signed_out = false;
    bool invalidating = false;
  };
  [[nodiscard]] AccountResult<StateSnapshot> state() const;
  // Marks the coordinator unusable, as a failure in the middle of its work would (tests).
  void poison_for_test();

  class RefreshCoordinator;

 private:
  // The coordinator's invalidation epoch (CoordinationUnavailable when poisoned).
  [[nodiscard]] AccountResult<std::uint64_t> current_invalidation_epoch();
  // Under the coordinator lock: the epoch still `invalidation_epoch`, the
  // generation moved on, the login's credentials stored and `signed_out`
  // cleared (or set when the store fails).
  [[nodiscard]] AccountResult<void> install_login_credentials(const StoredCredentials& credentials,
                                                              std::uint64_t invalidation_epoch);
  // POSTs the revocation of a refresh token; the outcome is ignored.
  void revoke_refresh_token(const core::SecretText& refresh_token);
  [[nodiscard]] AccountResult<AccountMe> read_account_me_reply(const http::HttpResponse& response,
                                                               std::uint64_t generation);

  AccountClient(AccountClientConfig config, std::shared_ptr<TokenStore> token_store,
                std::shared_ptr<http::HttpTransport> transport, std::shared_ptr<RefreshCoordinator> refresh,
                AccountClock clock)
      : m_config(std::move(config)),
        m_token_store(std::move(token_store)),
        m_transport(std::move(transport)),
        m_refresh(std::move(refresh)),
        m_clock(std::move(clock)) {}

  AccountClientConfig m_config;
  std::shared_ptr<TokenStore> m_token_store;
  std::shared_ptr<http::HttpTransport> m_transport;
  std::shared_ptr<RefreshCoordinator> m_refresh;
  AccountClock m_clock;
};

// This installation as the account, gateway and sync services know its devices;
// the version is the application's own (a test ties it to config::kVersion).
inline constexpr std::string_view kGatewayDeviceName = "Orvo Plen Linux";
inline constexpr std::string_view kGatewayDevicePlatform = "linux";
inline constexpr std::string_view kGatewayAppVersion = "0.1.64";

// The daily usage counters of one workspace, sent with the keys in this order.
struct ClientDailyMetricsPayload {
  std::string report_date;    // "%Y-%m-%d"
  std::string workspace_key;  // "sha256:" and 64 lower-case hex digits
  std::uint64_t document_count = 0;
  std::uint64_t active_document_count = 0;
  std::uint64_t archived_document_count = 0;
  std::uint64_t deleted_document_count = 0;
  std::uint64_t block_count = 0;
  std::uint64_t notebook_count = 0;
  std::uint64_t source_file_count = 0;
  std::uint64_t ready_source_file_count = 0;
  std::uint64_t attachment_count = 0;
  std::uint64_t attachment_bytes = 0;
  std::uint64_t task_count = 0;
  std::uint64_t active_task_count = 0;
  std::uint64_t completed_task_count = 0;
  std::uint64_t failed_task_count = 0;
  std::uint64_t agent_run_count = 0;
  std::uint64_t completed_agent_run_count = 0;
  std::uint64_t agent_model_call_count = 0;
  std::uint64_t agent_tool_call_count = 0;
  std::uint64_t local_agent_invocation_count = 0;

  // The compact JSON body, keys in the order above.
  [[nodiscard]] std::string to_json() const;
};

struct DiagnosticUploadTarget {
  core::url::Url url;
  std::optional<core::SecretText> access_token;
};

// The time left of an optional limit since `start`; none for no limit,
// DeadlineExceeded when nothing is left.
[[nodiscard]] AccountResult<std::optional<std::chrono::nanoseconds>> remaining_optional_gateway_timeout(
    std::optional<std::chrono::nanoseconds> limit, std::chrono::steady_clock::time_point start);

// 1-128 ASCII letters, digits, "_" and "-": device and organization ids.
[[nodiscard]] bool is_gateway_identifier(std::string_view text);

// Reply checks shared by the calls.
[[nodiscard]] AccountResult<void> require_json_content_type(const std::optional<std::string>& content_type);
[[nodiscard]] AccountResult<void> require_account_no_store_json(const http::HttpResponse& response);
// application/x-www-form-urlencoded; InvalidConfiguration for an empty key or
// a NUL byte, RequestTooLarge above 65,536 bytes.
[[nodiscard]] AccountResult<core::SecretText> encode_form(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
[[nodiscard]] AccountResult<std::uint64_t> unix_timestamp();

}  // namespace orvo::desktop::account
