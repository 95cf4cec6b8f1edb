/*
 * Keeps the capture session and account changes out of each other's way, and holds the last update
 * meant for the main window. One transition slot is shared by login flows and profile transitions,
 * and neither can start while the slot is taken or a draft is open. In return a session cannot
 * open during a profile transition or while a login is being verified. Each check and the change
 * that follows it run inside one with_session call, so two callers cannot both pass.
 */
#include "desktop/quick_capture/quick_capture_state.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/quick_capture/quick_capture_texts.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::quick_capture {
namespace {

CommandError transition_active() {
  return CommandError::make(texts::kTransitionActiveCode, texts::kTransitionActiveMessage);
}
CommandError draft_pending() {
  return CommandError::make(texts::kDraftPendingCode, texts::kDraftPendingMessage);
}
CommandError login_flow_expired() {
  return CommandError::make(texts::kLoginFlowExpiredCode, texts::kLoginFlowExpiredMessage);
}

// The id is compared as well as the kind, so a call left over from an earlier login flow cannot
// finish or alter the current one.
bool holds_flow(const QuickCaptureRuntimeState::Session& session, std::string_view flow_id) {
  return session.transition == TransitionKind::LoginFlow && session.login_flow_id == flow_id;
}

}  // namespace

std::string pending_update_json(const QuickCapturePendingUpdate& update) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("documentId").string(update.document_id);
  out.key("documentRevision").integer(update.document_revision);
  out.key("latestUndoableChangeId");
  if (update.latest_undoable_change_id)
    out.string(*update.latest_undoable_change_id);
  else
    out.null();
  out.end_object();
  return out.take();
}

// Gives for example "guest:p1" or "account:p1:ab12". With the subject hash in the key, the same
// profile id under another account does not match, and a save begun before the change is refused.
std::string capture_profile_key(const workspace_profiles::WorkspaceProfile& profile) {
  if (!profile.subject_hash) return "guest:" + profile.profile_id;
  return "account:" + profile.profile_id + ":" + *profile.subject_hash;
}

QuickCaptureAccountTransition::~QuickCaptureAccountTransition() {
  // A null state means this object holds no slot, so there is nothing to release.
  if (m_state != nullptr) m_state->release_profile_transition();
}

void QuickCaptureRuntimeState::expire_slot(Session& session) const {
  if (session.transition == TransitionKind::Idle) return;
  // The deadline itself counts as expired: a slot running until 100 is kept at 99 and freed at
  // 100. After that the old flow id no longer matches, and its later calls answer that the login
  // flow has expired.
  if (session.transition_expires_at > m_clock()) return;
  session.transition = TransitionKind::Idle;
  session.login_flow_id.clear();
  session.login_verifying = false;
}

CommandResult<void> QuickCaptureRuntimeState::begin_account_login_transition(std::string_view flow_id) {
  return with_session([&](Session& session) -> CommandResult<void> {
    // Even a second begin with the same flow id is refused while the slot is taken.
    if (session.transition != TransitionKind::Idle) return std::unexpected(transition_active());
    if (session.session_active) return std::unexpected(draft_pending());
    session.transition = TransitionKind::LoginFlow;
    session.login_flow_id = std::string(flow_id);
    session.transition_expires_at = m_clock() + kAccountTransitionLifetime;
    return {};
  });
}

CommandResult<void> QuickCaptureRuntimeState::assert_account_login_transition(std::string_view flow_id) {
  return with_session([&](Session& session) -> CommandResult<void> {
    if (!holds_flow(session, flow_id)) return std::unexpected(login_flow_expired());
    return {};
  });
}

CommandResult<void> QuickCaptureRuntimeState::finish_account_login_transition(std::string_view flow_id) {
  return with_session([&](Session& session) -> CommandResult<void> {
    if (!holds_flow(session, flow_id)) return std::unexpected(login_flow_expired());
    session.transition = TransitionKind::Idle;
    session.login_flow_id.clear();
    session.login_verifying = false;
    return {};
  });
}

CommandResult<void> QuickCaptureRuntimeState::begin_account_login_verification(std::string_view flow_id) {
  return with_session([&](Session& session) -> CommandResult<void> {
    if (!holds_flow(session, flow_id)) return std::unexpected(login_flow_expired());
    // Checked again because a login flow alone does not stop a session from opening, so a draft
    // may have been started since the flow began.
    if (session.session_active) return std::unexpected(draft_pending());
    session.login_verifying = true;
    return {};
  });
}

void QuickCaptureRuntimeState::end_account_login_verification(std::string_view flow_id) {
  with_session([&](Session& session) {
    // Says nothing when the flow has ended or expired in the meantime: both clear the flag
    // themselves.
    if (holds_flow(session, flow_id)) session.login_verifying = false;
  });
}

CommandResult<QuickCaptureAccountTransition> QuickCaptureRuntimeState::begin_account_profile_transition() {
  // On refusal this returns before the guard object exists, so its destructor cannot release a
  // slot that someone else holds.
  TRY(with_session([&](Session& session) -> CommandResult<void> {
    if (session.transition != TransitionKind::Idle) return std::unexpected(transition_active());
    if (session.session_active) return std::unexpected(draft_pending());
    session.transition = TransitionKind::ProfileTransition;
    session.transition_expires_at = m_clock() + kAccountTransitionLifetime;
    return {};
  }));
  return QuickCaptureAccountTransition(*this);
}

void QuickCaptureRuntimeState::release_profile_transition() {
  with_session([](Session& session) {
    // The slot may have expired and gone to a login flow before the guard is dropped; that flow is
    // left alone.
    if (session.transition == TransitionKind::ProfileTransition) session.transition = TransitionKind::Idle;
  });
}

CommandResult<bool> QuickCaptureRuntimeState::open_session(std::string profile_key,
                                                           std::optional<std::string> source_application) {
  return with_session([&](Session& session) -> CommandResult<bool> {
    // A login flow blocks only while it is verifying, so captures can still be made while the user
    // is signing in.
    bool switching = session.transition == TransitionKind::ProfileTransition ||
                     (session.transition == TransitionKind::LoginFlow && session.login_verifying);
    if (switching) {
      return std::unexpected(
          CommandError::make(texts::kTransitionActiveCode, texts::kTransitionActiveOpenMessage));
    }
    // An open session keeps the profile key and source it started with; the new ones are dropped,
    // and false tells the caller that it did not start the session.
    if (session.session_active) return false;
    session.session_active = true;
    session.profile_key = std::move(profile_key);
    session.source_application = std::move(source_application);
    return true;
  });
}

void QuickCaptureRuntimeState::dismiss(bool preserve_session) {
  if (preserve_session) return;
  with_session([](Session& session) { session.end(); });
}

void QuickCaptureRuntimeState::complete(std::string capture_id, std::string profile_key,
                                        std::string source_application) {
  with_session([&](Session& session) {
    // Ended first and recorded after, so that ending the session cannot disturb the new record.
    session.end();
    session.completed_capture =
        CompletedQuickCapture{std::move(capture_id), std::move(profile_key), std::move(source_application)};
  });
}

void QuickCaptureRuntimeState::publish_main_update(QuickCapturePendingUpdate update) {
  // There is a single slot: a second save before the main window acknowledges the first replaces
  // its update.
  with_pending_update(
      [&](std::optional<QuickCapturePendingUpdate>& pending) { pending = std::move(update); });
}

CommandResult<bool> prepare_capture_session(state::AppState& app, QuickCaptureRuntimeState& capture,
                                            std::optional<std::string> source_application) {
  // Held until the session is open, so the recorded key belongs to the installed profile and not
  // to one being swapped out.
  auto transition = TRY(state::read_lock(app.profile_transition(), state::kProfileTransitionLockName));
  workspace_profiles::WorkspaceProfile profile = TRY(state::active_profile(app));
  return capture.open_session(capture_profile_key(profile), std::move(source_application));
}

}  // namespace orvo::desktop::quick_capture
