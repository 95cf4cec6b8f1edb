/*
 * Runs each phone verification call while the identity transition lock is held, so the account
 * checked at the start cannot change before the service answers. The check and the lock come back
 * together from hold_expected_identity_sync_context, and each caller keeps them in a local until
 * its client call returns.
 */
#include "core/result.h"
#include "desktop/account_runtime/account_runtime.h"

namespace orvo::desktop::account_runtime {

using E = account::AccountClientError;

account::AccountResult<ExpectedIdentitySyncContext> AccountRuntime::hold_expected_identity_sync_context(
    std::string_view expected_user_id) const {
  auto identity = TRY(lock_identity_transition());
  std::string user_id;
  {
    // The session lock covers only this block; the copied user id leaves it, while the identity
    // lock stays held. Nobody signed in gives LoginRequired, another user gives SessionChanged.
    auto session = TRY(lock_session());
    const std::string* signed_in = session->user_id();
    if (signed_in == nullptr) return std::unexpected(E::LoginRequired);
    if (*signed_in != expected_user_id) return std::unexpected(E::SessionChanged);
    user_id = TRY(checked_active_user(*session));
  }
  auto context = sync_context_for_identity(user_id);
  if (!context) return std::unexpected(context.error());
  return ExpectedIdentitySyncContext{std::move(identity), std::move(*context)};
}

account::AccountResult<account::LirraPhoneVerificationChallenge>
AccountRuntime::request_lirra_phone_verification(std::string_view expected_user_id) const {
  auto held = hold_expected_identity_sync_context(expected_user_id);
  if (!held) return std::unexpected(held.error());
  return held->context.client.request_lirra_phone_verification();
}

account::AccountResult<account::LirraPhoneVerificationGrant> AccountRuntime::verify_lirra_phone_verification(
    std::string_view expected_user_id, std::string_view code) const {
  auto held = hold_expected_identity_sync_context(expected_user_id);
  if (!held) return std::unexpected(held.error());
  return held->context.client.verify_lirra_phone_verification(code);
}

}  // namespace orvo::desktop::account_runtime
