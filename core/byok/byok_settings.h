#pragma once
// The own-key provider's saved configuration: the record of
// "byok-settings.json" (written as a compact object in declared order, read
// as that object or as an array of its values), the rules for a base URL and
// a model name, the chat-completions endpoint and the configuration
// fingerprint that identifies one save. Pure: the file itself is the desktop
// layer's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byok/byok_error.h"
#include "core/time/timestamp.h"

namespace orvo::core::byok {

inline constexpr std::string_view kSettingsFileName = "byok-settings.json";
inline constexpr std::size_t kMaxSettingsFileBytes = 16'384;
inline constexpr std::size_t kMaxRetiredCredentialIds = 8;
inline constexpr std::size_t kMaxBaseUrlBytes = 2'048;
inline constexpr std::size_t kMaxModelBytes = 256;

struct StoredByokSettings {
  std::uint32_t schema_version = 1;
  std::string base_url;
  std::string endpoint_host;
  std::string model;
  std::string credential_id;
  Timestamp validated_at;
  Timestamp automatic_fallback_acknowledged_at;
  std::vector<std::string> retired_credential_ids;

  // SHA-256 over a fixed label, then NUL + base URL, NUL + model, NUL +
  // credential id, as 64 lower-case hex digits. Recorded routes store it, so
  // its label never changes.
  [[nodiscard]] std::string configuration_fingerprint() const;

  friend bool operator==(const StoredByokSettings&, const StoredByokSettings&) = default;
};

// The fingerprint's domain label: 23 ASCII bytes, fixed for good.
inline constexpr std::string_view kFingerprintLabel = "orvo-byok-fingerprint-1";
static_assert(kFingerprintLabel.size() == 23);

struct NormalizedBaseUrl {
  std::string url;
  // The host with its port when the URL names one that is not the default:
  // "127.0.0.1:18443", as the settings form shows it while validating.
  std::string host;
  // The host alone: what records saved before the port was kept hold.
  std::string host_name;
};

// Trimmed, 1-2,048 bytes without NUL, an absolute https URL with a host and
// no credentials, query or fragment; the path loses one trailing "/" and one
// "/chat/completions" and ends with "/" again.
[[nodiscard]] ByokResult<NormalizedBaseUrl> validate_base_url(std::string_view text);
// Trimmed, 1-256 bytes, no NUL and no C0 or C1 control character.
[[nodiscard]] ByokResult<std::string> validate_model(std::string_view text);
// "chat/completions" resolved against the normalised base URL.
[[nodiscard]] ByokResult<std::string> chat_completions_endpoint(std::string_view base_url);

// The record's checks in order; CoordinationUnavailable for a broken record,
// InvalidConfiguration for a base URL or model breaking its own rule.
[[nodiscard]] ByokResult<void> validate_stored_settings(const StoredByokSettings& settings);

// The file's compact text (no "retiredCredentialIds" when the list is empty).
[[nodiscard]] std::string write_settings_json(const StoredByokSettings& settings);
// The file's record, parsed only (validate_stored_settings is separate).
[[nodiscard]] ByokResult<StoredByokSettings> parse_settings_json(std::string_view text);

}  // namespace orvo::core::byok
