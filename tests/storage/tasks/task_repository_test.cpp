/*
 * Checks how tasks, their messages and their model routes are written to SQLite and read back. The
 * cases share one pattern: add_task stores t1 with its first message, a repository call or raw SQL
 * then changes the rows, and the outcome is compared, mostly as text, where outcome_text gives ok
 * or the error message. Raw SQL brings rows into damaged or oversized states, so that loading is
 * tested apart from saving. In the message and route cases each step builds on the rows and the
 * attempt number left by the one before, so their order matters.
 */
#include "storage/tasks/task_repository.h"

#include "tests/support/result_assertions.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/scope/scope_hash.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_store_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::task::AgentModelFallbackReason;
using core::task::AgentModelRoute;
using core::task::AgentModelRouteKind;
using core::task::TaskMessage;
using core::task::TaskMessageRole;

using ::orvo::testing::outcome_text;

TEST_F(TaskStoreTest, NewTaskRowsAndDetail) {
  const auto task = add_task("t1");
  EXPECT_EQ(first_value(db(), "SELECT execution_mode FROM tasks"), "fast-edit");
  EXPECT_EQ(first_value(db(), "SELECT status FROM tasks"), "queued");
  // regex_match covers the whole text, so a stamp needs exactly nine fraction digits and a closing
  // Z. At this fixed width and in UTC, comparing two stamps as strings gives the same order as
  // comparing them as times.
  const std::regex stamp("^[0-9]{4}-..-..T..:..:..\\.[0-9]{9}Z$");
  for (std::string_view column : {"created_at", "updated_at"}) {
    const std::string value = first_value(db(), fmt::format("SELECT {} FROM tasks", column));
    EXPECT_TRUE(std::regex_match(value, stamp)) << value;
  }
  EXPECT_TRUE(std::regex_match(first_value(db(), "SELECT created_at FROM task_messages"), stamp));
  const auto detail = VALUE_OR_FAIL(store->tasks().get_task("t1"));
  EXPECT_EQ(detail.task, task);
  ASSERT_EQ(detail.messages.size(), 1u);
  EXPECT_EQ(detail.messages[0].content, task.scope.instruction);
}

TEST_F(TaskStoreTest, NewTaskRefusals) {
  auto task = add_task("t1");
  const auto message = MUST(TaskMessage::create("t2", 0, TaskMessageRole::User, "Summarise", clock.clock()));
  core::task::AgentTask second = task;
  second.id = "t2";
  second.scope.task_id = "t2";
  // The Scope carries its own copy of the task id, so the hash is taken again after that copy
  // changes. Otherwise t2 would hold the hash of t1's Scope, and the refusals below could come
  // from that instead of the attempt or the message.
  second.scope_hash = MUST(core::scope::scope_hash(second.scope));
  second.attempt = 1;
  EXPECT_EQ(outcome_text(validate_new_task(second, message, kT1)),
            "invalid local content: a new task must be queued at attempt zero without a proposal");
  second.attempt = 0;
  TaskMessage padded = message;
  // With the attempt back at zero, only the message is off. One trailing blank is enough, since
  // the content has to equal the Scope instruction exactly and is not trimmed before the
  // comparison.
  padded.content += " ";
  EXPECT_EQ(outcome_text(validate_new_task(second, padded, kT1)),
            "invalid local content: the initial task message must be sequence zero and match the Scope "
            "instruction");
  // The lookup accepts only table names it knows, so tasks is refused even though a row t1 exists
  // there. For documents the name passes and the missing row itself is reported.
  EXPECT_EQ(outcome_text(ensure_task_lookup_exists(db(), "tasks", "t1")),
            "invalid local content: unsupported task repository lookup table tasks");
  EXPECT_EQ(outcome_text(ensure_task_lookup_exists(db(), "documents", "nope")),
            "document nope was not found");
}

TEST_F(TaskStoreTest, StoredValuesAreCheckedOnLoad) {
  struct Row {
    std::string name;
    std::string sql;
    std::string expected;  // "ok", or the start of the error text
  };
  // Check constraints are switched off, or the immutability trigger is dropped, because the
  // database would otherwise reject the damaging UPDATE and nothing bad would reach the loader.
  // The hash row swaps a leading 0 for 1 and any other leading digit for 0, so the stored hash
  // differs from the real one whatever it was. The offset row is 16:00 at +08:00, which is
  // 08:00:00.000000500 in UTC and has to load as kT0.
  const std::vector<Row> rows = {
      {"json status", "PRAGMA ignore_check_constraints = ON; UPDATE tasks SET status = 'awaitingReview'",
       "invalid local content: unknown persisted task status awaitingReview"},
      {"capital status", "PRAGMA ignore_check_constraints = ON; UPDATE tasks SET status = 'Queued'",
       "invalid local content: unknown persisted task status Queued"},
      {"hash digit",
       "DROP TRIGGER tasks_scope_is_immutable; UPDATE tasks SET scope_hash = "
       "(CASE substr(scope_hash, 1, 1) WHEN '0' THEN '1' ELSE '0' END) || substr(scope_hash, 2)",
       "invalid local content: task t1 has a corrupt immutable Scope"},
      {"unreadable scope", "DROP TRIGGER tasks_scope_is_immutable; UPDATE tasks SET scope_json = '[]'",
       "JSON"},
      {"bad origin",
       "DROP TRIGGER tasks_origin_is_immutable; UPDATE tasks SET origin_json = '{\"kind\":\"robot\"}'",
       "JSON"},
      {"created with an offset", "UPDATE tasks SET created_at = '2027-01-15T16:00:00.000000500+08:00'", "ok"},
      {"bad created_at", "UPDATE tasks SET created_at = 'yesterday'",
       "invalid local content: invalid timestamp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    add_task("t1");
    sql(row.sql);
    const auto detail = store->tasks().get_task("t1");
    if (row.expected == "ok") {
      ASSERT_OK(detail);
      EXPECT_EQ(detail->task.created_at, kT0);
    } else if (row.expected == "JSON") {
      ASSERT_FALSE(detail.has_value());
      // JSON in the table is a marker, not text to look for: the error code alone is compared
      // here, so the parser's own wording may change without breaking the row.
      EXPECT_EQ(detail.error().code(), StorageErrc::Serialization);
    } else {
      ASSERT_FALSE(detail.has_value());
      EXPECT_TRUE(detail.error().message().starts_with(row.expected)) << detail.error().message();
    }
  }
}

TEST_F(TaskStoreTest, TriggersKeepTheStoredTask) {
  add_task("t1");
  const std::string before = body("t1");
  // The Scope trigger guards more than the Scope JSON and its hash: entry point, execution mode
  // and purpose are frozen with it, while the origin has a trigger and a text of its own.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"UPDATE tasks SET scope_hash = replace(scope_hash, substr(scope_hash, 1, 1), 'f')",
       "task scope is immutable"},
      {"UPDATE tasks SET entry_point = 'inline'", "task scope is immutable"},
      {"UPDATE tasks SET execution_mode = 'document-loop-v1'", "task scope is immutable"},
      {"UPDATE tasks SET task_purpose = 'conversation'", "task scope is immutable"},
      {"UPDATE tasks SET origin_json = "
       "'{\"kind\":\"externalAgent\",\"integrationId\":\"i\",\"label\":\"l\"}'",
       "task origin is immutable"},
  };
  for (const auto& [statement, text] : rows) {
    const auto result = db().execute(statement);
    ASSERT_FALSE(result.has_value()) << statement;
    EXPECT_NE(result.error().message().find(text), std::string::npos) << result.error().message();
    // Comparing the rendered task after each refused statement shows that the UPDATE left nothing
    // behind, and it also keeps the next row starting from the same state.
    EXPECT_EQ(body("t1"), before);
  }
}

TEST_F(TaskStoreTest, MessageLimits) {
  add_task("t1");
  const auto message = [&](std::int64_t sequence, std::string content,
                           TaskMessageRole role = TaskMessageRole::Tool) {
    return MUST(TaskMessage::create("t1", sequence, role, std::move(content), clock.clock()));
  };
  // 511 more messages fit (512 in all); the 513th is refused and stores nothing.
  for (std::int64_t i = 1; i < 512; ++i) ASSERT_OK(insert_message(db(), message(i, "m")));
  // The contents here add up to only a few hundred bytes, so this refusal comes from the number of
  // messages and not from their size, although both limits report the same error.
  EXPECT_EQ(outcome_text(insert_message(db(), message(512, "m"))),
            StorageError::task_message_too_large().message());
  EXPECT_EQ(first_value(db(), "SELECT COUNT(*) FROM task_messages"), "512");
  EXPECT_EQ(VALUE_OR_FAIL(load_messages(db(), "t1")).size(), 512u);
  EXPECT_EQ(VALUE_OR_FAIL(next_message_sequence(db(), "t1")), 512);
}

TEST_F(TaskStoreTest, MessageBytesInAll) {
  add_task("t1");
  const auto tool = [&](std::int64_t sequence, std::string content) {
    return MUST(
        TaskMessage::create("t1", sequence, TaskMessageRole::Tool, std::move(content), clock.clock()));
  };
  std::string full;
  for (int i = 0; i < 16'000; ++i) full += "\U0001F600";  // 64,000 bytes
  // The count starts with the 9 bytes of the first message that add_task stored. After that, 65
  // full messages fit: 9 + 65 * 64,000 = 4,160,009. The rest is 34,295 bytes, made of 8,573
  // four-byte characters and 3 ASCII letters.
  std::int64_t total = static_cast<std::int64_t>(std::string_view("Summarise").size());
  std::int64_t sequence = 1;
  while (total + 64'000 <= kMaxTaskMessageBytesTotal) {
    ASSERT_OK(insert_message(db(), tool(sequence++, full)));
    total += 64'000;
  }
  // The rest, to exactly 4,194,304 bytes: four-byte characters and ASCII.
  const std::int64_t rest = kMaxTaskMessageBytesTotal - total;
  std::string last;
  for (std::int64_t i = 0; i < rest / 4; ++i) last += "\U0001F600";
  last += std::string(static_cast<std::size_t>(rest % 4), 'a');
  if (last.empty()) last = "a";
  ASSERT_OK(insert_message(db(), tool(sequence++, last)));
  // The cast to BLOB makes length count bytes. On text SQLite counts characters, which would give
  // about a quarter of the figure here.
  EXPECT_EQ(first_value(db(), "SELECT SUM(length(CAST(content AS BLOB))) FROM task_messages"),
            std::to_string(kMaxTaskMessageBytesTotal));
  // One more byte is refused. Only 67 messages are stored by now, far below the 512 allowed, so it
  // is the byte total that decides.
  EXPECT_EQ(outcome_text(insert_message(db(), tool(sequence, "c"))),
            StorageError::task_message_too_large().message());
  ASSERT_OK(load_messages(db(), "t1"));
}

TEST_F(TaskStoreTest, HistoryOverALimitDoesNotLoad) {
  add_task("t1");
  // The printf call repeats x 4,001 times. That is too long for a user message, whereas the tool
  // messages in MessageBytesInAll hold 16,000 characters and load, so the limit depends on the
  // role. The row goes in through SQL because the point is the check on loading, which get_task
  // has to pass on.
  sql("INSERT INTO task_messages (message_id, task_id, sequence, role, content, created_at) VALUES "
      "('m5', 't1', 5, 'user', printf('%.*c', 4001, 'x'), '2027-01-15T08:00:00.000000000Z')");
  EXPECT_EQ(outcome_text(load_messages(db(), "t1")), StorageError::task_message_too_large().message());
  EXPECT_EQ(outcome_text(store->tasks().get_task("t1")), StorageError::task_message_too_large().message());
  sql("UPDATE task_messages SET content = 'x' WHERE message_id = 'm5'");
  sql("INSERT INTO task_messages (message_id, task_id, sequence, role, content, created_at) VALUES "
      "('m1', 't1', 1, 'user', 'y', '2027-01-15T08:00:00Z')");
  // The stored sequences are 0, 1 and 5, with 1 inserted last. The answer 6 shows that the next
  // number is the highest plus one, not the row count and not the successor of the newest row;
  // gaps are not filled.
  EXPECT_EQ(VALUE_OR_FAIL(next_message_sequence(db(), "t1")), 6);
}

// Builds a platform route, in which the fallback reason, host, model and fingerprint have to stay
// empty. The initialiser is positional, so it depends on the order of the fields in
// AgentModelRoute.
AgentModelRoute platform(std::int64_t attempt) {
  return {attempt,     AgentModelRouteKind::Platform, std::nullopt, std::nullopt, std::nullopt, kT1,
          std::nullopt};
}
// Builds a byok route that passes validation by default; callers override one part at a time. The
// defaults also cover two allowed forms: a host with a port and a model name with a blank inside,
// as opposed to one at its start.
AgentModelRoute byok(std::int64_t attempt, std::string host = "api.example.test:8443",
                     std::string model = "m 1", std::string fingerprint = std::string(64, 'a')) {
  return {attempt,
          AgentModelRouteKind::Byok,
          AgentModelFallbackReason::PersonalDailyQuotaExhausted,
          host,
          model,
          kT1,
          fingerprint};
}

TEST_F(TaskStoreTest, RouteShapes) {
  struct Row {
    std::string name;
    AgentModelRoute route;
    bool valid;
  };
  // These three start from a valid route and break one rule each: byok needs a fallback reason,
  // and platform may carry neither a host nor a fingerprint.
  auto without_reason = byok(1);
  without_reason.fallback_reason.reset();
  auto platform_with_host = platform(1);
  platform_with_host.endpoint_host = "h";
  auto platform_with_fingerprint = platform(1);
  platform_with_fingerprint.configuration_fingerprint = std::string(64, 'a');
  const std::vector<Row> rows = {
      {"platform", platform(1), true},
      {"byok", byok(1), true},
      {"attempt 0", platform(0), false},
      {"no fallback", without_reason, false},
      {"host 255", byok(1, std::string(255, 'h')), true},
      {"host 256", byok(1, std::string(256, 'h')), false},
      {"host of 128 two-byte characters",
       byok(1,
            [] {
              // Each of these characters takes two bytes in UTF-8, so the host is 256 bytes long,
              // one over the 255 allowed, though it has only 128 characters.
              std::string host;
              for (int i = 0; i < 128; ++i) host += "é";
              return host;
            }()),
       false},
      {"host with slash", byok(1, "api.example.test/v1"), false},
      {"host with blank", byok(1, "api example"), false},
      {"host with at", byok(1, "user@api"), false},
      {"model 256", byok(1, "h", std::string(256, 'm')), true},
      {"model 257", byok(1, "h", std::string(257, 'm')), false},
      {"model line feed", byok(1, "h", "m\n1"), false},
      {"model padded", byok(1, "h", " m"), false},
      {"upper-case fingerprint", byok(1, "h", "m", std::string(63, 'a') + "A"), false},
      {"platform with host", platform_with_host, false},
      {"platform with fingerprint", platform_with_fingerprint, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome_text(validate_model_route(row.route)),
              row.valid ? "ok" : "invalid local content: task model route is invalid")
        << row.name;
  }
}

TEST_F(TaskStoreTest, RouteTransitions) {
  add_task("t1");
  auto tasks = store->tasks();
  const std::string stale = "invalid local content: task model route attempt is stale";
  const std::string invalid = "invalid local content: task model route transition is invalid";
  // Attempt 0: every route is stale.
  EXPECT_EQ(outcome_text(tasks.record_task_model_route("t1", platform(1))), stale);
  // The shape check comes before the comparison with the task's attempt: route attempt 0 equals
  // the stored attempt, yet it is refused as invalid, not as stale.
  EXPECT_EQ(outcome_text(tasks.record_task_model_route("t1", platform(0))),
            "invalid local content: task model route is invalid");
  sql("UPDATE tasks SET attempt = 1, status = 'running'");
  // A platform route stores no model, and joining NULL with || would turn the whole text into
  // NULL, hence the ifnull.
  const auto updated = [&] {
    return first_value(db(), "SELECT updated_at || route || ifnull(model, '') FROM task_model_routes");
  };
  ASSERT_OK(tasks.record_task_model_route("t1", platform(1)));
  auto again = platform(1);
  again.updated_at = core::Timestamp::from_unix(kT1.unix_seconds() + 1);
  ASSERT_OK(tasks.record_task_model_route("t1", again));
  EXPECT_EQ(updated(), format_timestamp(again.updated_at) + "platform");
  // Within one attempt a route may move from platform to byok, but not back. From then on host,
  // model and fingerprint are to be repeated as they are; the calls below try a return to
  // platform, another model and another fingerprint.
  ASSERT_OK(tasks.record_task_model_route("t1", byok(1)));
  EXPECT_EQ(outcome_text(tasks.record_task_model_route("t1", platform(1))), invalid);
  EXPECT_EQ(outcome_text(tasks.record_task_model_route("t1", byok(1, "api.example.test:8443", "other"))),
            invalid);
  EXPECT_EQ(outcome_text(tasks.record_task_model_route(
                "t1", byok(1, "api.example.test:8443", "m 1", std::string(64, 'b')))),
            invalid);
  ASSERT_OK(tasks.record_task_model_route("t1", byok(1)));
  // The repeated byok route carries kT1, one second before the last platform update, and the row
  // shows kT1 again. The stored time is the one given by the caller, not the latest seen.
  EXPECT_EQ(updated(), format_timestamp(kT1) + "byokm 1");
  const std::string before = body("t1");
  // The same rule is also held by a trigger, so a direct UPDATE that bypasses the repository fails
  // too.
  const auto rollback = db().execute("UPDATE task_model_routes SET model = 'other'");
  ASSERT_FALSE(rollback.has_value());
  EXPECT_NE(rollback.error().message().find("task model route is fixed after switching to byok"),
            std::string::npos);
  EXPECT_EQ(body("t1"), before);
  EXPECT_EQ(outcome_text(tasks.record_task_model_route("nope", platform(1))), "task nope was not found");
  // A later attempt: the earlier one is stale, the new row is the latest.
  sql("UPDATE tasks SET attempt = 3");
  EXPECT_EQ(outcome_text(tasks.record_task_model_route("t1", platform(1))), stale);
  // Platform is accepted again although attempt 1 ended on byok, because the switch binds only the
  // attempt it was made in.
  ASSERT_OK(tasks.record_task_model_route("t1", platform(3)));
  const auto latest = VALUE_OR_FAIL(load_latest_model_route(db(), "t1"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->attempt, 3);
  // A stored text the codec does not know fails the detail.
  sql("PRAGMA ignore_check_constraints = ON; UPDATE task_model_routes SET route = 'Platform' WHERE attempt = "
      "3");
  // body renders a failed load as its error text, which is why the message can be searched for
  // here.
  EXPECT_NE(body("t1").find("task model route is invalid"), std::string::npos);
}

}  // namespace
}  // namespace orvo::storage::testing
