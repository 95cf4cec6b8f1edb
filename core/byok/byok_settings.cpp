/*
 * Turns typed or stored own-key settings into checked values, and converts the settings record to
 * and from JSON text. One base-URL normaliser serves the endpoint builder and the record check, so
 * both see the same host and path. Reading a record takes two steps: parse_settings_json settles
 * its shape and types, and validate_stored_settings must then pass before the values are relied
 * on. No state is kept between calls, and failures come back as the returned error.
 */
#include "core/byok/byok_settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace orvo::core::byok {
namespace {

using E = ByokError;

constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";

// NUL falls in the first range, which is why validate_model has no separate NUL test.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The trailing slash goes first so that a pasted endpoint still matches the suffix:
// "/v1/chat/completions/" loses the slash, then the suffix, and "/v1" comes out as "/v1/". Each
// removal happens once, so "/v1//" also ends as "/v1/".
std::string normalize_path(std::string path) {
  if (path.ends_with('/')) path.pop_back();
  if (path.ends_with(kChatCompletionsSuffix)) path.resize(path.size() - kChatCompletionsSuffix.size());
  if (path.empty()) return "/";
  // The closing slash decides how relative references resolve: against "/v1/" the endpoint becomes
  // "/v1/chat/completions", while against "/v1" the last segment would be replaced.
  if (!path.ends_with('/')) path += '/';
  return path;
}

// Must stay in step with the field list in parse_settings_json: a key added there but not here
// makes every object that carries it unreadable.
constexpr std::array<std::string_view, 8> kSettingsKeys = {
    "schemaVersion",        "baseUrl",     "model",
    "credentialId",         "validatedAt", "automaticFallbackAcknowledgedAt",
    "retiredCredentialIds", "endpointHost"};

}  // namespace

ByokResult<NormalizedBaseUrl> validate_base_url(std::string_view text) {
  std::string_view trimmed = text::trim_unicode_whitespace(text);
  // The limit counts bytes after trimming, so surrounding whitespace never uses it up.
  if (trimmed.empty() || trimmed.size() > kMaxBaseUrlBytes || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(E::InvalidConfiguration);
  }
  std::optional<url::Url> parsed = url::parse(trimmed);
  // Password, query and fragment are tested for presence, not for text, so one that is present but
  // empty is refused as well.
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || !parsed->username.empty() ||
      parsed->password || parsed->query || parsed->fragment) {
    return std::unexpected(E::InvalidConfiguration);
  }
  parsed->path = normalize_path(std::move(parsed->path));
  return NormalizedBaseUrl{parsed->href(), parsed->host_and_port(), parsed->host};
}

ByokResult<std::string> validate_model(std::string_view text) {
  std::string_view trimmed = text::trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed.size() > kMaxModelBytes || !text::is_valid_utf8(trimmed)) {
    return std::unexpected(E::InvalidConfiguration);
  }
  // Works on code points because a C1 control takes two bytes in UTF-8: U+0085 is C2 85, and its
  // second byte also occurs inside ordinary characters.
  for (std::size_t offset = 0; offset < trimmed.size();) {
    std::optional<text::DecodedChar> decoded = text::decode_utf8_at(trimmed, offset);
    if (!decoded || is_control(decoded->code_point)) return std::unexpected(E::InvalidConfiguration);
    offset += decoded->length;
  }
  return std::string(trimmed);
}

// Normalises its argument again, so it takes raw and already normalised URLs alike; a path that
// already ends in the endpoint does not get it twice.
ByokResult<std::string> chat_completions_endpoint(std::string_view base_url) {
  auto normalized = validate_base_url(base_url);
  if (!normalized) return std::unexpected(normalized.error());
  std::optional<url::Url> base = url::parse(normalized->url);
  if (!base) return std::unexpected(E::InvalidConfiguration);
  std::optional<url::Url> endpoint = url::parse("chat/completions", *base);
  if (!endpoint) return std::unexpected(E::InvalidConfiguration);
  return endpoint->href();
}

std::string StoredByokSettings::configuration_fingerprint() const {
  hash::Sha256 digest;
  digest.update(kFingerprintLabel);
  // The NUL ahead of each part keeps the boundaries apart: without it "ab" followed by "c" would
  // hash the same as "a" followed by "bc". Changing the order of the parts changes every
  // fingerprint.
  for (const std::string* part : {&base_url, &model, &credential_id}) {
    // The explicit length is needed, since a view built from the bare literal would stop at the
    // NUL and be empty.
    digest.update(std::string_view("\0", 1));
    digest.update(*part);
  }
  hash::Sha256Digest out = digest.finish();
  return hash::to_lower_hex(out);
}

ByokResult<void> validate_stored_settings(const StoredByokSettings& settings) {
  auto normalized = validate_base_url(settings.base_url);
  if (!normalized) return std::unexpected(normalized.error());
  // A record saved before the host kept its port names the host alone; it
  // stays valid, and the settings view shows the host from the base URL.
  const bool host_matches =
      settings.endpoint_host == normalized->host || settings.endpoint_host == normalized->host_name;
  if (settings.schema_version != 1 || !host_matches) {
    return std::unexpected(E::CoordinationUnavailable);
  }
  auto model = validate_model(settings.model);
  if (!model) return std::unexpected(model.error());
  // validate_model returns the trimmed name, so a difference means the record holds surrounding
  // whitespace and was not stored in checked form.
  if (*model != settings.model) return std::unexpected(E::CoordinationUnavailable);
  if (!is_uuid_any_notation(settings.credential_id)) return std::unexpected(E::CoordinationUnavailable);
  if (settings.retired_credential_ids.size() > kMaxRetiredCredentialIds) {
    return std::unexpected(E::CoordinationUnavailable);
  }
  // The credential in use must not also be listed as retired.
  for (const std::string& retired : settings.retired_credential_ids) {
    if (retired == settings.credential_id || !is_uuid_any_notation(retired)) {
      return std::unexpected(E::CoordinationUnavailable);
    }
  }
  return {};
}

std::string write_settings_json(const StoredByokSettings& settings) {
  json::JsonWriter writer;
  writer.begin_object();
  writer.key("schemaVersion").unsigned_integer(settings.schema_version);
  writer.key("baseUrl").string(settings.base_url);
  writer.key("endpointHost").string(settings.endpoint_host);
  writer.key("model").string(settings.model);
  writer.key("credentialId").string(settings.credential_id);
  writer.key("validatedAt").string(settings.validated_at.to_rfc3339());
  writer.key("automaticFallbackAcknowledgedAt")
      .string(settings.automatic_fallback_acknowledged_at.to_rfc3339());
  // Leaving the key out is readable again because parse_settings_json marks this one field as
  // optional.
  if (!settings.retired_credential_ids.empty()) {
    writer.key("retiredCredentialIds").begin_array();
    for (const std::string& id : settings.retired_credential_ids) writer.string(id);
    writer.end_array();
  }
  writer.end_object();
  return writer.take();
}

ByokResult<StoredByokSettings> parse_settings_json(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(E::CoordinationUnavailable);
  // Only the object form has keys to check; any other node goes on to read_record as it is.
  if (node->type == json::NodeType::Object) {
    for (const json::Member& member : node->members) {
      if (std::find(kSettingsKeys.begin(), kSettingsKeys.end(), member.key) == kSettingsKeys.end()) {
        return std::unexpected(E::CoordinationUnavailable);
      }
    }
  }
  StoredByokSettings out;
  std::uint64_t version = 0;
  // The entries store straight into `version` and `out`, so both have to exist first. Their order
  // is the one write_settings_json emits.
  const std::array<json::FieldSpec, 8> fields = {
      json::FieldSpec{"schemaVersion", true, json::store_into(version, json::read_u64)},
      json::FieldSpec{"baseUrl", true, json::store_into(out.base_url, json::read_string)},
      json::FieldSpec{"endpointHost", true, json::store_into(out.endpoint_host, json::read_string)},
      json::FieldSpec{"model", true, json::store_into(out.model, json::read_string)},
      json::FieldSpec{"credentialId", true, json::store_into(out.credential_id, json::read_string)},
      json::FieldSpec{"validatedAt", true, json::store_into(out.validated_at, json::read_timestamp)},
      json::FieldSpec{"automaticFallbackAcknowledgedAt", true,
                      json::store_into(out.automatic_fallback_acknowledged_at, json::read_timestamp)},
      json::FieldSpec{
          "retiredCredentialIds", false,
          json::store_into(out.retired_credential_ids,
                           [](const json::Node& n) { return json::read_list(n, json::read_string); })},
  };
  if (!json::read_record(*node, "struct StoredByokSettings", fields, 7)) {
    return std::unexpected(E::CoordinationUnavailable);
  }
  // Checked before narrowing: 4294967297 would otherwise wrap to 1 and pass for the supported
  // schema version.
  if (version > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(E::CoordinationUnavailable);
  out.schema_version = static_cast<std::uint32_t>(version);
  return out;
}

}  // namespace orvo::core::byok
