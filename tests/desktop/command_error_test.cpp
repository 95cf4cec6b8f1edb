#include "desktop/command_error.h"

#include <gtest/gtest.h>

#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop {
namespace {

TEST(CommandError, PlainErrorSerialisesExactlyCodeAndMessage) {
  CommandError error = CommandError::make("NOT_FOUND", "找不到目标文档或内容，请刷新后重试。");
  EXPECT_EQ(error.to_json(), R"({"code":"NOT_FOUND","message":"找不到目标文档或内容，请刷新后重试。"})");
  EXPECT_FALSE(error.diagnostic_id().has_value());
}

TEST(CommandError, DiagnosedErrorCarriesTheIdentifierInMessageAndField) {
  testing::RecordingDiagnostics diagnostics;
  DiagnosticFacts facts;
  facts.user_facing_code = "SOMETHING_ELSE";
  CommandError error = CommandError::diagnosed_with_context(
      "LOCAL_STORAGE_ERROR", "本地数据操作未完成，请重试。", "storage", "sqlite_io_failure", facts);
  ASSERT_EQ(error.diagnostic_id(), std::optional<std::string>("diag-1"));
  EXPECT_EQ(error.message(), "本地数据操作未完成，请重试。（诊断编号：diag-1）");
  EXPECT_EQ(
      error.to_json(),
      R"({"code":"LOCAL_STORAGE_ERROR","diagnosticId":"diag-1","message":"本地数据操作未完成，请重试。（诊断编号：diag-1）"})");
  auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "storage");
  EXPECT_EQ(records[0].event_code, "sqlite_io_failure");
  EXPECT_EQ(records[0].source, "native_command");
  // The caller's own user-facing code is replaced by the error's code.
  EXPECT_EQ(records[0].user_facing_code, std::optional<std::string>("LOCAL_STORAGE_ERROR"));
}

}  // namespace
}  // namespace orvo::desktop
