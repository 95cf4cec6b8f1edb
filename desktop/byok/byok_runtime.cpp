#include "desktop/byok/byok_runtime.h"

#include <nlohmann/json.hpp>

#include "core/byok/openai_wire.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "desktop/byok/byok_settings_file.h"

namespace orvo::desktop::byok {
namespace {

using account::AccountClientError;
using account::AccountResult;
using nlohmann::json;
using E = AccountClientError;

std::chrono::milliseconds call_limit(std::chrono::nanoseconds budget) {
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(budget);
  return std::max(limit, std::chrono::milliseconds(1));
}

}  // namespace

AccountClientError route_error(const ByokTransportError& error) {
  if (!error.rejection) return error.failure;
  return *error.rejection == ByokRejection::Request ? E::ByokModelIncompatible : E::ByokRequestRejected;
}

std::optional<ByokTransportError> map_byok_status(std::uint16_t status) {
  switch (status) {
    case 200: return std::nullopt;
    case 400:
    case 422: return ByokTransportError::rejected(ByokRejection::Parameters);
    case 401:
    case 403: return ByokTransportError::rejected(ByokRejection::Auth);
    case 402: return ByokTransportError::rejected(ByokRejection::Billing);
    case 404:
    case 405: return ByokTransportError::rejected(ByokRejection::Endpoint);
    case 413: return ByokTransportError::failed(E::ByokContextTooLarge);
    case 429: return ByokTransportError::failed(E::ByokRateLimited);
    default: break;
  }
  if (status >= 500 && status <= 599) return ByokTransportError::failed(E::ByokUnavailable);
  return ByokTransportError::rejected(ByokRejection::Request);
}

json compatibility_stream_request() {
  return json{{"messages",
               json::array({json{{"role", "system"}, {"content", "Return only a json object."}},
                            json{{"role", "user"},
                                 {"content",
                                  "Compatibility check. Return this exact json example: {\"ok\":true}."}}})},
              {"responseFormat", json{{"type", "json_object"}}},
              {"maxOutputTokens", 256},
              {"temperature", 0},
              {"stream", true}};
}

json compatibility_tool_request() {
  json schema = {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
  return json{
      {"messages",
       json::array({json{{"role", "system"}, {"content", "Call the required compatibility tool once."}},
                    json{{"role", "user"}, {"content", "Run the compatibility check."}}})},
      {"tools", json::array({json{{"name", "byok_compatibility_check"},
                                  {"description", "Confirm standard function tool calling."},
                                  {"inputSchema", schema}}})},
      {"toolChoice", "required"},
      {"maxOutputTokens", 256},
      {"temperature", 0},
      {"stream", false}};
}

ByokCallResult PreparedByok::invoke_detailed(const json& request, std::chrono::nanoseconds budget) const {
  return call(request, false, budget, nullptr);
}

ByokCallResult PreparedByok::invoke_stream_detailed(const json& request,
                                                    std::optional<std::chrono::nanoseconds> budget,
                                                    const account::GatewayProgressCallback& progress) const {
  return call(request, true, budget, &progress);
}

ByokCallResult PreparedByok::call(const json& request, bool stream,
                                  std::optional<std::chrono::nanoseconds> budget,
                                  const account::GatewayProgressCallback* progress) const {
  auto failed = [](AccountClientError error) { return std::unexpected(ByokTransportError::failed(error)); };
  if (m_watch->value() != m_generation) return failed(E::ByokRequestCancelled);
  auto body = core::byok::openai_request_body(m_settings.model, request, stream);
  if (!body) return failed(account_error_of(body.error()));

  http::CancellableRequest http_request;
  http_request.body = core::SecretText(core::json::to_json_text(*body));
  if (http_request.body.size() > core::byok::kMaxRequestBodyBytes) return failed(E::ByokContextTooLarge);
  auto endpoint = core::byok::chat_completions_endpoint(m_settings.base_url);
  if (!endpoint) return failed(account_error_of(endpoint.error()));
  std::optional<core::url::Url> url = core::url::parse(*endpoint);
  if (!url) return failed(E::InvalidConfiguration);
  http_request.url = *std::move(url);
  std::string_view media_type = stream ? "text/event-stream" : "application/json";
  http_request.headers.push_back({"authorization", core::SecretText("Bearer " + m_api_key.str())});
  http_request.headers.push_back({"accept", core::SecretText(std::string(media_type))});
  http_request.headers.push_back({"content-type", core::SecretText("application/json")});
  if (budget) {
    http_request.timeout = call_limit(*budget);
  } else {
    http_request.idle_timeout = m_idle_limit;
  }

  std::optional<ByokTransportError> refused;
  core::SecretText json_body;
  core::byok::ByokSseAccumulator accumulator;
  auto on_progress = [progress] {
    if (progress != nullptr && *progress) (*progress)(account::GatewayStreamProgress{});
  };
  http::HeadCheck head_check = [&](const http::ResponseHead& head) {
    refused = map_byok_status(head.status);
    if (refused) return false;
    auto type = core::byok::require_content_type(head.content_type, media_type);
    if (!type) {
      refused = ByokTransportError::failed(account_error_of(type.error()));
      return false;
    }
    return true;
  };
  http::ChunkSink sink = [&](std::string_view chunk) {
    if (stream) {
      auto pushed = accumulator.push(chunk, on_progress);
      if (!pushed) refused = ByokTransportError::failed(account_error_of(pushed.error()));
      return pushed.has_value();
    }
    if (json_body.size() + chunk.size() > core::byok::kMaxReplyBytes) {
      refused = ByokTransportError::failed(E::ResponseTooLarge);
      return false;
    }
    std::string& buffer = json_body.buffer();
    if (buffer.size() + chunk.size() > buffer.capacity()) {
      // Grow by hand so that the old buffer is wiped rather than freed as is.
      std::string grown;
      grown.reserve(std::max(buffer.capacity() * 2, buffer.size() + chunk.size()));
      grown.assign(buffer);
      core::wipe(buffer);
      buffer.swap(grown);
    }
    buffer.append(chunk);
    return true;
  };

  auto ran = http::run_cancellable_call(http_request, *m_watch, m_generation, head_check, sink);
  if (!ran) {
    switch (ran.error()) {
      case http::CancellableCallStop::Cancelled: return failed(E::ByokRequestCancelled);
      case http::CancellableCallStop::HeadRefused:
      case http::CancellableCallStop::BodyRefused:
        if (refused) return std::unexpected(*refused);
        return failed(E::ByokUnavailable);
      case http::CancellableCallStop::Transport: return failed(E::ByokUnavailable);
    }
  }
  if (stream) {
    auto finished = std::move(accumulator).finish(m_settings.model);
    if (!finished) return failed(account_error_of(finished.error()));
    return *std::move(finished);
  }
  auto normalized = core::byok::normalize_json_response(json_body.view(), m_settings.model);
  if (!normalized) return failed(account_error_of(normalized.error()));
  return *std::move(normalized);
}

ByokTarget PreparedByok::target() const {
  return ByokTarget{m_settings.endpoint_host, m_settings.model, m_settings.configuration_fingerprint()};
}

std::expected<void, ByokCompatibilityFailure> PreparedByok::validate_compatibility() const {
  using Stage = ByokCompatibilityStage;
  auto incompatible = [](Stage stage) {
    return std::unexpected(
        ByokCompatibilityFailure{stage, ByokTransportError::failed(E::ByokModelIncompatible)});
  };
  int progress_calls = 0;
  auto first =
      invoke_stream_detailed(compatibility_stream_request(), kCompatibilityCallBudget,
                             [&progress_calls](account::GatewayStreamProgress) { ++progress_calls; });
  if (!first) return std::unexpected(ByokCompatibilityFailure{Stage::StreamingJson, first.error()});
  {
    auto envelope = core::json::parse_value(first->body.view());
    if (!envelope || !envelope->is_object()) return incompatible(Stage::StreamingJson);
    const json* content = envelope->contains("message") && (*envelope)["message"].is_object() &&
                                  (*envelope)["message"].contains("content")
                              ? &(*envelope)["message"]["content"]
                              : nullptr;
    if (content == nullptr || !content->is_string()) return incompatible(Stage::StreamingJson);
    auto answer = core::json::parse_value(content->get_ref<const std::string&>());
    if (!answer || progress_calls == 0) return incompatible(Stage::StreamingJson);
    if (!answer->is_object() || !answer->contains("ok") || (*answer)["ok"] != json(true)) {
      return incompatible(Stage::StreamingJson);
    }
  }
  auto second = invoke_detailed(compatibility_tool_request(), kCompatibilityCallBudget);
  if (!second) return std::unexpected(ByokCompatibilityFailure{Stage::RequiredToolCall, second.error()});
  auto envelope = core::json::parse_value(second->body.view());
  if (!envelope || !envelope->is_object()) return incompatible(Stage::RequiredToolCall);
  const json& message = envelope->contains("message") ? (*envelope)["message"] : json();
  if (!message.is_object() || !message.contains("tool_calls") || !message["tool_calls"].is_array()) {
    return incompatible(Stage::RequiredToolCall);
  }
  std::optional<std::string> finish_reason;
  if (envelope->contains("finishReason") && (*envelope)["finishReason"].is_string()) {
    finish_reason = (*envelope)["finishReason"].get<std::string>();
  }
  const json& calls = message["tool_calls"];
  std::vector<json> list(calls.begin(), calls.end());
  if (!core::byok::validate_required_tool_call(finish_reason, list))
    return incompatible(Stage::RequiredToolCall);
  return {};
}

ByokRuntime::ByokRuntime(std::shared_ptr<ByokSecretStore> secret_store, ByokRuntimeOptions options)
    : m_secret_store(std::move(secret_store)), m_options(options) {}

std::uint64_t ByokRuntime::cancellation_generation() const { return m_watch->value(); }

void ByokRuntime::cancel_active_requests() { m_watch->raise(); }

PreparedByok ByokRuntime::prepared(core::byok::StoredByokSettings settings, core::SecretText api_key,
                                   std::uint64_t generation) const {
  return PreparedByok(std::move(settings), std::move(api_key), m_watch, generation,
                      m_options.stream_idle_limit);
}

AccountResult<PreparedByok> ByokRuntime::prepare(const std::filesystem::path& directory,
                                                 const ByokTarget* target, std::uint64_t generation) {
  std::lock_guard lock(m_settings_lock);
  if (cancellation_generation() != generation) return std::unexpected(E::ByokRequestCancelled);
  auto settings = read_settings(directory);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return std::unexpected(E::ByokNotConfigured);
  const core::byok::StoredByokSettings& stored = **settings;
  if (target != nullptr && (stored.endpoint_host != target->endpoint_host || stored.model != target->model ||
                            stored.configuration_fingerprint() != target->fingerprint)) {
    return std::unexpected(E::ByokCredentialUnavailable);
  }
  cleanup_retired_credentials(directory, stored, *m_secret_store);
  auto key = m_secret_store->load(stored.credential_id);
  if (!key) return std::unexpected(key.error());
  return prepared(stored, *std::move(key), generation);
}

AccountResult<PreparedByok> ByokRuntime::prepare_for_generation(const std::filesystem::path& directory,
                                                                std::uint64_t generation) {
  return prepare(directory, nullptr, generation);
}

AccountResult<PreparedByok> ByokRuntime::prepare_matching_for_generation(
    const std::filesystem::path& directory, const ByokTarget& target, std::uint64_t generation) {
  return prepare(directory, &target, generation);
}

bool ByokRuntime::quota_is_exhausted(const std::string& account_key, core::Timestamp now) {
  std::lock_guard lock(m_quota_lock);
  auto it = m_quota_marks.find(account_key);
  if (it == m_quota_marks.end()) return false;
  if (it->second > now) return true;
  m_quota_marks.erase(it);
  return false;
}

void ByokRuntime::mark_quota_exhausted(const std::string& account_key, core::Timestamp reset_at) {
  std::lock_guard lock(m_quota_lock);
  m_quota_marks[account_key] = reset_at;
}

void ByokRuntime::clear_quota_exhaustion(const std::string& account_key) {
  std::lock_guard lock(m_quota_lock);
  m_quota_marks.erase(account_key);
}

void ByokRuntime::clear_memory_state() {
  cancel_active_requests();
  std::lock_guard lock(m_quota_lock);
  m_quota_marks.clear();
}

}  // namespace orvo::desktop::byok
