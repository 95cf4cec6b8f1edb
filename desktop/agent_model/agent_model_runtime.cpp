/*
 * Routes each model call of one attempt to the gateway or to the person's own endpoint. A call
 * first settles the route, then runs on it; a gateway refusal for the personal quota stores a
 * quota mark when the reset time is known, switches the route and repeats the request on the own
 * endpoint. The route and the prepared endpoint each have their own mutex, and a route is recorded
 * through the callback before it takes effect in memory. A recorded route for the same attempt is
 * picked up again at construction.
 */
#include "desktop/agent_model/agent_model_runtime.h"

#include <nlohmann/json.hpp>

namespace orvo::desktop::agent_model {
namespace {

using account::AccountClientError;
using account::AccountResult;
using E = AccountClientError;

ModelCallFailure failure(AccountClientError error) { return ModelCallFailure{error, std::nullopt}; }

}  // namespace

std::optional<core::Timestamp> personal_reset_at(const core::gateway::GatewayOverview& overview) {
  if (overview.mode != "personal" || !overview.personal) return std::nullopt;
  auto parsed = core::Timestamp::parse_rfc3339(overview.personal->usage.reset_at);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The generation is read once here and passed to every later preparation, so they all refer to the
// cancellation state at construction. It is read from m_setup because the parameter has already
// been moved from, which relies on m_setup being declared first.
AgentModelRuntime::AgentModelRuntime(AgentModelRuntimeSetup setup)
    : m_setup(std::move(setup)), m_generation(m_setup.byok->cancellation_generation()) {
  const auto& latest = m_setup.latest_route;
  // Only a record of this same attempt counts: with attempt 2 and a latest route from attempt 1,
  // the route stays unchosen and is decided at the first call.
  if (latest && latest->attempt == m_setup.attempt) {
    if (latest->route == core::task::AgentModelRouteKind::Platform) {
      m_route = AttemptRoute::Gateway;
    } else {
      m_route = AttemptRoute::Byok;
      m_recorded_target = byok::ByokTarget{latest->endpoint_host.value_or(""), latest->model.value_or(""),
                                           latest->configuration_fingerprint.value_or("")};
    }
  }
}

AgentModelRuntime::AttemptRoute AgentModelRuntime::route() const {
  std::lock_guard lock(m_route_mutex);
  return m_route;
}

// Settles the route before a call. The quota mark matters only while nothing is chosen, and an
// account with an organization starts on the gateway even when marked. An attempt already on a
// route keeps it.
AccountResult<AgentModelRuntime::AttemptRoute> AgentModelRuntime::initial_route() {
  AttemptRoute current = route();
  bool marked = m_setup.byok->quota_is_exhausted(m_setup.account_key, m_setup.clock());
  AttemptRoute chosen = current;
  if (chosen == AttemptRoute::NotChosen) {
    chosen = !m_setup.gateway->has_organization() && marked ? AttemptRoute::Byok : AttemptRoute::Gateway;
  }
  if (chosen == AttemptRoute::Gateway) {
    if (current == AttemptRoute::Gateway) return chosen;
    core::task::AgentModelRoute record;
    record.attempt = m_setup.attempt;
    record.route = core::task::AgentModelRouteKind::Platform;
    record.updated_at = m_setup.clock();
    // The callback runs without the route mutex. If it fails, the route stays unchosen and the
    // next call tries again.
    if (auto recorded = m_setup.on_route_change(record); !recorded) return std::unexpected(recorded.error());
    std::lock_guard lock(m_route_mutex);
    // Another call may have moved the attempt to the own endpoint while the callback ran; the
    // check keeps this one from setting it back.
    if (m_route == AttemptRoute::NotChosen) m_route = AttemptRoute::Gateway;
    return AttemptRoute::Gateway;
  }
  // An attempt already on the own endpoint only needs its endpoint prepared, for example after
  // being restored from a record; a new switch must also be recorded.
  auto ready = current == AttemptRoute::Byok ? ensure_prepared_byok() : activate_byok();
  if (!ready) return std::unexpected(ready.error());
  return AttemptRoute::Byok;
}

// Prepares, records, stores the prepared endpoint and only then changes the route. A failure in
// either of the first two steps leaves the route as it was, and a call that sees the new route
// finds the endpoint ready. The two locks are taken one after the other, never nested.
AccountResult<void> AgentModelRuntime::activate_byok() {
  if (m_setup.gateway->has_organization()) return std::unexpected(E::AgentQuotaExceeded);
  auto prepared = m_setup.byok->prepare_for_generation(m_setup.settings_directory, m_generation);
  if (!prepared) return std::unexpected(prepared.error());
  byok::ByokTarget target = prepared->target();
  core::task::AgentModelRoute record;
  record.attempt = m_setup.attempt;
  record.route = core::task::AgentModelRouteKind::Byok;
  record.fallback_reason = core::task::AgentModelFallbackReason::PersonalDailyQuotaExhausted;
  record.endpoint_host = target.endpoint_host;
  record.model = target.model;
  record.configuration_fingerprint = target.fingerprint;
  record.updated_at = m_setup.clock();
  if (auto recorded = m_setup.on_route_change(record); !recorded) return std::unexpected(recorded.error());
  {
    std::lock_guard lock(m_prepared_mutex);
    m_prepared = *std::move(prepared);
  }
  std::lock_guard lock(m_route_mutex);
  m_route = AttemptRoute::Byok;
  return {};
}

// Prepares the endpoint at most once and keeps it for later calls. A restored attempt asks for the
// host, model and fingerprint it was recorded with, rather than whatever is configured now. Must
// be called without the prepared mutex, which it takes itself.
AccountResult<void> AgentModelRuntime::ensure_prepared_byok() {
  std::lock_guard lock(m_prepared_mutex);
  if (m_prepared) return {};
  auto prepared = m_recorded_target
                      ? m_setup.byok->prepare_matching_for_generation(m_setup.settings_directory,
                                                                      *m_recorded_target, m_generation)
                      : m_setup.byok->prepare_for_generation(m_setup.settings_directory, m_generation);
  if (!prepared) return std::unexpected(prepared.error());
  m_prepared = *std::move(prepared);
  return {};
}

// Best effort: if the overview fails or gives no reset time in the future, no mark is set and the
// fallback goes on, but later attempts will start on the gateway.
void AgentModelRuntime::remember_confirmed_exhaustion() {
  auto overview = m_setup.gateway->overview();
  if (!overview) return;
  std::optional<core::Timestamp> reset = personal_reset_at(*overview);
  if (reset && *reset > m_setup.clock()) m_setup.byok->mark_quota_exhausted(m_setup.account_key, *reset);
}

ModelCallResult AgentModelRuntime::invoke_byok(const nlohmann::json& request,
                                               std::optional<std::chrono::nanoseconds> budget,
                                               const account::GatewayProgressCallback* progress) {
  if (auto ready = ensure_prepared_byok(); !ready) return std::unexpected(failure(ready.error()));
  // Held through the whole call, so own-key calls of one attempt run one at a time. The own-key
  // callback runs under it too and must not start another call on this object.
  std::lock_guard lock(m_prepared_mutex);
  if (!m_prepared) return std::unexpected(failure(E::ByokCredentialUnavailable));
  if (m_setup.on_own_key_call) m_setup.on_own_key_call(budget);
  byok::ByokCallResult result;
  if (progress != nullptr) {
    result = m_prepared->invoke_stream_detailed(request, budget, *progress);
  } else {
    result = m_prepared->invoke_detailed(request, budget.value_or(std::chrono::nanoseconds(0)));
  }
  if (!result) return std::unexpected(failure(byok::route_error(result.error())));
  return *std::move(result);
}

// Other gateway errors are returned to the caller as they are, without trying the own endpoint.
bool AgentModelRuntime::falls_back(const ModelCallResult& result) const {
  return !result && !m_setup.gateway->has_organization() && result.error().error == E::PersonalQuotaExceeded;
}

ModelCallResult AgentModelRuntime::fall_back(const nlohmann::json& request,
                                             std::optional<std::chrono::nanoseconds> time_left,
                                             const account::GatewayProgressCallback* progress) {
  remember_confirmed_exhaustion();
  if (auto activated = activate_byok(); !activated) return std::unexpected(failure(activated.error()));
  // Checked after the switch, so a call that ran out of time still leaves the attempt on the own
  // endpoint for the next one. With no limit given the check is skipped.
  if (time_left && time_left->count() <= 0) return std::unexpected(failure(E::DeadlineExceeded));
  return invoke_byok(request, time_left, progress);
}

ModelCallResult AgentModelRuntime::invoke_with_timeout(std::string_view model_call_id,
                                                       const nlohmann::json& request,
                                                       std::chrono::nanoseconds timeout) {
  // A stopped attempt sends nothing more.
  if (stop_token().stop_requested()) return std::unexpected(failure(E::GatewayUnavailable));
  auto chosen = initial_route();
  if (!chosen) return std::unexpected(failure(chosen.error()));
  if (*chosen == AttemptRoute::Byok) return invoke_byok(request, timeout, nullptr);
  auto started = m_setup.steady_clock();
  m_setup.gateway->set_stop(stop_token());
  ModelCallResult result = m_setup.gateway->invoke_with_timeout(model_call_id, request, timeout);
  // A stop during the gateway call also rules out the fallback, so the request is not sent a
  // second time.
  if (stop_token().stop_requested() || !falls_back(result)) return result;
  // The repeat gets only what is left: with a 60 s timeout and a refusal after 4 s, it is given 56
  // s.
  return fall_back(request, timeout - (m_setup.steady_clock() - started), nullptr);
}

ModelCallResult AgentModelRuntime::invoke_stream_with_timeout(
    std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
    const account::GatewayProgressCallback& progress) {
  // A stopped attempt sends nothing more.
  if (stop_token().stop_requested()) return std::unexpected(failure(E::GatewayUnavailable));
  auto chosen = initial_route();
  if (!chosen) return std::unexpected(failure(chosen.error()));
  if (*chosen == AttemptRoute::Byok) return invoke_byok(request, timeout, &progress);
  auto started = m_setup.steady_clock();
  bool text_arrived = false;
  // Wraps the caller's callback to note whether any progress came. Once some has, the request is
  // not repeated, since the caller would receive a second reply on top of the first. An empty
  // callback is allowed and simply not called.
  account::GatewayProgressCallback noting = [&](account::GatewayStreamProgress tick) {
    text_arrived = true;
    if (progress) progress(tick);
  };
  m_setup.gateway->set_stop(stop_token());
  ModelCallResult result =
      m_setup.gateway->invoke_stream_with_timeout(model_call_id, request, timeout, noting);
  if (text_arrived || stop_token().stop_requested() || !falls_back(result)) return result;
  return fall_back(request, timeout - (m_setup.steady_clock() - started), &progress);
}

ModelCallResult AgentModelRuntime::invoke_stream(std::string_view model_call_id,
                                                 const nlohmann::json& request,
                                                 const account::GatewayProgressCallback& progress) {
  // A stopped attempt sends nothing more.
  if (stop_token().stop_requested()) return std::unexpected(failure(E::GatewayUnavailable));
  auto chosen = initial_route();
  if (!chosen) return std::unexpected(failure(chosen.error()));
  if (*chosen == AttemptRoute::Byok) return invoke_byok(request, std::nullopt, &progress);
  bool text_arrived = false;
  account::GatewayProgressCallback noting = [&](account::GatewayStreamProgress tick) {
    text_arrived = true;
    if (progress) progress(tick);
  };
  m_setup.gateway->set_stop(stop_token());
  ModelCallResult result = m_setup.gateway->invoke_stream(model_call_id, request, noting);
  if (text_arrived || stop_token().stop_requested() || !falls_back(result)) return result;
  // No time was limited, so none is subtracted and the own-key call gets no budget either.
  return fall_back(request, std::nullopt, &progress);
}

// Passes on the gateway's overview and uses it to correct a standing quota mark. Without a mark,
// or when the overview fails, nothing is changed. The current attempt's route is not touched; the
// mark affects only attempts that have yet to choose.
AccountResult<core::gateway::GatewayOverview> AgentModelRuntime::overview() {
  auto overview = m_setup.gateway->overview();
  if (!overview) return overview;
  core::Timestamp now = m_setup.clock();
  if (!m_setup.gateway->has_organization() && m_setup.byok->quota_is_exhausted(m_setup.account_key, now)) {
    std::optional<core::Timestamp> reset = personal_reset_at(*overview);
    bool at_limit = overview->mode == "personal" && overview->personal &&
                    overview->personal->usage.request_count >= overview->personal->usage.daily_request_limit;
    // With 50 of 50 requests used and a reset still ahead, the mark is renewed to that reset. With
    // 3 of 50 used, a reset already past or a mode other than personal, it is cleared, so a new
    // attempt starts on the gateway again.
    if (at_limit && reset && *reset > now) {
      m_setup.byok->mark_quota_exhausted(m_setup.account_key, *reset);
    } else {
      m_setup.byok->clear_quota_exhaustion(m_setup.account_key);
    }
  }
  return overview;
}

}  // namespace orvo::desktop::agent_model
