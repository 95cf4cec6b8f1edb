/*
 * Runs upload rounds from a real outbox against a scripted local server and checks the requests
 * sent and the rows left behind. A round takes the due events, posts them at most once, and then
 * either replaces rows with receipts or raises their attempt count and sets a later next attempt.
 * Its outcome says whether to continue, wait, or give up because no upload is possible. Time is
 * passed in as a clock, so tests can step past a delay without sleeping. Retry-After parsing, the
 * installation key and the counting of wake messages are checked as well.
 */
#include "desktop/diagnostics/diagnostic_uploader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "desktop/account_client/account_client.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/diagnostic_upload.h"
#include "desktop/diagnostics/uploader_wake.h"
#include "desktop/http/reused_post_client.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

using orvo::testing::BodyPiece;
using orvo::testing::ScriptedReply;
using testing::OutboxReader;

// Fixed so that tests can compute the expected key from it and search a request body for the raw
// id.
constexpr const char* kUploadInstallation = "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f60";

// An event with a given id, instant and padding (in os_version), stored as
// recording would store it.
DiagnosticEvent upload_event(int n, std::size_t padding = 0) {
  DiagnosticEvent event = testing::sample_event();
  // Zero padding keeps the id in UUID form and makes ids sort like n. The instant below uses n as
  // milliseconds, so 25 gives .025, and n must stay below 1000. Higher numbers are thus later
  // events and come later in the outbox.
  event.diagnostic_id = fmt::format("0190f3a2-0000-7000-8000-{:012d}", n);
  event.occurred_at = fmt::format("2026-12-14T08:00:00.{:03d}Z", n);
  if (padding > 0) event.os_version = std::string(padding, 'x');
  return event;
}

// A diagnostics runtime over a fresh outbox, the account double (serving as
// the gateway) with an account runtime for the upload target, one reused
// client and a clock the test moves.
class DiagnosticUploaderTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "diag");
    runtime = std::make_unique<DiagnosticRuntime>(dir.path() / "diag");
    // The runtime is constructed directly instead of by start_diagnostics, so the outbox has to be
    // prepared by hand before a test can enqueue anything.
    ASSERT_OK(prepare_outbox(runtime->outbox_path()));
    runtime->set_installation_key(installation_key(kUploadInstallation));
    runtime->set_upload_account(std::make_shared<account_runtime::AccountRuntime>(make_runtime()));
    // The last limit is 1 MiB for the answer. Of the three times, only the 400 ms one is shorter
    // than the 2,500 ms pause in the slow answer below, so that is the limit the slow row runs
    // into.
    client = http::ReusedPostClient::create(
        http::ReusedPostLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(15000),
                               std::chrono::milliseconds(400), 1'048'576});
    ASSERT_TRUE(client);
    // Reads the atomic afresh at each call, so adding to now in a test moves time for the code
    // under test at once.
    clock = [this] { return now.load(); };
  }

  void enqueue(std::vector<DiagnosticEvent> events) {
    for (const auto& event : events) ASSERT_OK(enqueue_event(runtime->outbox_path(), event));
  }
  OutboxReader outbox() const { return OutboxReader(runtime->outbox_path()); }
  // The server also plays the account service, so its log is filtered by path. The result covers
  // the whole test so far; a caller that wants one round's requests has to compare with an earlier
  // count.
  std::vector<orvo::testing::LoggedRequest> uploads() const {
    std::vector<orvo::testing::LoggedRequest> sent;
    for (auto& request : double_.server.log()) {
      if (request.path == kDiagnosticsUploadPath) sent.push_back(request);
    }
    return sent;
  }
  void answer(ScriptedReply reply) {
    double_.server.script(std::string(kDiagnosticsUploadPath), std::move(reply));
  }
  UploadOutcome round() { return upload_once(*runtime, *client, clock); }
  // When the row does not exist the result is -1, which tests use to tell a removed row from one
  // with 0 attempts.
  std::int64_t attempts(int n) const {
    return outbox().number(
        fmt::format("SELECT attempt_count FROM diagnostic_outbox WHERE diagnostic_id = '{}'",
                    upload_event(n).diagnostic_id));
  }
  // An absolute time in Unix seconds, so tests subtract now to get the delay.
  std::int64_t next_at(int n) const {
    return outbox().number(
        fmt::format("SELECT next_attempt_at FROM diagnostic_outbox WHERE diagnostic_id = '{}'",
                    upload_event(n).diagnostic_id));
  }
  bool receipt(int n) const {
    return outbox().number(fmt::format("SELECT COUNT(*) FROM diagnostic_receipts WHERE diagnostic_id = '{}'",
                                       upload_event(n).diagnostic_id)) == 1;
  }
  std::int64_t ids_in_upload(const orvo::testing::LoggedRequest& request) const {
    return static_cast<std::int64_t>(nlohmann::json::parse(request.body)["events"].size());
  }

  std::unique_ptr<DiagnosticRuntime> runtime;
  std::unique_ptr<http::ReusedPostClient> client;
  // Starts at the real time and afterwards moves only when a test adds to it.
  std::atomic<std::int64_t> now{unix_seconds_now()};
  UploadClock clock;
};

// The events 1, 2 and 3 go out in one request; each row scripts the answer.
struct UploadAnswerCase {
  const char* name;
  ScriptedReply reply;
  UploadOutcome outcome;
  std::vector<int> completed;  // of 1, 2, 3
  // Seconds from now. A first failure waits 10 + 2 * d / 255 in whole numbers, where d is a hash
  // byte from 0 to 255, so the result is 10, 11 or 12. That is why most rows allow a range.
  std::int64_t min_delay;      // of the deferred ones
  std::int64_t max_delay;
};

TEST_F(DiagnosticUploaderTest, EachAnswerCompletesOrDefersTheBatchAsItsRowSays) {
  const std::string id1 = upload_event(1).diagnostic_id;
  const std::string id2 = upload_event(2).diagnostic_id;
  const auto json = [](std::string body) {
    return ScriptedReply::text(202, "application/json", std::move(body));
  };
  const auto status = [](int code) { return ScriptedReply::text(code, "application/json", "{}"); };
  ScriptedReply retry_after = status(429);
  retry_after.headers.emplace_back("Retry-After", "120");
  ScriptedReply redirect = status(302);
  redirect.headers.emplace_back("Location", "/v1/elsewhere");
  // The body is about 2 MiB, twice what the client accepts. It names id1 as accepted, yet no event
  // may be completed from an answer that was too large.
  ScriptedReply huge = ScriptedReply::text(202, "application/json", "");
  huge.body = {BodyPiece{"{\"acceptedDiagnosticIds\":[\"" + id1 + "\"],\"pad\":\"" +
                         std::string(2 << 20, 'x') + "\"}"}};
  ScriptedReply slow = json(R"({"acceptedDiagnosticIds":[]})");
  // The start of the JSON comes without delay and the rest is held back for 2,500 ms. id1 is in
  // the late part, so completing it would mean that the body limit did not apply.
  slow.body = {BodyPiece{"{\"acceptedDiagnosticIds\":", {}},
               BodyPiece{"[\"" + id1 + "\"]}", std::chrono::milliseconds(2500)}};
  // A readable 202 completes the ids it names, accepted or rejected, and entries without a usable
  // id, such as a null one, are passed over. The array form gives the same two lists by position.
  // A 202 of the wrong shape defers the whole batch, as do a 200, a redirect, 401, 429 and 503; a
  // 404 does so for six hours. 400, 413, 415 and 422 complete the whole batch, since sending the
  // same events again would not help.
  const std::vector<UploadAnswerCase> cases = {
      {"accepted and rejected ids",
       json(R"({"acceptedDiagnosticIds":[")" + id1 + R"(","ghost"],"rejected":[{"diagnosticId":")" + id2 +
            R"(","reason":"bad"},{"reason":"none"},{"diagnosticId":null}]})"),
       UploadOutcome::Continue,
       {1, 2},
       10,
       12},
      {"the array form",
       json(R"([[")" + id1 + R"("],[[")" + id2 + R"("]]])"),
       UploadOutcome::Continue,
       {1, 2},
       10,
       12},
      {"an empty answer", json("{}"), UploadOutcome::Continue, {}, 10, 12},
      {"accepted ids null", json(R"({"acceptedDiagnosticIds":null})"), UploadOutcome::Wait, {}, 10, 12},
      {"an accepted number", json(R"({"acceptedDiagnosticIds":[1]})"), UploadOutcome::Wait, {}, 10, 12},
      {"a key twice", json(R"({"rejected":[],"rejected":[]})"), UploadOutcome::Wait, {}, 10, 12},
      {"a rejected id as a number",
       json(R"({"rejected":[{"diagnosticId":5}]})"),
       UploadOutcome::Wait,
       {},
       10,
       12},
      {"not JSON", json("accepted"), UploadOutcome::Wait, {}, 10, 12},
      {"an answer over 1 MiB", huge, UploadOutcome::Wait, {}, 10, 12},
      {"a body slower than its limit", slow, UploadOutcome::Wait, {}, 10, 12},
      {"200 with a valid answer",
       ScriptedReply::text(200, "application/json", R"({"acceptedDiagnosticIds":[")" + id1 + R"("]})"),
       UploadOutcome::Wait,
       {},
       10,
       12},
      {"a redirect is not followed", redirect, UploadOutcome::Wait, {}, 10, 12},
      {"429 with Retry-After", retry_after, UploadOutcome::Wait, {}, 120, 120},
      {"429 without Retry-After", status(429), UploadOutcome::Wait, {}, 10, 12},
      {"404", status(404), UploadOutcome::Wait, {}, 21'600, 21'600},
      {"503", status(503), UploadOutcome::Wait, {}, 10, 12},
      {"401", status(401), UploadOutcome::Wait, {}, 10, 12},
      {"400", status(400), UploadOutcome::Continue, {1, 2, 3}, 0, 0},
      {"413", status(413), UploadOutcome::Continue, {1, 2, 3}, 0, 0},
      {"415", status(415), UploadOutcome::Continue, {1, 2, 3}, 0, 0},
      {"422", status(422), UploadOutcome::Continue, {1, 2, 3}, 0, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Receipts from the previous row must go, because an event with a receipt is not queued again
    // and events 1 to 3 are reused. The one for "ghost" is kept for the check after the loop.
    outbox().exec(
        "DELETE FROM diagnostic_outbox; DELETE FROM diagnostic_receipts WHERE diagnostic_id <> 'ghost';");
    enqueue({upload_event(1), upload_event(2), upload_event(3)});
    answer(row.reply);
    const std::size_t before = uploads().size();
    EXPECT_EQ(round(), row.outcome);
    ASSERT_EQ(uploads().size(), before + 1);  // one request, never a second one (no redirect)
    for (int n = 1; n <= 3; ++n) {
      const bool done = std::ranges::find(row.completed, n) != row.completed.end();
      EXPECT_EQ(receipt(n), done) << n;
      if (done) {
        EXPECT_EQ(attempts(n), -1) << n;  // the row is gone
        continue;
      }
      // An event the answer does not name is deferred even when the outcome is Continue. For "{}"
      // that applies to the three of them, and in the first row to event 3 alone.
      EXPECT_EQ(attempts(n), 1) << n;
      EXPECT_GE(next_at(n) - now, row.min_delay) << n;
      EXPECT_LE(next_at(n) - now, row.max_delay) << n;
    }
  }
  // An accepted id that is not in the outbox gets a receipt, which keeps a
  // later event with that id out.
  EXPECT_EQ(outbox().number("SELECT COUNT(*) FROM diagnostic_receipts WHERE diagnostic_id = 'ghost'"), 1);
}

TEST_F(DiagnosticUploaderTest, NoAnswerDefersTheBatchByBackOff) {
  enqueue({upload_event(1)});
  const std::string path(kDiagnosticsUploadPath);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without an answer. upload_once_to takes the target as an argument, which is why the batch is
  // fetched by hand here.
  account::DiagnosticUploadTarget nowhere{core::url::parse("https://127.0.0.1:1" + path).value(),
                                          std::nullopt};
  OutboxConnection db = open_outbox(runtime->outbox_path()).value();
  auto batch = next_batch(*runtime, db, clock).value();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(upload_once_to(*runtime, *client, nowhere, installation_key(kUploadInstallation), batch, clock),
            UploadOutcome::Wait);
  EXPECT_EQ(attempts(1), 1);
  EXPECT_GE(next_at(1) - now, 10);
  EXPECT_LE(next_at(1) - now, 12);
  // The thread sleeps until then.
  EXPECT_EQ(next_uploader_wait(*runtime, true, clock), static_cast<std::uint64_t>(next_at(1) - now));
  // With false the pending retry is ignored and the wait is the full 900 seconds, although the
  // event is due in about ten.
  EXPECT_EQ(next_uploader_wait(*runtime, false, clock), 900u);
}

TEST_F(DiagnosticUploaderTest, TwentyFiveEventsGoAsTwentyThenFiveThenTheRoundWaits) {
  std::vector<DiagnosticEvent> events;
  // With 1,000 bytes of padding each, twenty events still fit into one body, so it is the limit on
  // their number, not the size, that splits the 25.
  for (int n = 1; n <= 25; ++n) events.push_back(upload_event(n, 1000));
  enqueue(events);
  // The two batches hold different events, so the answer is built from the request and accepts
  // exactly the ids it carried.
  double_.server.handle(std::string(kDiagnosticsUploadPath), [](const orvo::testing::LoggedRequest& request) {
    nlohmann::json accepted = nlohmann::json::array();
    const nlohmann::json sent = nlohmann::json::parse(request.body);
    for (const auto& event : sent["events"]) accepted.push_back(event["diagnosticId"]);
    nlohmann::json answer = nlohmann::json::object();
    answer["acceptedDiagnosticIds"] = accepted;
    return ScriptedReply::text(202, "application/json", answer.dump());
  });
  EXPECT_EQ(round(), UploadOutcome::Continue);
  EXPECT_EQ(round(), UploadOutcome::Continue);
  // Nothing is due any more, so the third round sends no request; the log below still holds two.
  EXPECT_EQ(round(), UploadOutcome::Wait);
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ids_in_upload(sent[0]), 20);
  EXPECT_EQ(ids_in_upload(sent[1]), 5);
  // The oldest first, in outbox order.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["events"][0]["diagnosticId"].get<std::string>(),
            upload_event(1).diagnostic_id);
  EXPECT_EQ(outbox().number("SELECT COUNT(*) FROM diagnostic_receipts"), 25);
  // Exactly the three headers of ours, the body compact JSON with the key.
  const auto& first = sent[0];
  std::vector<std::string> names;
  for (const auto& [name, value] : first.headers) names.push_back(name);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("accept"), "application/json");
  // ordered_json keeps the keys in the order they were sent, while plain json would sort them.
  // Only so does an equal dump prove compact text, and begin() show which key really came first.
  const auto body = nlohmann::ordered_json::parse(first.body);
  EXPECT_EQ(body.dump(), first.body);
  EXPECT_EQ(body.begin().key(), "schemaVersion");
  EXPECT_EQ(body["installationKey"].get<std::string>(), installation_key(kUploadInstallation));
  // The server gets the hashed key only; the raw installation id must not appear anywhere in the
  // body.
  EXPECT_EQ(first.body.find(kUploadInstallation), std::string::npos);
}

TEST_F(DiagnosticUploaderTest, TheBodyLimitCutsTheBatchAndAnOversizedFirstEventIsDroppedUnsent) {
  std::vector<DiagnosticEvent> events;
  // Seven events carry 60,200 bytes of padding and eight carry 68,800. The body limit lies between
  // these cases: seven go out, and the eighth would exceed it.
  for (int n = 1; n <= 8; ++n) events.push_back(upload_event(n, 8'600));
  enqueue(events);
  answer(ScriptedReply::text(503, "application/json", "{}"));
  EXPECT_EQ(round(), UploadOutcome::Wait);
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(ids_in_upload(uploads()[0]), 7);
  EXPECT_LE(uploads()[0].body.size(), kMaxUploadBodyBytes);
  // The event that did not fit was not sent, so the 503 must not count as an attempt for it.
  EXPECT_EQ(attempts(8), 0);

  outbox().exec("DELETE FROM diagnostic_outbox");
  enqueue({upload_event(20, 70'000), upload_event(21)});
  // Event 20 is too large even alone, so no later round could send it. It gets a receipt in place
  // of its row, and the round ends there, leaving event 21 untouched for the next one.
  EXPECT_EQ(round(), UploadOutcome::Wait);
  EXPECT_EQ(uploads().size(), 1u);  // no request
  EXPECT_TRUE(receipt(20));
  EXPECT_EQ(attempts(21), 0);
}

TEST_F(DiagnosticUploaderTest, UndecodableDueRowsTakeNoPlaceInTheBatch) {
  OutboxReader db = outbox();
  // The payload is an empty JSON object, which is no event. These rows are an hour older than the
  // valid one and twenty in number, enough to fill a batch if they were counted before being
  // decoded.
  for (int n = 1; n <= 20; ++n) {
    db.exec(fmt::format(
        "INSERT INTO diagnostic_outbox (diagnostic_id, occurred_at, severity, payload, payload_bytes) "
        "VALUES ('bad-{:02d}', '2026-12-14T07:00:00.{:03d}Z', 'error', X'7B7D', 2)",
        n, n));
  }
  // The same content stored as TEXT instead of a blob must be skipped too. With the twenty above
  // this makes the 21 untouched rows counted at the end.
  db.exec(
      "INSERT INTO diagnostic_outbox (diagnostic_id, occurred_at, severity, payload, payload_bytes) "
      "VALUES ('text-row', '2026-12-14T07:00:00.500Z', 'error', '{}', 2)");
  enqueue({upload_event(1)});
  answer(ScriptedReply::text(202, "application/json",
                             R"({"acceptedDiagnosticIds":[")" + upload_event(1).diagnostic_id + R"("]})"));
  EXPECT_EQ(round(), UploadOutcome::Continue);
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(ids_in_upload(uploads()[0]), 1);
  EXPECT_TRUE(receipt(1));
  // The skipped rows stay untouched.
  EXPECT_EQ(
      db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE attempt_count = 0 AND next_attempt_at = 0"),
      21);
}

TEST_F(DiagnosticUploaderTest, BackOffGrowsWithTheFirstIdsAttemptsAndItsJitter) {
  enqueue({upload_event(1)});
  const std::string id = upload_event(1).diagnostic_id;
  // The hash comes from sha256sum, so the expected jitter does not depend on the code under test.
  // Plain "printf %s" adds no newline, and the first two hex digits are the first byte, 0 to 255.
  const auto digest = testing::run_command("printf %s " + id + " | sha256sum").out;
  const std::uint64_t d = std::stoul(digest.substr(0, 2), nullptr, 16);
  // The base is 10 seconds doubled once per attempt: 5 attempts give 320 and 11 give 20,480.
  // Twelve would give 40,960, so from there on the ceiling of 21,600, six hours, holds. The count
  // of 50 checks that the doubling does not overflow.
  const std::vector<std::pair<int, std::uint64_t>> bases = {{0, 10},      {1, 20},      {2, 40},
                                                            {5, 320},     {10, 10'240}, {11, 20'480},
                                                            {12, 21'600}, {20, 21'600}, {50, 21'600}};
  for (const auto& [count, base] : bases) {
    SCOPED_TRACE(count);
    outbox().exec(fmt::format("UPDATE diagnostic_outbox SET attempt_count = {}", count));
    const std::string ids[] = {id};
    // Jitter adds up to a quarter of the base. With base 320 and d = 128 it is 80 * 128 / 255 =
    // 40, so 360 seconds. The ceiling applies after the jitter: 20,480 with the same d would come
    // to 23,050 and is cut to 21,600.
    EXPECT_EQ(retry_delay(runtime->outbox_path(), ids, std::nullopt),
              std::min<std::uint64_t>(base + (base / 4) * d / 255, 21'600));
  }
  // Without an id there is nothing to hash, so the bare base of 10 comes back.
  EXPECT_EQ(retry_delay(runtime->outbox_path(), {}, std::nullopt), 10u);
  const std::string unknown[] = {"not-in-the-outbox"};
  // An id that has no row counts as never tried, which leaves the base of 10 and at most 2 seconds
  // of jitter.
  EXPECT_LE(retry_delay(runtime->outbox_path(), unknown, std::nullopt), 12u);
  // A delay given by the server replaces the back-off and is not cut to six hours; a negative one
  // becomes 0.
  EXPECT_EQ(retry_delay(runtime->outbox_path(), unknown, 99'999'999), 99'999'999u);
  EXPECT_EQ(retry_delay(runtime->outbox_path(), unknown, -3), 0u);
  // A delay of 0 still moves the next attempt a second ahead.
  const std::string ids[] = {id};
  ASSERT_OK(defer_ids(runtime->outbox_path(), ids, 0, clock));
  EXPECT_EQ(next_at(1) - now, 1);
  EXPECT_EQ(next_uploader_wait(*runtime, true, clock), 1u);
  now += 100;  // the retry time has passed
  // A retry time in the past still gives a wait of one second, so the uploader thread cannot spin
  // without pausing.
  EXPECT_EQ(next_uploader_wait(*runtime, true, clock), 1u);
  ASSERT_OK(defer_ids(runtime->outbox_path(), ids, 3 * 3600, clock));
  // Three hours are 10,800 seconds, but one wait is limited to 900.
  EXPECT_EQ(next_uploader_wait(*runtime, true, clock), 900u);
}

TEST_F(DiagnosticUploaderTest, RetryAfterValuesAsTheyAreRead) {
  // One reading of the clock serves the whole table, so the expected differences cannot shift
  // while it runs.
  const std::int64_t at = now;
  // Python formats the date an hour ahead, which gives a reference independent of the parser. Its
  // print adds a newline, removed below.
  const auto hour_ahead = testing::run_command(
      fmt::format("python3 -c \"import email.utils,datetime;print(email.utils.format_datetime("
                  "datetime.datetime.fromtimestamp({}, datetime.timezone.utc), usegmt=True))\"",
                  at + 3600));
  ASSERT_EQ(hour_ahead.exit_code, 0);
  std::string http_date = hour_ahead.out;
  http_date.pop_back();
  // An empty result means that the value is unusable, which includes a number too large for the
  // type and a day that does not exist. A date in the past gives 0, not a negative delay. The 2094
  // row leaves out the weekday and the seconds and has an offset: 08:49 at +0100 is 07:49 UTC,
  // which is 3,939,868,140 in Unix time.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
      {"120", 120},
      {"+120", 120},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"+", std::nullopt},
      {"0", 0},
      {"99999999", 99'999'999},
      {"99999999999999999999", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {http_date, 3600},
      {"6 Nov 2094 08:49 +0100", 3'939'868'140 - at},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // the wrong day name
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_retry_after(text, at), expected) << text;

  // Through a 429: "0" and a past date defer by one second.
  for (const std::string value : {"0", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    // A 429 defers the event and leaves no receipt, so deleting the row is enough to queue the
    // same event again, due at once, for the second value.
    outbox().exec("DELETE FROM diagnostic_outbox");
    enqueue({upload_event(1)});
    ScriptedReply busy = ScriptedReply::text(429, "application/json", "{}");
    busy.headers.emplace_back("Retry-After", value);
    answer(busy);
    EXPECT_EQ(round(), UploadOutcome::Wait);
    EXPECT_EQ(next_at(1) - now, 1) << value;
  }
}

TEST_F(DiagnosticUploaderTest, OnlyAFreshTokenIsSent) {
  enqueue({upload_event(1)});
  answer(ScriptedReply::text(503, "application/json", "{}"));
  // With exactly 60 seconds left the token no longer counts as fresh. The upload still goes out,
  // only without an authorization header.
  store_credentials(static_cast<std::uint64_t>(unix_seconds_now() + 60));
  // The account runtime is made anew after the credentials are stored, so that it works with the
  // token just written.
  runtime->set_upload_account(std::make_shared<account_runtime::AccountRuntime>(make_runtime()));
  EXPECT_EQ(round(), UploadOutcome::Wait);
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_FALSE(uploads()[0].header("authorization"));

  // The 503 deferred the event by 10 to 12 seconds, which 100 seconds pass easily.
  now += 100;  // due again
  // The end is set from real time, not from the test's clock. That clock is now 100 seconds ahead
  // and would see this token as expired, so the header expected below shows that freshness does
  // not follow it.
  store_credentials(static_cast<std::uint64_t>(unix_seconds_now() + 62));
  runtime->set_upload_account(std::make_shared<account_runtime::AccountRuntime>(make_runtime()));
  EXPECT_EQ(round(), UploadOutcome::Wait);
  ASSERT_EQ(uploads().size(), 2u);
  const auto authorization = uploads()[1].header("authorization");
  ASSERT_TRUE(authorization);
  EXPECT_TRUE(authorization->starts_with("Bearer access-")) << *authorization;
}

TEST_F(DiagnosticUploaderTest, WithoutConfigurationOrKeyNothingIsSent) {
  enqueue({upload_event(1)});
  // A second runtime over the same directory sees the queued event but has neither an account nor
  // an installation key. The two are then supplied one at a time to tell the outcomes apart.
  DiagnosticRuntime bare(dir.path() / "diag");
  EXPECT_EQ(upload_once(bare, *client, clock), UploadOutcome::Unavailable);
  bare.set_upload_account(std::make_shared<account_runtime::AccountRuntime>(make_runtime()));
  EXPECT_EQ(upload_once(bare, *client, clock), UploadOutcome::Wait);  // no installation key
  EXPECT_TRUE(uploads().empty());
  // A round that sends nothing must not use up an attempt.
  EXPECT_EQ(attempts(1), 0);
}

TEST(DiagnosticInstallationKey, IsTheHashOfTheLabelAZeroByteAndTheId) {
  const std::string key = installation_key(kUploadInstallation);
  // Seven characters of "sha256:" and 64 hex digits.
  ASSERT_EQ(key.size(), 71u);
  const auto reference =
      testing::run_command(std::string("printf '%s\\0%s' orvo-plen-diagnostics-install-1 ") +
                           kUploadInstallation + " | sha256sum");
  EXPECT_EQ(key, "sha256:" + reference.out.substr(0, 64));
  EXPECT_EQ(installation_key(kUploadInstallation), key);
  // The two ids differ in their last digit only.
  EXPECT_NE(installation_key("0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f61"), key);
}

}  // namespace
}  // namespace orvo::desktop::diagnostics

namespace orvo::desktop::diagnostics {
namespace {

// Messages are counted, not merged into a flag: two sent before anyone waits end two waits, and
// the third runs out. The one-hour limits are never reached unless a message is lost, while the
// third wait is kept to 1 ms because it must time out.
TEST(UploaderWakeOneByOne, EachMessageEndsOneWait) {
  UploaderWake wake;
  wake.send();
  wake.send();  // two messages during one round
  EXPECT_TRUE(wake.take_one_for(std::chrono::hours(1)));
  EXPECT_TRUE(wake.take_one_for(std::chrono::hours(1)));
  EXPECT_FALSE(wake.take_one_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(wake.pending(), 0u);
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
