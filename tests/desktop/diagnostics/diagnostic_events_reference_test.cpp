// Checks the written event lines against tools nobody here wrote: jq must
// reproduce every line byte for byte, and Python's uuid and datetime modules
// must accept every identifier and time.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/diagnostic_logger.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// Events with every kind of context: optional values present, absent, or
// dropped by the filter.
DiagnosticEvent generated_event(std::mt19937& rng) {
  auto chance = [&] { return std::uniform_int_distribution<int>(0, 2)(rng); };
  auto token = [&](std::size_t max) {
    static constexpr std::string_view kSafe = "ABCXYZabcxyz0189+-.:_";
    std::string text(std::uniform_int_distribution<std::size_t>(1, max)(rng), 'a');
    for (char& c : text) c = kSafe[std::uniform_int_distribution<std::size_t>(0, kSafe.size() - 1)(rng)];
    return text;
  };
  DiagnosticContext context;
  if (chance() > 0) context.user_facing_code = chance() ? token(120) : "BAD CODE";
  if (chance() > 0) {
    std::string hex(64, '0');
    for (char& c : hex) c = "0123456789abcdef"[std::uniform_int_distribution<int>(0, 15)(rng)];
    context.fault_fingerprint = "sha256:" + hex;
  }
  if (chance() > 0) context.remote_service = token(40);
  if (chance() > 0) context.remote_request_id = token(160);
  if (chance() > 0) context.client_request_id = chance() ? token(160) : "caf\xc3\xa9";
  if (chance() > 0)
    context.http_status = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 700)(rng));
  const auto source = static_cast<DiagnosticSource>(std::uniform_int_distribution<int>(0, 4)(rng));
  const auto severity = static_cast<DiagnosticSeverity>(std::uniform_int_distribution<int>(0, 1)(rng));
  return new_event(chance() ? token(80) : "has blank", token(120), source, severity, std::move(context));
}

TEST(DiagnosticEventsReference, JqReproducesAndPythonAcceptsAThousandEvents) {
  TempDir dir;
  DiagnosticLogger logger(dir / "diagnostics.jsonl");
  std::mt19937 rng(20260101);
  for (int i = 0; i < 1000; ++i) ASSERT_OK(logger.append(generated_event(rng)));
  // The lines may have been rotated once; together the two files hold them all.
  const std::string logs =
      shell_quote(logger.previous_path().string()) + " " + shell_quote(logger.path().string());
  const std::string written = read_file(logger.previous_path()) + read_file(logger.path());
  ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 1000);

  const auto jq = run_command("cat " + logs + " | jq -c .");
  ASSERT_EQ(jq.exit_code, 0);
  EXPECT_TRUE(jq.out == written) << "jq -c . changed the written lines";

  const std::string script = R"(
import datetime, json, sys, uuid
count = 0
for line in sys.stdin:
    event = json.loads(line)
    assert uuid.UUID(event["diagnosticId"]).version == 7, event["diagnosticId"]
    assert str(uuid.UUID(event["diagnosticId"])) == event["diagnosticId"], event["diagnosticId"]
    moment = datetime.datetime.fromisoformat(event["occurredAt"])
    assert moment.utcoffset() == datetime.timedelta(0), event["occurredAt"]
    count += 1
print(count)
)";
  testing::write_file(dir / "check.py", script);
  const auto python = run_command("cat " + logs + " | python3 " + shell_quote((dir / "check.py").string()));
  EXPECT_EQ(python.exit_code, 0);
  EXPECT_EQ(python.out, "1000\n");
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
