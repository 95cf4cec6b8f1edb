#include "desktop/diagnostics/recording.h"

#include <gtest/gtest.h>

#include "core/id/new_id.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/diagnostics.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

// These tests run in a process whose diagnostics were never started, so every
// recorded event goes to standard error.
class RecordingBeforeStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runtime() != nullptr) GTEST_SKIP() << "diagnostics were started in this process";
  }
};

const std::string kFingerprint = "sha256:" + std::string(64, 'c');

TEST_F(RecordingBeforeStartUp, PrintsExactlyOneJsonLine) {
  ::testing::internal::CaptureStderr();
  const std::string id = record("startup", "window_failed");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(core::is_uuid_text(id));
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);
  const DiagnosticEvent event = VALUE_OR_FAIL(read_diagnostic_event(printed.substr(0, printed.size() - 1)));
  EXPECT_EQ(event.diagnostic_id, id);
  EXPECT_EQ(event.category, "startup");
  EXPECT_EQ(event.source, DiagnosticSource::NativeBackground);
  EXPECT_EQ(event.severity, DiagnosticSeverity::Error);
}

TEST_F(RecordingBeforeStartUp, FiltersWhatItRecords) {
  DiagnosticContext context;
  context.http_status = 503;
  context.remote_service = std::string(41, 's');
  ::testing::internal::CaptureStderr();
  (void)record("bad category", "e");
  (void)record_with_context("sync", "push_failed", DiagnosticSource::NativeBackground,
                            DiagnosticSeverity::Error, std::move(context));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::size_t split = printed.find('\n');
  const DiagnosticEvent first = VALUE_OR_FAIL(read_diagnostic_event(printed.substr(0, split)));
  const DiagnosticEvent second =
      VALUE_OR_FAIL(read_diagnostic_event(printed.substr(split + 1, printed.size() - split - 2)));
  EXPECT_EQ(first.category, "client");
  EXPECT_EQ(first.event_code, "e");
  EXPECT_EQ(second.http_status, 503);
  EXPECT_FALSE(second.remote_service);
}

TEST_F(RecordingBeforeStartUp, RendererExceptionsNeedAKnownKindAndAFingerprint) {
  struct Case {
    std::string kind;
    std::string fingerprint;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"window_error", kFingerprint, true},
      {"unhandled_rejection", kFingerprint, true},
      {"react_render_error", kFingerprint, true},
      {"WINDOW_ERROR", kFingerprint, false},
      {"window_error ", kFingerprint, false},
      {"console_error", kFingerprint, false},
      {"window_error", "sha256:" + std::string(63, 'c') + "C", false},
      {"window_error", "", false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto id = record_renderer_exception(c.kind, c.fingerprint);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(id.has_value(), c.recorded) << c.kind;
    if (!c.recorded) {
      EXPECT_EQ(printed, "") << c.kind;
      continue;
    }
    const DiagnosticEvent event = VALUE_OR_FAIL(read_diagnostic_event(printed.substr(0, printed.size() - 1)));
    EXPECT_EQ(event.diagnostic_id, *id);
    EXPECT_EQ(event.category, "renderer");
    EXPECT_EQ(event.event_code, c.kind);
    EXPECT_EQ(event.source, DiagnosticSource::RendererUnhandled);
    EXPECT_EQ(event.severity, DiagnosticSeverity::Error);
    EXPECT_EQ(event.fault_fingerprint, c.fingerprint);
    EXPECT_FALSE(event.user_facing_code || event.remote_service || event.remote_request_id ||
                 event.client_request_id || event.http_status);
  }
}

TEST_F(RecordingBeforeStartUp, CrashNoticeIsEmptyWithoutStartUp) {
  EXPECT_FALSE(take_last_crash_id());
  EXPECT_FALSE(acknowledge_last_crash_id("any"));
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
