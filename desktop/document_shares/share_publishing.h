#pragma once
// Publishing a document as a public, read-only share: the service holds a
// Markdown snapshot made for strangers and answers with the share's URL. A
// "publish_cleanup" record is written before the request and removed in the
// transaction that stores the share, so a publish whose answer was lost is
// withdrawn later rather than left public unrecorded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/document.h"
#include "desktop/command_error.h"
#include "desktop/document_shares/share_operations.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_commands/document_share.h"
#include "desktop/workspace_sync/service_records.h"

namespace orvo::desktop::document_shares {

inline constexpr std::string_view kShareUpdateNotAllowedCode = "SHARE_UPDATE_NOT_ALLOWED";
inline constexpr std::string_view kOnlyActiveDocumentsMessage = "只有正常文稿可以创建或更新共享快照。";
inline constexpr std::string_view kStatusChangedMessage = "文稿状态已发生变化，共享快照未保留。";
inline constexpr std::string_view kPublishConflictMessage = "文稿或共享状态已发生变化，共享快照未保留。";

// What a failed publish says of the service. A refusal after which the
// service certainly holds nothing of it (WorkspaceSyncError's list) cancels
// its record. Any other answer of the service settles it then or never, but
// does not say which, and a request left unanswered (a cut, a time-out, a
// gateway's answer) may still reach the service: in both cases the service's
// share is read back at once (the clean-up), and only while the upload may
// still land is its record kept without a version seen.
enum class PublishFailure : std::uint8_t { NotApplied, AnsweredUnknown, Unanswered };
[[nodiscard]] PublishFailure publish_failure_outcome(const workspace_sync::WorkspaceSyncError& error);

// "publish_document_share": publishes (or republishes) the document of the
// active account workspace and answers its new share state.
[[nodiscard]] CommandResult<workspace_commands::DocumentShareState> publish_document_share(
    state::AppState& state, std::string_view document_id, std::string_view expected_user_id);

// Stores what the service answered, in the transaction that removes this
// publish's pending record; on any failure withdraws the service's version
// through the clean-up and answers the first failure.
[[nodiscard]] CommandResult<workspace_commands::DocumentShareState> finalize_published_document_share(
    const ShareOperationContext& context, const workspace_sync::PublicSharePublishResult& result,
    const core::model::Document& document, std::int64_t expected_generation, std::string_view operation_id);

}  // namespace orvo::desktop::document_shares
