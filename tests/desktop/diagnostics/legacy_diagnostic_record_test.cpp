#include "desktop/diagnostics/legacy_diagnostic_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/diagnostics/diagnostic_event_json.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

const std::string kIdMember = R"("diagnosticId":"0190f5e0-0000-7000-8000-000000000001")";

TEST(LegacyDiagnosticRecord, ReadsTheOlderLayoutWithDefaults) {
  const std::string line =
      "{" + kIdMember +
      R"(,"timestamp":"2024-12-01T10:00:00+08:00","category":"sync","detail":"push_failed"})";
  const DiagnosticEvent event = to_event(VALUE_OR_FAIL(read_legacy_diagnostic_record(line)));
  EXPECT_EQ(event.occurred_at, "2024-12-01T10:00:00+08:00");
  EXPECT_EQ(event.event_code, "push_failed");
  EXPECT_EQ(event.source, DiagnosticSource::LegacyImport);
  EXPECT_EQ(event.severity, DiagnosticSeverity::Error);
  EXPECT_FALSE(event.app_version);
}

TEST(LegacyDiagnosticRecord, ReadsCurrentLinesWithTheirOwnSourceAndSeverity) {
  DiagnosticContext context;
  context.http_status = 502;
  const DiagnosticEvent written = new_event("renderer", "window_error", DiagnosticSource::RendererUnhandled,
                                            DiagnosticSeverity::Fatal, std::move(context));
  EXPECT_EQ(to_event(VALUE_OR_FAIL(read_legacy_diagnostic_record(to_json(written)))), written);
}

TEST(LegacyDiagnosticRecord, LineTable) {
  struct Case {
    std::string name;
    std::string line;
    bool readable;
  };
  const std::string at = R"("occurredAt":"2025-01-01T00:00:00Z")";
  const std::vector<Case> cases = {
      {"current minimal", "{" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e"})", true},
      {"whitespace around", "  {" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e"}  )", true},
      {"extra keys are skipped",
       "{" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e","message":[1,{}]})", true},
      {"occurredAt with timestamp",
       "{" + kIdMember + "," + at + R"(,"timestamp":"x","category":"c","eventCode":"e"})", false},
      {"eventCode with detail",
       "{" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e","detail":"e"})", false},
      {"key twice", "{" + kIdMember + "," + kIdMember + "," + at + R"(,"category":"c","eventCode":"e"})",
       false},
      {"no diagnosticId", "{" + at + R"(,"category":"c","eventCode":"e"})", false},
      {"no time", "{" + kIdMember + R"(,"category":"c","eventCode":"e"})", false},
      {"unknown source", "{" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e","source":"x"})",
       false},
      {"null source and severity",
       "{" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e","source":null,"severity":null})",
       true},
      {"number as category", "{" + kIdMember + "," + at + R"(,"category":5,"eventCode":"e"})", false},
      {"blank line", "", false},
      {"text after the object", "{" + kIdMember + "," + at + R"(,"category":"c","eventCode":"e"} trailing)",
       false},
      {"array form",
       R"(["2025-01-01T00:00:00Z","0190f5e0-0000-7000-8000-000000000001","c","e",null,null,)"
       R"(null,null,null,null,null,null,null,null,null,null,null])",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_legacy_diagnostic_record(c.line).has_value(), c.readable) << c.name;
  }
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
