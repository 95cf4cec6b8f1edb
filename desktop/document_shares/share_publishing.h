#pragma once
// Publishing a document as a public, read-only share: the service holds a
// Markdown snapshot made for strangers and answers with the share's URL. A
// "publish_cleanup" record is written before the request and removed in the
// transaction that stores the share. A publish whose answer does not say
// for certain what the service holds keeps its record and reads the service
// back: the version it made, should the service hold it, is the share.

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

// "publish_document_share": publishes (or republishes) the document of the
// active account workspace and answers its new share state. A refusal after
// which the service certainly holds nothing of it
// (WorkspaceSyncError::public_share_publish_definitely_not_applied) cancels
// its record. Any other failure (an answer outside that list, a 5xx, a
// conflict after a possible repeat, a cut, a time-out) may have been applied,
// or may still be: a request its client gave up on, or one the service
// answered with an error while it went on, can reach the service later. Its
// record then stays with a deadline for such a landing, and the service's
// share is read back at once: when it holds this publish's version, that is
// the share and the answer; otherwise the failure is answered and the
// rounds read on until the record is confirmed.
[[nodiscard]] CommandResult<workspace_commands::DocumentShareState> publish_document_share(
    state::AppState& state, std::string_view document_id, std::string_view expected_user_id);

// Stores what the service answered, in the transaction that removes this
// publish's pending record; on any failure (the answer's times unreadable,
// the document no longer active) the service's version is withdrawn (a
// "revoke" of it, finished by the rounds should this attempt fail) and the
// first failure answered.
[[nodiscard]] CommandResult<workspace_commands::DocumentShareState> finalize_published_document_share(
    const ShareOperationContext& context, const workspace_sync::PublicSharePublishResult& result,
    const core::model::Document& document, std::int64_t expected_generation, std::string_view operation_id);

}  // namespace orvo::desktop::document_shares
