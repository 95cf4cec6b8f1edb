// The settings operations of the own-key runtime: show, save, remove. The
// settings file and the keyring items move in step: a new key is tried with
// live calls before anything is stored, stored before the file that names
// it, and a replaced key is retired and deleted only once the new file is in
// place.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/byok/byok_settings_file.h"

namespace orvo::desktop::byok {
namespace {

using E = account::AccountClientError;
namespace fs = std::filesystem;

std::string_view status_text(ByokSettingsStatus status) {
  switch (status) {
    case ByokSettingsStatus::NotConfigured: return "notConfigured";
    case ByokSettingsStatus::Ready: return "ready";
    case ByokSettingsStatus::CredentialUnavailable: return "credentialUnavailable";
  }
  return "notConfigured";
}

// The host as the base URL names it, with its port: a record saved before
// the host kept its port holds the host alone.
std::string shown_endpoint_host(const core::byok::StoredByokSettings& settings) {
  const auto normalized = core::byok::validate_base_url(settings.base_url);
  return normalized ? normalized->host : settings.endpoint_host;
}

ByokSettingsView view_of(const core::byok::StoredByokSettings& settings, bool key_present) {
  return ByokSettingsView{
      .status = key_present ? ByokSettingsStatus::Ready : ByokSettingsStatus::CredentialUnavailable,
      .base_url = settings.base_url,
      .endpoint_host = shown_endpoint_host(settings),
      .model = settings.model,
      .validated_at = settings.validated_at,
  };
}

// Whether the key store answers that it holds the key; an error counts as no.
bool holds_key(ByokSecretStore& store, std::string_view credential_id) {
  const auto held = store.contains(credential_id);
  return held && *held;
}

// 1 to 16,384 bytes, no blank at either end, no control character (below
// U+0020, or U+007F to U+009F).
bool is_acceptable_api_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxApiKeyBytes || !core::text::is_valid_utf8(key)) return false;
  if (core::text::trim_unicode_whitespace(key).size() != key.size()) return false;
  for (std::size_t offset = 0; offset < key.size();) {
    const auto decoded = core::text::decode_utf8_at(key, offset);
    if (!decoded) return false;
    const char32_t c = decoded->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    offset += decoded->length;
  }
  return true;
}

// The earlier record's credential and its retired ones, sorted, once each.
std::vector<std::string> retired_after(const core::byok::StoredByokSettings& previous) {
  std::vector<std::string> retired = previous.retired_credential_ids;
  retired.push_back(previous.credential_id);
  std::sort(retired.begin(), retired.end());
  retired.erase(std::unique(retired.begin(), retired.end()), retired.end());
  return retired;
}

}  // namespace

std::string byok_settings_view_json(const ByokSettingsView& view) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("status").string(status_text(view.status));
  if (view.base_url) out.key("baseUrl").string(*view.base_url);
  if (view.endpoint_host) out.key("endpointHost").string(*view.endpoint_host);
  if (view.model) out.key("model").string(*view.model);
  if (view.validated_at) out.key("validatedAt").string(view.validated_at->to_rfc3339());
  out.end_object();
  return out.take();
}

account::AccountResult<ByokSettingsView> ByokRuntime::settings_view(const fs::path& directory) {
  std::lock_guard lock(m_settings_lock);
  const auto settings = read_settings(directory);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return ByokSettingsView{};
  return view_of(**settings, holds_key(*m_secret_store, (*settings)->credential_id));
}

std::expected<ByokSettingsView, ByokSaveError> ByokRuntime::validate_and_store(const fs::path& directory,
                                                                               ByokSettingsInput input) {
  const std::uint64_t generation = cancellation_generation();
  std::lock_guard lock(m_settings_lock);
  const auto refuse = [](E error) { return std::unexpected(ByokSaveError(error)); };
  if (cancellation_generation() != generation) return refuse(E::ByokRequestCancelled);
  if (!input.acknowledge_automatic_fallback) return refuse(E::InvalidConfiguration);
  const auto base_url = core::byok::validate_base_url(input.base_url);
  if (!base_url) return refuse(account_error_of(base_url.error()));
  const auto model = core::byok::validate_model(input.model);
  if (!model) return refuse(account_error_of(model.error()));
  if (model->size() > kMaxSavedModelBytes) return refuse(E::InvalidConfiguration);
  if (!is_acceptable_api_key(input.api_key.view())) {
    input.api_key.clear();
    return refuse(E::InvalidConfiguration);
  }
  const auto previous = read_settings(directory);
  if (!previous) return refuse(previous.error());

  const core::Timestamp now = m_options.clock();
  core::byok::StoredByokSettings record{
      .base_url = base_url->url,
      .endpoint_host = base_url->host,
      .model = *model,
      .credential_id = core::new_id(),
      .validated_at = now,
      .automatic_fallback_acknowledged_at = now,
      .retired_credential_ids = {},
  };
  {
    const PreparedByok provider = prepared(record, input.api_key, generation);
    if (auto checked = provider.validate_compatibility(); !checked)
      return std::unexpected(ByokSaveError(checked.error()));
  }
  if (cancellation_generation() != generation) return refuse(E::ByokRequestCancelled);
  if (auto stored = m_secret_store->store(record.credential_id, input.api_key); !stored)
    return refuse(stored.error());
  input.api_key.clear();
  // Whatever fails from here on leaves the earlier configuration in force: the
  // new key goes again (a failure of that leaves an item nothing names).
  const auto withdraw = [&](E error) {
    (void)m_secret_store->remove(record.credential_id);
    return refuse(error);
  };
  if (cancellation_generation() != generation) return withdraw(E::ByokRequestCancelled);
  if (*previous) record.retired_credential_ids = retired_after(**previous);
  if (auto written = write_settings(directory, record); !written) return withdraw(written.error());
  cleanup_retired_credentials(directory, record, *m_secret_store);
  return view_of(record, holds_key(*m_secret_store, record.credential_id));
}

account::AccountResult<void> ByokRuntime::delete_settings(const fs::path& directory) {
  std::lock_guard lock(m_settings_lock);
  cancel_active_requests();
  const auto settings = read_settings(directory);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return {};
  if (auto removed = m_secret_store->remove((*settings)->credential_id); !removed) return removed;
  for (const std::string& retired : (*settings)->retired_credential_ids) {
    if (auto removed = m_secret_store->remove(retired); !removed) return removed;
  }
  std::error_code error;
  fs::remove(directory / core::byok::kSettingsFileName, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(E::CoordinationUnavailable);
  if (sync_settings_directory(directory)) return std::unexpected(E::CoordinationUnavailable);
  return {};
}

}  // namespace orvo::desktop::byok
