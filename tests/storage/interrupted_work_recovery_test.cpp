/*
 * Runs recovery steps against an in-memory database and checks which of them ran and what error
 * came back.
 */
#include "storage/store_handle/interrupted_work_recovery.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

TEST(InterruptedWorkRecovery, RunsStepsInOrderAndStopsAtTheFirstFailure) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  std::vector<std::string> ran;
  InterruptedWorkRecovery recovery;
  // Makes a step that records its name before it may fail, so a failing step still shows in ran.
  // The name and flag are copied because the inner lambda outlives this call; ran is shared by
  // reference.
  const auto step = [&ran](std::string name, bool fails) {
    return [&ran, name, fails](Database&) -> StorageResult<void> {
      ran.push_back(name);
      if (fails) return std::unexpected(StorageError::invalid_data(name + " failed"));
      return {};
    };
  };
  recovery.add("source parses", step("source parses", false));
  recovery.add("document-agent runs", step("document-agent runs", true));
  recovery.add("tasks", step("tasks", false));
  EXPECT_EQ(recovery.step_names(),
            (std::vector<std::string_view>{"source parses", "document-agent runs", "tasks"}));

  const auto result = recovery.run(db);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid local content: document-agent runs failed");
  // The third step is absent because the failure of the second ended the run.
  EXPECT_EQ(ran, (std::vector<std::string>{"source parses", "document-agent runs"}));
}

TEST(InterruptedWorkRecovery, AnEmptyListSucceeds) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(InterruptedWorkRecovery{}.run(db));
}

}  // namespace
}  // namespace orvo::storage
