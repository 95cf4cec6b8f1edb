#pragma once
// The three wrappers every account-bound command body runs in (included by
// account_runtime.h). Each answers before the body runs whether an account is
// signed in and the open workspace was activated for this very session of it,
// and keeps the identity lock while the body runs so that no sign-in,
// sign-out, activation or organization change replaces the identity
// underneath it. They never touch the network and change no runtime state.

#include "desktop/account_runtime/account_runtime.h"

namespace orvo::desktop::account_runtime {

template <class F>
auto AccountRuntime::with_active_gateway_context(F&& f) const
    -> account::AccountResult<std::invoke_result_t<F, GatewayContext&>> {
  auto identity = read_identity_transition();
  if (!identity) return std::unexpected(identity.error());
  std::optional<GatewayContext> context;
  {
    auto session = lock_session();
    if (!session) return std::unexpected(session.error());
    auto user_id = checked_active_user(**session);
    if (!user_id) return std::unexpected(user_id.error());
    auto client_copy = client();
    if (!client_copy) return std::unexpected(client_copy.error());
    context.emplace(GatewayContext{std::move(*client_copy), std::move(*user_id),
                                   (*session)->active_organization_id, device_id()});
  }
  return std::forward<F>(f)(*context);
}

template <class F>
auto AccountRuntime::with_active_workspace_user_id(F&& f) const
    -> account::AccountResult<std::invoke_result_t<F, const std::string&>> {
  auto identity = read_identity_transition();
  if (!identity) return std::unexpected(identity.error());
  std::string user_id;
  {
    auto session = lock_session();
    if (!session) return std::unexpected(session.error());
    auto checked = checked_active_user(**session);
    if (!checked) return std::unexpected(checked.error());
    user_id = std::move(*checked);
  }
  return std::forward<F>(f)(static_cast<const std::string&>(user_id));
}

template <class F>
auto AccountRuntime::with_active_cloud_integration_context(std::string_view expected_user_id, F&& f) const
    -> account::AccountResult<std::invoke_result_t<F, CloudIntegrationContext&>> {
  auto identity = lock_identity_transition();
  if (!identity) return std::unexpected(identity.error());
  std::optional<CloudIntegrationContext> context;
  {
    auto session = lock_session();
    if (!session) return std::unexpected(session.error());
    const std::string* signed_in = (*session)->user_id();
    if (signed_in == nullptr) return std::unexpected(account::AccountClientError::LoginRequired);
    if (*signed_in != expected_user_id) return std::unexpected(account::AccountClientError::SessionChanged);
    auto user_id = checked_active_user(**session);
    if (!user_id) return std::unexpected(user_id.error());
    auto client_copy = client();
    if (!client_copy) return std::unexpected(client_copy.error());
    context.emplace(CloudIntegrationContext{std::move(*client_copy), std::move(*user_id)});
  }
  return std::forward<F>(f)(*context);
}

}  // namespace orvo::desktop::account_runtime
