/*
 * Checks how workspace profile errors become command errors: the caller sees one code and one
 * message whatever the kind, while the kind survives in the recorded diagnostic. A table pairs
 * each error with the event code it should record, and each row is converted under a recorder of
 * its own.
 */
#include "desktop/state/profile_command_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop::state {
namespace {

using workspace_profiles::WorkspaceProfileErrc;
using workspace_profiles::WorkspaceProfileError;

TEST(ProfileCommandErrorTest, EveryKindAnswersOneCodeAndRecordsItsOwnEvent) {
  struct Row {
    WorkspaceProfileError error;
    std::string event_code;
  };
  const std::vector<Row> rows = {
      {WorkspaceProfileError::io(2, "secret detail"), "profile_io_failed"},
      {WorkspaceProfileError::invalid_metadata("bad"), "profile_metadata_invalid"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::InvalidIdentifier), "profile_identifier_invalid"},
      {WorkspaceProfileError::unsafe_filesystem("link"), "profile_filesystem_unsafe"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::LegacyProfileConflict),
       "legacy_profile_conflict"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::LegacyWorkspaceChanged),
       "legacy_workspace_changed"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::AccountProfileMergeRequired),
       "account_profile_merge_required"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::AccountProfileMissing),
       "account_profile_missing"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::SourceGuestProfileMismatch),
       "source_guest_profile_mismatch"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::ProfileClaimIdConflict),
       "profile_claim_id_conflict"},
      {WorkspaceProfileError::of_kind(WorkspaceProfileErrc::ProfileClaimUnrecoverable),
       "profile_claim_unrecoverable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event_code);
    // Has to exist before the conversion so that it catches the record. A new one per row restarts
    // the ids, which is why every message ends in diag-1 and exactly one record is expected.
    testing::RecordingDiagnostics diagnostics;
    const CommandError error = profile_command_error(row.error);
    EXPECT_EQ(error.code(), "WORKSPACE_PROFILE_ERROR");
    EXPECT_EQ(error.message(), "本地工作区切换未完成，请重试。（诊断编号：diag-1）");
    EXPECT_EQ(error.message().find("secret"), std::string::npos);
    const auto records = diagnostics.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "workspace_profile");
    // The only check that tells the rows apart, since code, message and category are the same for
    // all of them.
    EXPECT_EQ(records[0].event_code, row.event_code);
  }
}

}  // namespace
}  // namespace orvo::desktop::state
