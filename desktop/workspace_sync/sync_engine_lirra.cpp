/*
 * Forwards the five companion-link calls to the service client and returns an answer only once its
 * validator accepts it. TRY passes the first error straight to the caller, so an answer that fails
 * its check is dropped even though the service may already have acted on the request. Nothing here
 * touches the store.
 */
#include "core/result.h"
#include "desktop/workspace_sync/sync_engine.h"

namespace orvo::desktop::workspace_sync {

SyncResult<LirraLinkResult> WorkspaceSyncEngine::link_lirra(std::string_view grant) const {
  TRY(validate_lirra_grant(grant));
  LirraLinkResult result = TRY(m_api->lirra_link(grant));
  TRY(validate_lirra_link_result(result));
  return result;
}

SyncResult<LirraSyncResult> WorkspaceSyncEngine::sync_lirra() const {
  LirraSyncResult result = TRY(m_api->lirra_sync());
  TRY(validate_lirra_sync_result(result));
  return result;
}

SyncResult<LirraRevokeResult> WorkspaceSyncEngine::revoke_lirra() const {
  LirraRevokeResult result = TRY(m_api->lirra_revoke());
  TRY(validate_lirra_revoke_result(result));
  return result;
}

SyncResult<LirraStatusResult> WorkspaceSyncEngine::lirra_status() const {
  LirraStatusResult result = TRY(m_api->lirra_status());
  TRY(validate_lirra_status_result(result));
  return result;
}

SyncResult<LirraStatusResult> WorkspaceSyncEngine::set_lirra_enabled(bool enabled) const {
  LirraStatusResult result = TRY(m_api->lirra_preference(enabled));
  // The preference reply has the same type as a status reply, so it must meet the same rules.
  TRY(validate_lirra_status_result(result));
  return result;
}

}  // namespace orvo::desktop::workspace_sync
