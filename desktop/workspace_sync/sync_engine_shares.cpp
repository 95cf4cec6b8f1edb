// The engine's public-share operations: every id checked before a request,
// every reply checked against what was asked for.
#include <algorithm>
#include <limits>
#include <utility>

#include "core/id/new_id.h"
#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/workspace_sync/sync_engine.h"

namespace orvo::desktop::workspace_sync {
namespace {

// Serves checks made before a request and checks on its reply alike, so the error alone does not
// tell a caller whether anything was sent.
std::unexpected<WorkspaceSyncError> share_protocol_violation() {
  return std::unexpected(WorkspaceSyncError::protocol());
}

// The parsed time is thrown away: only the form counts, and the two times of a share are not
// compared with each other.
bool is_rfc3339(std::string_view text) { return core::Timestamp::parse_rfc3339(text).has_value(); }

// An absolute http(s) URL with a host, no query and no fragment.
bool is_share_url(std::string_view text) {
  std::optional<core::url::Url> url = core::url::parse(text);
  return url && (url->scheme == "https" || url->scheme == "http") && !url->host.empty() && !url->query &&
         !url->fragment;
}

}  // namespace

SyncResult<void> WorkspaceSyncEngine::validate_public_share_metadata(const PublicShareMetadata& share,
                                                                     std::string_view document_id) {
  // Comparing the document id catches a well-formed reply about another document. A generation
  // starts at 1, while a published revision may be 0.
  if (!is_sync_identifier(share.share_id) || !is_sync_identifier(share.document_id) ||
      !is_sync_identifier(share.operation_id) || share.document_id != document_id ||
      (share.status != "active" && share.status != "revoked") || share.generation <= 0 ||
      share.published_revision < 0 || !is_rfc3339(share.published_at) || !is_rfc3339(share.updated_at))
    return share_protocol_violation();
  return {};
}

SyncResult<std::optional<PublicShareMetadata>> WorkspaceSyncEngine::get_public_share(
    std::string_view document_id) const {
  if (!is_sync_identifier(document_id)) return share_protocol_violation();
  std::optional<PublicShareMetadata> share = TRY(m_api->get_public_share(document_id));
  // No share is a valid answer and is returned as an empty optional, unchecked.
  if (share) TRY(validate_public_share_metadata(*share, document_id));
  return share;
}

SyncResult<PreparedPublicSharePublish> WorkspaceSyncEngine::prepare_public_share_publish(
    std::string_view document_id) const {
  std::optional<PublicShareMetadata> share = TRY(get_public_share(document_id));
  PreparedPublicSharePublish prepared;
  if (share) {
    // Refused before the addition below, which would overflow a signed integer.
    if (share->generation == std::numeric_limits<std::int64_t>::max()) return share_protocol_violation();
    prepared.generation = share->generation + 1;
    // An active share at generation 4 gives generation 5 and expected 4; a revoked one at 4 gives
    // 5 with nothing expected; no share leaves the default generation 1.
    if (share->status == "active") prepared.expected_generation = share->generation;
  }
  prepared.operation_id = core::new_id();
  // Moved last, because the steps above still read the share.
  prepared.current = std::move(share);
  return prepared;
}

SyncResult<PublicSharePublishResult> WorkspaceSyncEngine::publish_public_share(
    std::string_view workspace_id, std::string_view document_id, std::int64_t published_revision,
    std::string_view markdown, std::optional<std::string> capability_token,
    const PreparedPublicSharePublish& prepared) const {
  if (!is_sync_identifier(workspace_id) || !is_sync_identifier(document_id) || published_revision < 0 ||
      markdown.empty() || prepared.generation < 1)
    return share_protocol_violation();
  if (prepared.expected_generation) {
    const std::int64_t expected = *prepared.expected_generation;
    // The maximum is tested first so that expected + 1 cannot overflow. Expected 4 is accepted
    // only with generation 5; without an expected generation, any value from 1 up passes.
    if (expected == std::numeric_limits<std::int64_t>::max() || expected + 1 != prepared.generation)
      return share_protocol_violation();
  }
  if (!is_sync_identifier(prepared.operation_id)) return share_protocol_violation();
  // The token proves the right to replace an active version; a first
  // version or one after a revoke goes without it.
  if (!prepared.expected_generation) capability_token.reset();
  // The new generation is not part of the request; it is kept back to be compared with the reply.
  PublicSharePublishRequest request{std::string(workspace_id),   published_revision,
                                    std::string(markdown),       prepared.operation_id,
                                    std::move(capability_token), prepared.expected_generation};
  PublicSharePublishResult result = TRY(m_api->publish_public_share(document_id, request));
  TRY(validate_public_share_metadata(result.share, document_id));
  // The metadata check also accepts revoked shares and any positive generation, so this ties the
  // reply to this very publish. A failure here comes after the request was sent, so the service
  // may hold the new version all the same.
  if (result.share.status != "active" || result.share.published_revision != published_revision ||
      result.share.generation != prepared.generation || result.share.operation_id != prepared.operation_id ||
      !is_share_url(result.url))
    return share_protocol_violation();
  return result;
}

std::optional<std::string> share_capability_token(std::string_view share_url) {
  std::optional<core::url::Url> url = core::url::parse(share_url);
  if (!url) return std::nullopt;
  std::string_view path = url->path;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the segment. A
  // trailing slash gives an empty segment, which the length test refuses.
  std::string_view segment = path.substr(path.rfind('/') + 1);
  bool token = segment.size() == 43 && std::all_of(segment.begin(), segment.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
               });
  if (!token) return std::nullopt;
  // Copied out, since the segment is only a view.
  return std::string(segment);
}

}  // namespace orvo::desktop::workspace_sync
