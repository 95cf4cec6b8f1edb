#pragma once
// The own-key provider's live state, one per process in AppState: the key
// store, the settings lock that serialises every use of the settings file
// and of the key store, the cancellation generation that stops every own-key
// call in flight when raised, and the in-memory marks of exhausted personal
// gateway quotas per account. PreparedByok is one attempt's (or one
// validation's) provider: the saved settings, the key in a wiping buffer,
// bound to the generation its caller captured; its calls send gateway-shaped
// requests as chat-completions calls and hand back the gateway's envelope.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/byok/byok_settings.h"
#include "core/gateway/gateway_reply.h"
#include "core/text/secret_text.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_client/gateway_stream.h"
#include "desktop/byok/byok_secret_store.h"
#include "desktop/http/cancellable_call.h"

namespace orvo::desktop::byok {

// How the endpoint refused a call, by HTTP status.
enum class ByokRejection : std::uint8_t {
  Auth,        // 401, 403
  Billing,     // 402
  Endpoint,    // 404, 405
  Parameters,  // 400, 422
  Request,     // every other status but 200, 413, 429 and 5xx
};

struct ByokTransportError {
  std::optional<ByokRejection> rejection;  // set: the endpoint refused with a status
  account::AccountClientError failure = account::AccountClientError::ByokUnavailable;  // when not refused

  [[nodiscard]] static ByokTransportError failed(account::AccountClientError error) {
    return {std::nullopt, error};
  }
  [[nodiscard]] static ByokTransportError rejected(ByokRejection kind) { return {kind, {}}; }
  friend bool operator==(const ByokTransportError&, const ByokTransportError&) = default;
};

// What a model route makes of a failed own-key call: a refusal of kind
// Request is an incompatible endpoint, any other refusal a rejected request.
[[nodiscard]] account::AccountClientError route_error(const ByokTransportError& error);

// The refusal a status stands for; nothing for 200; a failure for 413, 429, 5xx.
[[nodiscard]] std::optional<ByokTransportError> map_byok_status(std::uint16_t status);

enum class ByokCompatibilityStage : std::uint8_t { StreamingJson, RequiredToolCall };

struct ByokCompatibilityFailure {
  ByokCompatibilityStage stage;
  ByokTransportError error;
  friend bool operator==(const ByokCompatibilityFailure&, const ByokCompatibilityFailure&) = default;
};

// What a save is given: the key lives in a buffer wiped when released.
struct ByokSettingsInput {
  std::string base_url;
  std::string model;
  core::SecretText api_key;
  bool acknowledge_automatic_fallback = false;
};

enum class ByokSettingsStatus : std::uint8_t { NotConfigured, Ready, CredentialUnavailable };

// What the settings show; never the key nor its credential id. JSON: "status"
// ("notConfigured", "ready", "credentialUnavailable"), then "baseUrl",
// "endpointHost", "model", "validatedAt", each left out when absent.
struct ByokSettingsView {
  ByokSettingsStatus status = ByokSettingsStatus::NotConfigured;
  std::optional<std::string> base_url;
  std::optional<std::string> endpoint_host;
  std::optional<std::string> model;
  std::optional<core::Timestamp> validated_at;
  friend bool operator==(const ByokSettingsView&, const ByokSettingsView&) = default;
};
[[nodiscard]] std::string byok_settings_view_json(const ByokSettingsView& view);

// A save fails with an account-client error or with the compatibility check
// that refused the endpoint.
using ByokSaveError = std::variant<account::AccountClientError, ByokCompatibilityFailure>;

// A saved model is at most this long: a longer one could not be named in a
// document agent's reply (reading keeps the file's own 256-byte limit).
inline constexpr std::size_t kMaxSavedModelBytes = 160;
inline constexpr std::size_t kMaxApiKeyBytes = 16'384;

// The identity of the configuration a route was recorded with.
struct ByokTarget {
  std::string endpoint_host;
  std::string model;
  std::string fingerprint;
  friend bool operator==(const ByokTarget&, const ByokTarget&) = default;
};

using ByokCallResult = std::expected<core::gateway::GatewayResponse, ByokTransportError>;

// The two requests of the compatibility check, gateway-shaped.
[[nodiscard]] nlohmann::json compatibility_stream_request();
[[nodiscard]] nlohmann::json compatibility_tool_request();
inline constexpr std::chrono::seconds kCompatibilityCallBudget{45};

class PreparedByok {
 public:
  // A JSON call within `budget` (never less than 1 ms).
  [[nodiscard]] ByokCallResult invoke_detailed(const nlohmann::json& request,
                                               std::chrono::nanoseconds budget) const;
  // A streamed call; `progress` runs on this thread each time text arrives.
  // Without a budget the call ends after the runtime's idle limit without a
  // received byte, and never while bytes keep coming.
  [[nodiscard]] ByokCallResult invoke_stream_detailed(const nlohmann::json& request,
                                                      std::optional<std::chrono::nanoseconds> budget,
                                                      const account::GatewayProgressCallback& progress) const;
  [[nodiscard]] ByokTarget target() const;
  // The two live calls a configuration must pass before it is saved.
  [[nodiscard]] std::expected<void, ByokCompatibilityFailure> validate_compatibility() const;

  [[nodiscard]] const core::byok::StoredByokSettings& settings() const { return m_settings; }
  [[nodiscard]] std::uint64_t generation() const { return m_generation; }

 private:
  friend class ByokRuntime;
  PreparedByok(core::byok::StoredByokSettings settings, core::SecretText api_key,
               std::shared_ptr<http::CancellationWatch> watch, std::uint64_t generation,
               std::chrono::milliseconds idle_limit)
      : m_settings(std::move(settings)),
        m_api_key(std::move(api_key)),
        m_watch(std::move(watch)),
        m_generation(generation),
        m_idle_limit(idle_limit) {}

  ByokCallResult call(const nlohmann::json& request, bool stream,
                      std::optional<std::chrono::nanoseconds> budget,
                      const account::GatewayProgressCallback* progress) const;

  core::byok::StoredByokSettings m_settings;
  core::SecretText m_api_key;
  std::shared_ptr<http::CancellationWatch> m_watch;
  std::uint64_t m_generation = 0;
  std::chrono::milliseconds m_idle_limit;
};

struct ByokRuntimeOptions {
  // How long a streamed call without a budget may wait for its next byte.
  std::chrono::milliseconds stream_idle_limit{std::chrono::seconds(120)};
  // The time a saved configuration is stamped with.
  core::UtcClock clock = core::system_utc_clock();
};

class ByokRuntime {
 public:
  explicit ByokRuntime(std::shared_ptr<ByokSecretStore> secret_store, ByokRuntimeOptions options = {});
  ByokRuntime(const ByokRuntime&) = delete;
  ByokRuntime& operator=(const ByokRuntime&) = delete;

  [[nodiscard]] std::uint64_t cancellation_generation() const;
  // Raises the generation: every own-key call in flight stops at once.
  void cancel_active_requests();

  [[nodiscard]] account::AccountResult<PreparedByok> prepare_for_generation(
      const std::filesystem::path& directory, std::uint64_t generation);
  // As prepare_for_generation, only while the saved configuration is still
  // the one `target` names.
  [[nodiscard]] account::AccountResult<PreparedByok> prepare_matching_for_generation(
      const std::filesystem::path& directory, const ByokTarget& target, std::uint64_t generation);
  [[nodiscard]] PreparedByok prepared(core::byok::StoredByokSettings settings, core::SecretText api_key,
                                      std::uint64_t generation) const;

  [[nodiscard]] bool quota_is_exhausted(const std::string& account_key, core::Timestamp now);
  void mark_quota_exhausted(const std::string& account_key, core::Timestamp reset_at);
  void clear_quota_exhaustion(const std::string& account_key);
  // Cancels every call and forgets every quota mark (sign-in, sign-out,
  // organization change, exit); the settings file and keyring stay.
  void clear_memory_state();

  // The settings operations, each under the settings lock from start to end
  // (byok_settings_operations.cpp). `directory` is the signed-in account's
  // profile directory.
  [[nodiscard]] account::AccountResult<ByokSettingsView> settings_view(
      const std::filesystem::path& directory);
  // Saves a configuration only after its two live calls pass; the key is
  // stored before the file that names it, a replaced key retired and deleted
  // after the new file is in place, and a new key deleted again on every
  // failure after it was stored.
  [[nodiscard]] std::expected<ByokSettingsView, ByokSaveError> validate_and_store(
      const std::filesystem::path& directory, ByokSettingsInput input);
  // Cancels every own-key call, then removes the keys and the file.
  [[nodiscard]] account::AccountResult<void> delete_settings(const std::filesystem::path& directory);

  // The settings lock and the key store, for the settings operations.
  [[nodiscard]] std::mutex& settings_lock() { return m_settings_lock; }
  [[nodiscard]] ByokSecretStore& secret_store() { return *m_secret_store; }

 private:
  account::AccountResult<PreparedByok> prepare(const std::filesystem::path& directory,
                                               const ByokTarget* target, std::uint64_t generation);

  std::shared_ptr<ByokSecretStore> m_secret_store;
  ByokRuntimeOptions m_options;
  std::shared_ptr<http::CancellationWatch> m_watch = std::make_shared<http::CancellationWatch>();
  std::mutex m_quota_lock;
  std::map<std::string, core::Timestamp> m_quota_marks;
  std::mutex m_settings_lock;
};

}  // namespace orvo::desktop::byok
