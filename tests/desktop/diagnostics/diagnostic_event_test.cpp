#include "desktop/diagnostics/diagnostic_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

std::string safe(std::size_t bytes) { return std::string(bytes, 'a'); }
std::string hex64(char c = 'a') { return std::string(64, c); }

DiagnosticEvent make(std::string_view category, std::string_view event_code, DiagnosticContext context = {}) {
  return new_event(category, event_code, DiagnosticSource::NativeBackground, DiagnosticSeverity::Error,
                   std::move(context));
}

struct TextCase {
  std::string name;
  std::string input;
  bool kept;
};

TEST(DiagnosticEventFilter, CategoryKeepsSafeTokensUpToEightyBytes) {
  const std::vector<TextCase> cases = {
      {"80 bytes", safe(80), true},
      {"81 bytes", safe(81), false},
      {"empty", "", false},
      {"blank inside", "work space", false},
      {"slash", "a/b", false},
      {"non-ASCII letter", "caf\xc3\xa9", false},
      {"quote", "a\"b", false},
      {"control character", "a\nb", false},
      {"every allowed punctuation", "A-z_0.9:+", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make(c.input, "x").category, c.kept ? c.input : "client") << c.name;
  }
}

TEST(DiagnosticEventFilter, EventCodeKeepsSafeTokensUpToOneHundredTwentyBytes) {
  const std::vector<TextCase> cases = {
      {"120 bytes", safe(120), true}, {"121 bytes", safe(121), false}, {"empty", "", false},
      {"blank", "a b", false},        {"slash", "a/b", false},         {"non-ASCII", "\xe4\xb8\xad", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make("c", c.input).event_code, c.kept ? c.input : "unknown_error") << c.name;
  }
}

TEST(DiagnosticEventFilter, OptionalTextsAreKeptWholeOrDropped) {
  struct Case {
    std::string name;
    std::size_t max;
    std::optional<std::string> DiagnosticContext::*context_field;
    std::optional<std::string> DiagnosticEvent::*event_field;
  };
  const std::vector<Case> fields = {
      {"userFacingCode", 120, &DiagnosticContext::user_facing_code, &DiagnosticEvent::user_facing_code},
      {"remoteService", 40, &DiagnosticContext::remote_service, &DiagnosticEvent::remote_service},
      {"remoteRequestId", 160, &DiagnosticContext::remote_request_id, &DiagnosticEvent::remote_request_id},
      {"clientRequestId", 160, &DiagnosticContext::client_request_id, &DiagnosticEvent::client_request_id},
  };
  for (const auto& field : fields) {
    const std::vector<TextCase> cases = {
        {"at maximum", safe(field.max), true},
        {"one over", safe(field.max + 1), false},
        {"empty", "", false},
        {"blank", "A B", false},
        {"slash", "a/b", false},
        {"non-ASCII", "\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& c : cases) {
      DiagnosticContext context;
      context.*field.context_field = c.input;
      const DiagnosticEvent event = make("c", "e", std::move(context));
      EXPECT_EQ(event.*field.event_field, c.kept ? std::optional<std::string>(c.input) : std::nullopt)
          << field.name << ": " << c.name;
    }
  }
}

TEST(DiagnosticEventFilter, FingerprintNeedsItsExactForm) {
  const std::vector<TextCase> cases = {
      {"lower-case hex", "sha256:" + hex64(), true},
      {"one upper-case digit", "sha256:A" + hex64().substr(1), false},
      {"63 digits", "sha256:" + hex64().substr(1), false},
      {"65 digits", "sha256:" + hex64() + "a", false},
      {"prefix in capitals", "SHA256:" + hex64(), false},
      {"other prefix", "sha512:" + hex64(), false},
      {"trailing blank", "sha256:" + hex64() + " ", false},
  };
  for (const auto& c : cases) {
    DiagnosticContext context;
    context.fault_fingerprint = c.input;
    EXPECT_EQ(make("c", "e", std::move(context)).fault_fingerprint,
              c.kept ? std::optional<std::string>(c.input) : std::nullopt)
        << c.name;
  }
}

TEST(DiagnosticEventFilter, HttpStatusKeepsOneHundredToFiveNinetyNine) {
  const std::vector<std::pair<std::uint16_t, bool>> cases = {
      {0, false}, {99, false}, {100, true}, {503, true}, {599, true}, {600, false}, {65535, false}};
  for (const auto& [status, kept] : cases) {
    DiagnosticContext context;
    context.http_status = status;
    EXPECT_EQ(make("c", "e", std::move(context)).http_status,
              kept ? std::optional<std::uint16_t>(status) : std::nullopt)
        << status;
  }
}

TEST(DiagnosticEvent, CarriesTheBuildFactsAndAFreshIdentity) {
  const DiagnosticEvent event = make("c", "e");
  EXPECT_EQ(event.app_version, "0.1.64");
  EXPECT_EQ(event.release_channel, "stable");
  EXPECT_EQ(event.platform, "linux");
  EXPECT_EQ(event.architecture, "x86_64");
  EXPECT_FALSE(event.os_version);
  EXPECT_TRUE(core::is_uuid_text(event.diagnostic_id));
  EXPECT_EQ(event.diagnostic_id[14], '7');
  ASSERT_EQ(event.occurred_at.size(), 24u) << event.occurred_at;
  EXPECT_EQ(event.occurred_at[19], '.');
  EXPECT_EQ(event.occurred_at.back(), 'Z');
  EXPECT_NE(make("c", "e").diagnostic_id, event.diagnostic_id);
}

TEST(DiagnosticEventJson, EmptyContextGivesExactlyTenKeysInOrder) {
  const DiagnosticEvent event = make("storage", "sqlite_io_failure");
  const std::string expected = R"({"diagnosticId":")" + event.diagnostic_id + R"(","occurredAt":")" +
                               event.occurred_at +
                               R"(","category":"storage","eventCode":"sqlite_io_failure",)"
                               R"("source":"native_background","severity":"error","appVersion":"0.1.64",)"
                               R"("releaseChannel":"stable","platform":"linux","architecture":"x86_64"})";
  EXPECT_EQ(to_json(event), expected);
}

TEST(DiagnosticEventJson, FullEventRoundTripsInFieldOrder) {
  DiagnosticContext context;
  context.user_facing_code = "LOCAL_STORAGE_ERROR";
  context.fault_fingerprint = "sha256:" + hex64('b');
  context.remote_service = "gateway";
  context.remote_request_id = "req-1";
  context.client_request_id = "cli-2";
  context.http_status = 503;
  DiagnosticEvent event = new_event("workspace_sync", "round_failed", DiagnosticSource::NativeCommand,
                                    DiagnosticSeverity::Fatal, std::move(context));
  event.os_version = "12";
  const std::string json = to_json(event);
  const std::vector<std::string> keys = {
      "diagnosticId",    "occurredAt", "category",         "eventCode",      "userFacingCode",
      "source",          "severity",   "appVersion",       "releaseChannel", "platform",
      "architecture",    "osVersion",  "faultFingerprint", "remoteService",  "remoteRequestId",
      "clientRequestId", "httpStatus"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    const std::size_t found = json.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(json.find(R"("httpStatus":503})"), std::string::npos);
  EXPECT_EQ(VALUE_OR_FAIL(read_diagnostic_event(json)), event);
}

struct ReaderCase {
  std::string name;
  std::string json;
  bool accepted;
};

const std::string kId = "0190f5e0-0000-7000-8000-000000000001";
const std::string kHead = R"({"diagnosticId":")" + kId +
                          R"(","occurredAt":"2025-03-01T08:15:30.123Z",)"
                          R"("category":"c","eventCode":"e",)";

TEST(DiagnosticEventJson, ReaderIsStrict) {
  const std::vector<ReaderCase> cases = {
      {"minimal", kHead + R"("source":"native_panic","severity":"fatal"})", true},
      {"extra key", kHead + R"("source":"native_panic","severity":"fatal","detail":"x"})", false},
      {"duplicate key", kHead + R"("category":"d","source":"native_panic","severity":"fatal"})", false},
      {"missing severity", kHead + R"("source":"native_panic"})", false},
      {"null severity", kHead + R"("source":"native_panic","severity":null})", false},
      {"null id",
       R"({"diagnosticId":null,"occurredAt":"x","category":"c","eventCode":"e",)"
       R"("source":"native_panic","severity":"fatal"})",
       false},
      {"unknown source", kHead + R"("source":"native","severity":"fatal"})", false},
      {"source in capitals", kHead + R"("source":"NATIVE_PANIC","severity":"fatal"})", false},
      {"enum as single-key object", kHead + R"("source":{"native_panic":null},"severity":{"error":null}})",
       true},
      {"null optionals",
       kHead + R"("source":"native_panic","severity":"fatal","userFacingCode":null,)"
               R"("osVersion":null,"httpStatus":null})",
       true},
      {"status 0", kHead + R"("source":"native_panic","severity":"fatal","httpStatus":0})", true},
      {"status 65535", kHead + R"("source":"native_panic","severity":"fatal","httpStatus":65535})", true},
      {"status 65536", kHead + R"("source":"native_panic","severity":"fatal","httpStatus":65536})", false},
      {"negative status", kHead + R"("source":"native_panic","severity":"fatal","httpStatus":-1})", false},
      {"float status", kHead + R"("source":"native_panic","severity":"fatal","httpStatus":200.0})", false},
      {"status as text", kHead + R"("source":"native_panic","severity":"fatal","httpStatus":"200"})", false},
      {"array form",
       R"([")" + kId +
           R"(","2025-03-01T08:15:30Z","c","e",null,"native_background","error",)"
           R"(null,null,null,null,null,null,null,null,null,42])",
       true},
      {"short array", R"([")" + kId + R"(","2025-03-01T08:15:30Z","c","e"])", false},
      {"not an object", R"("text")", false},
      {"text after the object", kHead + R"("source":"native_panic","severity":"fatal"} x)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_diagnostic_event(c.json).has_value(), c.accepted) << c.name;
  }
  const auto nulls = read_diagnostic_event(cases[9].json);
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->http_status);
  EXPECT_FALSE(nulls->user_facing_code);
  const auto array = read_diagnostic_event(cases[16].json);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->http_status, 42);
  EXPECT_EQ(array->category, "c");
}

TEST(DiagnosticEventValidity, ChecksIdTimeTokensAndFingerprintOnly) {
  const DiagnosticEvent base = make("c", "e");
  struct Case {
    std::string name;
    void (*change)(DiagnosticEvent&);
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](DiagnosticEvent&) {}, true},
      {"32 upper-case hex digits", [](DiagnosticEvent& e) { e.diagnostic_id = std::string(32, 'A'); }, true},
      {"braced", [](DiagnosticEvent& e) { e.diagnostic_id = "{" + e.diagnostic_id + "}"; }, true},
      {"URN", [](DiagnosticEvent& e) { e.diagnostic_id = "urn:uuid:" + e.diagnostic_id; }, true},
      {"version 4 id", [](DiagnosticEvent& e) { e.diagnostic_id = "0b6e4b5c-2d1f-4c6a-9a3e-0123456789ab"; },
       true},
      {"not a UUID", [](DiagnosticEvent& e) { e.diagnostic_id = "not-a-uuid"; }, false},
      {"other offset", [](DiagnosticEvent& e) { e.occurred_at = "2025-03-01T16:15:30+08:00"; }, true},
      {"no offset", [](DiagnosticEvent& e) { e.occurred_at = "2025-03-01T16:15:30"; }, false},
      {"category with slash", [](DiagnosticEvent& e) { e.category = "a/b"; }, false},
      {"event code too long", [](DiagnosticEvent& e) { e.event_code = std::string(121, 'x'); }, false},
      {"upper-case fingerprint",
       [](DiagnosticEvent& e) { e.fault_fingerprint = "sha256:" + std::string(64, 'A'); }, false},
      {"status 42", [](DiagnosticEvent& e) { e.http_status = 42; }, true},
      {"older version", [](DiagnosticEvent& e) { e.app_version = "0.0.1 beta"; }, true},
  };
  for (const auto& c : cases) {
    DiagnosticEvent event = base;
    c.change(event);
    EXPECT_EQ(valid_event(event), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
