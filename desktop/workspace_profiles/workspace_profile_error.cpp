#include "desktop/workspace_profiles/workspace_profile_error.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvo::desktop::workspace_profiles {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view event_code;
};

constexpr std::array<KindInfo, kWorkspaceProfileErrcCount> kKinds{{
    {"Io", "profile_io_failed"},
    {"Storage", "profile_storage_invalid"},
    {"Sqlite", "profile_sqlite_rebase_failed"},
    {"InvalidMetadata", "profile_metadata_invalid"},
    {"InvalidIdentifier", "profile_identifier_invalid"},
    {"UnsafeFilesystem", "profile_filesystem_unsafe"},
    {"LegacyProfileConflict", "legacy_profile_conflict"},
    {"LegacyWorkspaceChanged", "legacy_workspace_changed"},
    {"AccountProfileMergeRequired", "account_profile_merge_required"},
    {"AccountProfileMissing", "account_profile_missing"},
    {"SourceGuestProfileMismatch", "source_guest_profile_mismatch"},
    {"ProfileClaimIdConflict", "profile_claim_id_conflict"},
    {"ProfileClaimUnrecoverable", "profile_claim_unrecoverable"},
}};

}  // namespace

WorkspaceProfileError::WorkspaceProfileError(storage::StorageError lower)
    : m_kind(WorkspaceProfileErrc::Storage), m_storage(std::move(lower)) {}

WorkspaceProfileError WorkspaceProfileError::io(int error_number, std::string context) {
  WorkspaceProfileError error(WorkspaceProfileErrc::Io);
  error.m_error_number = error_number;
  error.m_detail = std::move(context);
  return error;
}

WorkspaceProfileError WorkspaceProfileError::sqlite(storage::SqliteFailure failure) {
  WorkspaceProfileError error(WorkspaceProfileErrc::Sqlite);
  error.m_sqlite = std::move(failure);
  return error;
}

WorkspaceProfileError WorkspaceProfileError::invalid_metadata(std::string_view detail) {
  WorkspaceProfileError error(WorkspaceProfileErrc::InvalidMetadata);
  error.m_detail = std::string(detail);
  return error;
}

WorkspaceProfileError WorkspaceProfileError::unsafe_filesystem(std::string_view detail) {
  WorkspaceProfileError error(WorkspaceProfileErrc::UnsafeFilesystem);
  error.m_detail = std::string(detail);
  return error;
}

WorkspaceProfileError WorkspaceProfileError::of_kind(WorkspaceProfileErrc kind) {
  return WorkspaceProfileError(kind);
}

bool WorkspaceProfileError::is_not_found() const {
  return m_kind == WorkspaceProfileErrc::Io && m_error_number == ENOENT;
}

bool WorkspaceProfileError::is_already_exists() const {
  return m_kind == WorkspaceProfileErrc::Io && m_error_number == EEXIST;
}

std::string_view WorkspaceProfileError::event_code() const { return workspace_profile_event_code(m_kind); }

std::string WorkspaceProfileError::message() const {
  std::string text(workspace_profile_errc_name(m_kind));
  if (m_kind == WorkspaceProfileErrc::Io) {
    text += ": " + m_detail + ": " + std::strerror(m_error_number);
  } else if (m_storage) {
    text += ": " + m_storage->message();
  } else if (m_sqlite) {
    text += ": " + m_sqlite->message;
  } else if (!m_detail.empty()) {
    text += ": " + m_detail;
  }
  return text;
}

std::string_view workspace_profile_errc_name(WorkspaceProfileErrc kind) {
  return kKinds[std::to_underlying(kind)].name;
}

std::string_view workspace_profile_event_code(WorkspaceProfileErrc kind) {
  return kKinds[std::to_underlying(kind)].event_code;
}

}  // namespace orvo::desktop::workspace_profiles
