// Every kind of sync failure as a command error and as a background record.
#include "desktop/workspace_sync/sync_command_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/storage_error.h"
#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop::workspace_sync {
namespace {

using WK = WorkspaceSyncErrorKind;

// Each row goes through both paths under one recorder, sync_command_error first and
// record_sync_failure second, so the two records must arrive in that order. The event columns
// differ in two rows. LIRRA_SYNC_DISABLED has its own event on the command path but counts as a
// plain rejection in the background, and a failed decryption is reported to the command as a
// failed integrity check while the background record keeps it apart.
TEST(SyncCommandError, EveryKindGivesItsCodeMessageAndBothEventCodes) {
  struct Row {
    WorkspaceSyncError error;
    std::string code;
    // Holds the message without its diagnostic suffix, which is added from the error itself when
    // the two are compared.
    std::string message;
    std::string command_event;
    std::string record_event;
  };
  const std::string integrity = "云端文稿完整性校验失败，未应用可疑数据。";
  const std::string rejected = "云端同步请求被拒绝，请稍后重试或联系管理员。";
  // Codes from the service must match as a whole. LIRRA_SYNC_DISABLED keeps its code and gets its
  // own message, while LIRRA_SYNC_DISABLED_NOW, with the same status 403, falls back to
  // SYNC_REQUEST_REJECTED and the general text. The pair of rows with status 426 checks the same
  // for the upgrade code.
  const std::vector<Row> rows = {
      {WorkspaceSyncError::of(WK::InvalidConfiguration), "SYNC_NOT_CONFIGURED",
       "个人云同步配置无效，请联系管理员。", "sync_configuration_invalid", "sync_configuration_invalid"},
      {WorkspaceSyncError::remote_rejected(403, "LIRRA_SYNC_DISABLED"), "LIRRA_SYNC_DISABLED",
       "Orvo·Lirra同步已暂停。", "lirra_sync_disabled", "sync_remote_rejected"},
      {WorkspaceSyncError::remote_rejected(403, "LIRRA_SYNC_DISABLED_NOW"), "SYNC_REQUEST_REJECTED", rejected,
       "sync_remote_rejected", "sync_remote_rejected"},
      {WorkspaceSyncError::remote_rejected(426, "PUBLIC_SHARE_UPGRADE_REQUIRED"),
       "PUBLIC_SHARE_UPGRADE_REQUIRED", "公开共享需要更新版本的 Orvo Plen，请升级后重试。",
       "public_share_upgrade_required", "public_share_upgrade_required"},
      {WorkspaceSyncError::remote_rejected(426, "PUBLIC_SHARE_UPGRADE_REQUIRED_2"), "SYNC_REQUEST_REJECTED",
       rejected, "sync_remote_rejected", "sync_remote_rejected"},
      {WorkspaceSyncError::remote_rejected(400, "INVALID_REQUEST"), "SYNC_REQUEST_REJECTED", rejected,
       "sync_remote_rejected", "sync_remote_rejected"},
      {WorkspaceSyncError::protocol(), "SYNC_PROTOCOL_ERROR", "云端同步返回了无法识别的数据。",
       "sync_protocol_invalid", "sync_protocol_invalid"},
      {WorkspaceSyncError::upgrade_required(4), "SYNC_UPGRADE_REQUIRED",
       "云端数据由更新版本创建。请升级 Orvo Plen；本地内容已保留。", "sync_upgrade_required",
       "sync_upgrade_required"},
      {WorkspaceSyncError::of(WK::IntegrityCheckFailed), "SYNC_INTEGRITY_ERROR", integrity,
       "sync_integrity_failed", "sync_integrity_failed"},
      {WorkspaceSyncError::of(WK::DecryptionFailed), "SYNC_INTEGRITY_ERROR", integrity,
       "sync_integrity_failed", "sync_decryption_failed"},
      {WorkspaceSyncError::of(WK::EncryptionFailed), "SYNC_ENCRYPTION_ERROR",
       "本地文稿加密未完成，未上传任何明文。", "sync_encryption_failed", "sync_encryption_failed"},
      {[] {
         auto e = WorkspaceSyncError::of(WK::Conflict);
         // Puts a recognisable change id into the error, so that the search at the end of the loop
         // can show that the id stays out of the message.
         e.code = "change-secret-id";
         return e;
       }(),
       "SYNC_CONFLICT", "检测到无法自动合并的云端修改。", "sync_conflict", "sync_conflict"},
      {WorkspaceSyncError::of(WK::ProfileChanged), "ACCOUNT_SESSION_CHANGED",
       "账号工作区已发生变化，请重试。", "sync_profile_changed", "sync_profile_changed"},
      {WorkspaceSyncError::of(WK::LocalStateUnavailable), "LOCAL_STATE_UNAVAILABLE",
       "本地同步运行状态暂时不可用。", "sync_local_state_unavailable", "sync_local_state_unavailable"},
      {WorkspaceSyncError::from_storage(storage::StorageError::serialization("bad row text")),
       "SYNC_LOCAL_STORAGE_ERROR", "本地同步状态暂时不可用。", "sync_storage_failed", "sync_storage_failed"},
  };
  for (const Row& row : rows) {
    // A new recorder for each row keeps the count at two and the indexes 0 and 1 valid for that
    // row alone.
    testing::RecordingDiagnostics diagnostics;
    CommandError error = sync_command_error(row.error);
    EXPECT_EQ(error.code(), row.code) << row.code;
    // Stops the test here if the id is absent, because the next check dereferences the optional.
    ASSERT_TRUE(error.diagnostic_id().has_value()) << row.code;
    EXPECT_EQ(error.message(), row.message + "（诊断编号：" + *error.diagnostic_id() + "）");
    record_sync_failure(row.error);
    auto records = diagnostics.records();
    ASSERT_EQ(records.size(), 2u) << row.code;
    EXPECT_EQ(records[0].category, "workspace_sync");
    EXPECT_EQ(records[0].event_code, row.command_event) << row.code;
    EXPECT_EQ(records[0].source, "native_command");
    EXPECT_EQ(records[0].user_facing_code, row.code);
    EXPECT_EQ(records[1].category, "workspace_sync");
    EXPECT_EQ(records[1].event_code, row.record_event) << row.code;
    EXPECT_EQ(records[1].source, "native_background");
    // A background failure answers no command, so its record carries no code shown to a user.
    EXPECT_EQ(records[1].user_facing_code, std::nullopt);
    // Neither the service's code nor a change id nor a store text is shown.
    EXPECT_EQ(error.message().find("change-secret-id"), std::string::npos);
    // Matters for the storage row, whose error was built around this text.
    EXPECT_EQ(error.message().find("bad row text"), std::string::npos);
  }
}

// For an account failure the command path hands back what account_error gives and adds no sync
// record. The background path has no such answer to pass on, so it writes one record under a sync
// event code.
TEST(SyncCommandError, TheAccountKindAnswersTheAccountErrorWithoutARecordOfItsOwn) {
  testing::RecordingDiagnostics diagnostics;
  auto error = WorkspaceSyncError::from_account(account::AccountClientError::AccountUnavailable);
  CommandError command = sync_command_error(error);
  EXPECT_EQ(command, account::account_error(account::AccountClientError::AccountUnavailable));
  // Checked before record_sync_failure runs, so the single record found afterwards can come from
  // the background path alone.
  EXPECT_TRUE(diagnostics.records().empty());
  record_sync_failure(error);
  ASSERT_EQ(diagnostics.records().size(), 1u);
  EXPECT_EQ(diagnostics.records()[0].event_code, "sync_account_unavailable");
}

// The predicate may say true just for outcomes that rule out an applied publish. An answer that
// leaves this open, such as a 500, an unreadable reply or an unavailable account, must give false,
// since the publish may have taken effect.
TEST(SyncCommandError, PublishDefinitelyNotAppliedOnlyForTheListedOutcomes) {
  const std::vector<std::string> codes = {
      "INVALID_REQUEST",         "SHARE_TOO_LARGE",           "REQUEST_TOO_LARGE",
      "INVALID_SHARE_TOKEN",     "WORKSPACE_NOT_FOUND",       "SHARE_TOKEN_MISMATCH",
      "ACCOUNT_TOKEN_INVALID",   "PUBLIC_SHARE_DISABLED",     "DOCUMENT_NOT_SHAREABLE",
      "INVALID_SHARE_MARKDOWN",  "UNSUPPORTED_MEDIA_TYPE",    "CLIENT_UPGRADE_REQUIRED",
      "SHARE_SNAPSHOT_CONFLICT", "SHARE_OPERATION_CANCELLED", "PUBLIC_SHARE_UPGRADE_REQUIRED"};
  for (const std::string& code : codes) {
    // Every listed code is sent with status 409, so the code and not the status decides the
    // result.
    EXPECT_TRUE(WorkspaceSyncError::public_share_publish_definitely_not_applied(
        WorkspaceSyncError::remote_rejected(409, code)))
        << code;
    // A longer code with a listed one as its prefix must not match: INVALID_REQUEST gives true,
    // INVALID_REQUEST_X gives false.
    EXPECT_FALSE(WorkspaceSyncError::public_share_publish_definitely_not_applied(
        WorkspaceSyncError::remote_rejected(409, code + "_X")))
        << code;
  }
  // The answers a repeated delivery of an applied publish gets.
  for (const char* code : {"SHARE_REVISION_CONFLICT", "SHARE_OPERATION_ID_REUSED"})
    EXPECT_FALSE(WorkspaceSyncError::public_share_publish_definitely_not_applied(
        WorkspaceSyncError::remote_rejected(409, code)))
        << code;
  using D = WorkspaceSyncError;
  // These two kinds carry no rejection code from the service, so the predicate has to recognise
  // them by kind.
  EXPECT_TRUE(D::public_share_publish_definitely_not_applied(D::of(WK::InvalidConfiguration)));
  EXPECT_TRUE(D::public_share_publish_definitely_not_applied(D::upgrade_required(4)));
  EXPECT_FALSE(D::public_share_publish_definitely_not_applied(D::remote_rejected(500, "REMOTE_REJECTED")));
  EXPECT_FALSE(D::public_share_publish_definitely_not_applied(D::protocol()));
  EXPECT_FALSE(D::public_share_publish_definitely_not_applied(
      D::from_account(account::AccountClientError::AccountUnavailable)));
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
