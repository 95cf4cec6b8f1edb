/*
 * Serves the own-key settings of the signed-in account: read, validate and save, delete. Each
 * handler passes a small body to guarded, which enters the account runtime's active context, and
 * from there with_account_profile checks that the active workspace profile belongs to that user
 * before the body touches the settings. The profile-transition read lock spans the whole body,
 * while the repository and active-profile locks are dropped before it starts. Failures come back
 * as command errors with stable codes, and successes as JSON text. Only deletion acts before the
 * guard, to cancel requests already under way.
 */
#include "desktop/commands/byok/byok_commands.h"
#include "desktop/commands/state_context.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/lock_order.h"
#include "desktop/state/state_lock.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::commands::byok {
namespace {

using desktop::account::AccountClientError;
using desktop::byok::ByokCompatibilityFailure;
using desktop::byok::ByokCompatibilityStage;
using desktop::byok::ByokRejection;
using desktop::byok::ByokRuntime;
using desktop::byok::ByokSettingsInput;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;
using workspace_profiles::WorkspaceProfile;

constexpr std::string_view kRuntimeErrorCode = "BYOK_RUNTIME_ERROR";
constexpr std::string_view kReadAborted = "BYOK 设置读取任务异常终止";
constexpr std::string_view kSaveAborted = "BYOK 验证任务异常终止";
constexpr std::string_view kDeleteAborted = "BYOK 删除任务异常终止";

// The signed-in account's own profile, checked under the profile-transition
// read lock, which stays held while `body` runs (so no profile switch happens
// under it); the store and active-profile mutexes only for the check, as a
// save's live calls may take long.
template <class Body>
auto with_account_profile(AppState& state, std::string_view user_id, Body&& body)
    -> std::invoke_result_t<Body&, ByokRuntime&, const WorkspaceProfile&> {
  // Taken first and kept until this function returns, because the body works on the directory of
  // the profile checked here. The order is transition, repository, active profile.
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  // Declared outside the inner scope and filled by copy, since the active profile may not be read
  // once its mutex is released at the end of that scope.
  WorkspaceProfile profile;
  {
    auto repository = TRY(state::lock(state.repository(), state::kDocumentRepositoryLockName));
    auto active = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
    // One answer covers three cases: no open repository, no active profile, and a profile whose
    // identity does not match the user. To the caller each means that the account session is no
    // longer the one it started with.
    const auto changed = [] {
      return CommandError::make(state::kAccountSessionChangedCode, state::kAccountSessionChangedMessage);
    };
    if (!*repository || !*active) return std::unexpected(changed());
    // The identity is read from the repository itself, so the active profile, the stored claim and
    // the user id of the running session are compared with one another under both locks.
    auto identity = TRY((*repository)->guest_claims().profile_state());
    if (!state::account_identity_matches(**active, identity, user_id)) return std::unexpected(changed());
    profile = **active;
  }
  // Looked up only after the identity check, so a changed session is reported ahead of an absent
  // runtime. CoordinationUnavailable has no code of its own in byok_error and is answered as
  // BYOK_RUNTIME_ERROR.
  const auto& runtime = state.byok_runtime();
  if (!runtime) return std::unexpected(byok_error(AccountClientError::CoordinationUnavailable));
  return body(*runtime, profile);
}

// The account guard around one command's body: an account signed in whose
// workspace is active and installed. Refusals of the account runtime are its
// own errors; a body that throws ends with the command's own text.
template <class Body>
auto guarded(AppState& state, std::string_view aborted, Body&& body)
    -> std::invoke_result_t<Body&, ByokRuntime&, const WorkspaceProfile&> {
  using Result = std::invoke_result_t<Body&, ByokRuntime&, const WorkspaceProfile&>;
  // The try block surrounds the runtime lookup, the profile check and the body, so a standard
  // exception from any of them ends with the text in `aborted`.
  try {
    const auto& runtime = state.account_runtime();
    if (!runtime)
      return std::unexpected(desktop::account::account_error(AccountClientError::InvalidConfiguration));
    // Two results are nested here. The outer one fails when the account runtime refuses to run the
    // lambda; the inner one is what with_account_profile or the body returned.
    auto outcome =
        runtime->with_active_gateway_context([&](account_runtime::GatewayContext& context) -> Result {
          // The user id comes from the context the account runtime supplies, not from the call's
          // arguments, so the renderer cannot name another account.
          return with_account_profile(state, context.user_id, body);
        });
    // Only the outer refusal is translated here. An inner error is already a CommandError and
    // passes through unchanged on the next line.
    if (!outcome) return std::unexpected(desktop::account::account_error(outcome.error()));
    return *std::move(outcome);
  } catch (const std::exception&) {
    return std::unexpected(CommandError::make(kRuntimeErrorCode, aborted));
  }
}

// "input": exactly the four keys, or the four values in that order. The key
// is moved into a buffer wiped when released.
ArgumentResult<ByokSettingsInput> settings_input(const CommandArguments& arguments) {
  // Both accepted shapes are first reduced to four node pointers in the order of kKeys, and types
  // are checked once afterwards. An object's fields may come in any order, but an unknown,
  // repeated or absent one is refused. Only types are checked, so an empty string is accepted at
  // this point.
  const core::json::Node* node = TRY(arguments.value("input"));
  const auto invalid = [&](std::string_view reason) { return arguments.invalid_value("input", reason); };
  ByokSettingsInput input;
  // Returns null for a node that is not a string, which lets the three text fields be tested
  // together below.
  const auto text_of = [](const core::json::Node& value) -> const std::string* {
    return value.type == core::json::NodeType::String ? &value.text : nullptr;
  };
  const core::json::Node* values[4] = {nullptr, nullptr, nullptr, nullptr};
  // The order is part of the contract: it gives the positions of the array form and the indexes 0
  // to 3 read further down. Reordering the names alone would put values into the wrong fields.
  static constexpr std::string_view kKeys[4] = {"baseUrl", "model", "apiKey", "acknowledgeAutomaticFallback"};
  if (node->type == core::json::NodeType::Array) {
    if (node->elements.size() != 4) return std::unexpected(invalid("expected the four settings fields"));
    for (std::size_t i = 0; i < 4; ++i) values[i] = &node->elements[i];
  } else if (node->type == core::json::NodeType::Object) {
    for (const core::json::Member& member : node->members) {
      // The offset of the match is the slot: "model" is found at offset 1, so its value goes to
      // values[1]. A slot that is already filled reveals a repeated key, which is refused instead
      // of letting the last one win.
      const auto* found = std::find(std::begin(kKeys), std::end(kKeys), member.key);
      if (found == std::end(kKeys)) return std::unexpected(invalid("unknown field `" + member.key + "`"));
      const auto index = static_cast<std::size_t>(found - std::begin(kKeys));
      if (values[index] != nullptr) return std::unexpected(invalid("duplicate field `" + member.key + "`"));
      values[index] = &member.value;
    }
    // Runs after the whole object has been read, so an unknown or duplicate field is reported
    // before a missing one. With several missing, the first in kKeys order is named.
    for (std::size_t i = 0; i < 4; ++i) {
      if (values[i] == nullptr)
        return std::unexpected(invalid("missing field `" + std::string(kKeys[i]) + "`"));
    }
  } else {
    return std::unexpected(invalid("expected struct ByokSettingsInput"));
  }
  // Each slot is non-null by now: the array form filled four, and the object form has passed the
  // missing-field loop.
  const std::string* base_url = text_of(*values[0]);
  const std::string* model = text_of(*values[1]);
  const std::string* api_key = text_of(*values[2]);
  if (base_url == nullptr || model == nullptr || api_key == nullptr ||
      values[3]->type != core::json::NodeType::Boolean)
    return std::unexpected(invalid("invalid type of a settings field"));
  input.base_url = *base_url;
  input.model = *model;
  input.api_key = core::SecretText(*api_key);
  input.acknowledge_automatic_fallback = values[3]->boolean;
  return input;
}

// The body only needs the profile's directory. The view is turned into JSON inside the guard, so
// an exception while building the text is also answered with kReadAborted.
CommandOutcome get_byok_settings(const StateContext& context, const CommandArguments&) {
  auto view =
      guarded(context.state, kReadAborted,
              [](ByokRuntime& runtime, const WorkspaceProfile& profile) -> CommandResult<std::string> {
                auto read = runtime.settings_view(profile.directory);
                if (!read) return std::unexpected(byok_error(read.error()));
                return desktop::byok::byok_settings_view_json(*read);
              });
  if (!view) return std::unexpected(CommandFailure(std::move(view).error()));
  return std::move(*view);
}

CommandOutcome validate_and_save_byok_settings(const StateContext& context,
                                               const CommandArguments& arguments) {
  // Decoded before the guard, so a malformed input is refused without taking a lock or entering
  // the account runtime.
  ByokSettingsInput input = TRY(settings_input(arguments));
  auto view =
      guarded(context.state, kSaveAborted,
              [&](ByokRuntime& runtime, const WorkspaceProfile& profile) -> CommandResult<std::string> {
                // The input is moved out of the captured local, which leaves this body good for a
                // single run. A retry around it would submit an emptied key.
                auto saved = runtime.validate_and_store(profile.directory, std::move(input));
                if (!saved) return std::unexpected(byok_save_error(saved.error()));
                return desktop::byok::byok_settings_view_json(*saved);
              });
  if (!view) return std::unexpected(CommandFailure(std::move(view).error()));
  return std::move(*view);
}

// A missing runtime is merely skipped in the cancelling step; with_account_profile answers for it
// later if the account checks pass. The cancelling stays outside the guard because a running save
// holds its locks through its live calls.
CommandOutcome delete_byok_settings(const StateContext& context, const CommandArguments&) {
  // Before waiting for anything: a save that is validating stops at once
  // and lets go of the settings lock.
  if (const auto& runtime = context.state.byok_runtime()) runtime->cancel_active_requests();
  auto deleted =
      guarded(context.state, kDeleteAborted,
              [](ByokRuntime& runtime, const WorkspaceProfile& profile) -> CommandResult<std::string> {
                // Removal comes first and returns on failure, so the quota mark is cleared only
                // once the settings are gone. The settings are found by directory, the mark by
                // profile id.
                if (auto removed = runtime.delete_settings(profile.directory); !removed)
                  return std::unexpected(byok_error(removed.error()));
                runtime.clear_quota_exhaustion(profile.profile_id);
                // The answer is JSON text, so this is the literal null and not a quoted string.
                return std::string("null");
              });
  if (!deleted) return std::unexpected(CommandFailure(std::move(deleted).error()));
  return std::move(*deleted);
}

}  // namespace

// Only the code falls back to BYOK_RUNTIME_ERROR for a value not listed; the message is still the
// one belonging to the error.
CommandError byok_error(AccountClientError error) {
  std::string_view code = kRuntimeErrorCode;
  switch (error) {
    case AccountClientError::InvalidConfiguration: code = "BYOK_INVALID_CONFIGURATION"; break;
    case AccountClientError::ByokNotConfigured: code = "BYOK_NOT_CONFIGURED"; break;
    case AccountClientError::ByokCredentialUnavailable: code = "BYOK_CREDENTIAL_UNAVAILABLE"; break;
    case AccountClientError::ByokRequestRejected: code = "BYOK_REQUEST_REJECTED"; break;
    case AccountClientError::ByokRateLimited: code = "BYOK_RATE_LIMITED"; break;
    case AccountClientError::ByokUnavailable: code = "BYOK_UNAVAILABLE"; break;
    case AccountClientError::ByokRequestCancelled: code = "BYOK_REQUEST_CANCELLED"; break;
    case AccountClientError::ByokModelIncompatible: code = "BYOK_MODEL_INCOMPATIBLE"; break;
    case AccountClientError::ByokContextTooLarge: code = "BYOK_CONTEXT_TOO_LARGE"; break;
    default: break;
  }
  return CommandError::make(code, desktop::account::message(error));
}

// Picks the most specific answer available: a plain error first, then the service's explicit
// rejection, then an incompatible output, and finally the general mapping. The same error can
// therefore get different codes: ByokModelIncompatible held directly gives
// BYOK_MODEL_INCOMPATIBLE, but inside a compatibility failure at the StreamingJson stage, with no
// rejection, it gives BYOK_VALIDATION_JSON_INCOMPATIBLE.
CommandError byok_save_error(const desktop::byok::ByokSaveError& error) {
  if (const auto* plain = std::get_if<AccountClientError>(&error)) return byok_error(*plain);
  const ByokCompatibilityFailure& failure = std::get<ByokCompatibilityFailure>(error);
  // A stage other than StreamingJson is worded as the tool call check, so a new stage would need
  // its own branches below.
  const bool json_stage = failure.stage == ByokCompatibilityStage::StreamingJson;
  if (failure.error.rejection) {
    switch (*failure.error.rejection) {
      case ByokRejection::Auth:
        return CommandError::make(
            "BYOK_VALIDATION_AUTH_REJECTED",
            "API Key 未通过服务鉴权。请确认 Key 属于该服务、仍有效，并有权使用所填模型。");
      case ByokRejection::Billing:
        return CommandError::make("BYOK_VALIDATION_BILLING_REJECTED",
                                  "服务商拒绝了计费请求。请检查供应商账户余额、预付额度或账单状态。");
      case ByokRejection::Endpoint:
        return CommandError::make(
            "BYOK_VALIDATION_ENDPOINT_REJECTED",
            "服务未找到该模型或验证地址。请确认模型名，并填写 API Base URL；也可直接粘贴完整 "
            "/chat/completions 地址。");
      case ByokRejection::Parameters:
        // The one rejection whose answer depends on the stage, since the user has to look for a
        // different model capability in each case.
        if (json_stage)
          return CommandError::make(
              "BYOK_VALIDATION_JSON_REJECTED",
              "服务拒绝了流式 JSON 验证参数。请确认该模型支持 OpenAI-compatible stream 和 "
              "response_format=json_object。");
        return CommandError::make(
            "BYOK_VALIDATION_TOOL_REJECTED",
            "服务拒绝了 required tool call 验证参数。请选择默认非思考模式，并原生支持 "
            "OpenAI-compatible tools 与 tool_choice=required 的模型；客户端不会注入供应商专有"
            "思考参数。");
      case ByokRejection::Request:
        return CommandError::make("BYOK_VALIDATION_REQUEST_REJECTED",
                                  "服务拒绝了验证请求。请检查供应商服务状态、账户权限、模型和端点。");
    }
  }
  // Reached when the service gave no rejection kind. OutputTruncated is caught here because
  // byok_error has no code for it and would answer BYOK_RUNTIME_ERROR.
  const AccountClientError failed = failure.error.failure;
  if (failed == AccountClientError::OutputTruncated || failed == AccountClientError::ByokModelIncompatible) {
    if (json_stage)
      return CommandError::make(
          "BYOK_VALIDATION_JSON_INCOMPATIBLE",
          "服务已响应，但流式 JSON 输出不符合兼容协议。请改用支持标准 SSE 与 JSON Output 的模型。");
    return CommandError::make(
        "BYOK_VALIDATION_TOOL_INCOMPATIBLE",
        "服务已响应，但 required tool call 输出不符合兼容协议。请选择默认非思考且支持标准函数工具调用的"
        "模型。");
  }
  // Failures that say nothing about compatibility keep their usual code; ByokRateLimited, for
  // example, becomes BYOK_RATE_LIMITED.
  return byok_error(failed);
}

std::vector<ipc::CommandDefinition> byok_commands() {
  // The three share one limit, sized for the save: a 16 KiB key escaped sixfold takes 96 KiB,
  // leaving 32 KiB of the 128 KiB for the other fields.
  return {
      {"get_byok_settings", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, get_byok_settings), kByokBodyLimit},
      {"validate_and_save_byok_settings", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, validate_and_save_byok_settings), kByokBodyLimit},
      {"delete_byok_settings", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, delete_byok_settings), kByokBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::byok
