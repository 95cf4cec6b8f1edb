#pragma once
// The bodies of the five cloud library commands. Each reads the account user
// owning the active workspace once, at its start, and ties every later step
// to it: a cloud call runs inside the account runtime's
// with_active_cloud_integration_context for that user, a store step inside
// state::with_active_account_repository for that user, so a sign-in, sign-out
// or profile switch in between refuses the next step instead of touching
// another account's data. A cloud call runs in a guarded body: an exception
// escaping it answers the command's own "CLOUD_REQUEST_FAILED" text.
//
// The overview and provisioning never fail for a signed-out person or an
// unreachable cloud: they answer an availability and a message instead.
// The outbox is worked off only by process_cloud_mirror_outbox, at most 16
// items a call, each item's failure recorded on it and its mirror.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/sources/cloud_mirror_repository.h"

namespace orvo::desktop::cloud_integration {

inline constexpr std::string_view kCloudRequestInvalidCode = "CLOUD_REQUEST_INVALID";
inline constexpr std::string_view kCloudRequestInvalidMessage = "Cloud 标识无效";
inline constexpr std::string_view kCloudRequestFailedCode = "CLOUD_REQUEST_FAILED";
inline constexpr std::string_view kCloudRequestLost = "Cloud 请求已中断";
inline constexpr std::string_view kProvisionLost = "Cloud 开通请求已中断";
inline constexpr std::string_view kUploadLost = "Cloud 上传已中断";
inline constexpr std::string_view kTrashLost = "Cloud 删除请求已中断";
inline constexpr std::string_view kCloudAccountUnavailableCode = "CLOUD_ACCOUNT_UNAVAILABLE";
inline constexpr std::string_view kCloudAccountUnavailableMessage = "未登录 Cloud；镜像任务将在登录后重试";
inline constexpr std::string_view kSignedOutLibraryMessage = "未登录 Cloud；资料库仍可仅保留在本机";
inline constexpr std::string_view kSessionChangedMessage = "Cloud 登录状态已变化，请重试";
inline constexpr int kOutboxBatchLimit = 16;

// {"availability","organizations","mirrors","message"}
[[nodiscard]] CommandResult<std::string> get_cloud_library_overview(state::AppState& state);
// {"availability","created","organizations","message"}
[[nodiscard]] CommandResult<std::string> provision_cloud_integration(state::AppState& state);
// The JSON array of the organization's documents, in the service's order.
[[nodiscard]] CommandResult<std::string> list_cloud_documents(state::AppState& state,
                                                              std::string_view tenant_id);
[[nodiscard]] CommandResult<storage::SourceCloudMirror> queue_cloud_mirror_upload(
    state::AppState& state, std::string_view source_file_id, std::string_view tenant_id);
// The mirrors the call changed, in the order their items were handled.
[[nodiscard]] CommandResult<std::vector<storage::SourceCloudMirror>> process_cloud_mirror_outbox(
    state::AppState& state);

[[nodiscard]] std::string source_cloud_mirrors_json(const std::vector<storage::SourceCloudMirror>& mirrors);

// Tests: runs first in every guarded cloud call with its operation's name
// ("organizations", "provision", "documents", "upload", "trash"); an
// exception it throws stands for a call that ended without a result. Empty:
// none.
void set_cloud_call_fault_for_test(std::function<void(std::string_view operation)> fault);

}  // namespace orvo::desktop::cloud_integration
