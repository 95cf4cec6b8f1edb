// The lift of every store failure into the command error the page receives:
// code, message, whether a diagnostic is recorded, and its event code; and
// the conversions TRY applies, which give the same errors as the explicit lift.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/command_error.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/ipc/command_definition.h"
#include "storage/storage_error.h"
#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop {
namespace {

using storage::SqliteFailure;
using storage::StorageErrc;
using storage::StorageError;

struct StorageErrorCase {
  StorageError error;
  std::string_view code;
  std::string_view message;
  bool diagnosed;
  std::string_view event_code;
};

std::vector<StorageErrorCase> every_variant() {
  constexpr std::string_view kLocal = "本地数据操作未完成，请重试。";
  constexpr std::string_view kInvalid = "文档内容已发生变化或数据无效，请刷新后重试。";
  return {
      {StorageError::sqlite({5, 5, "database is locked"}), "LOCAL_STORAGE_ERROR", kLocal, true,
       "sqlite_locking_failure"},
      {StorageError::serialization("expected value at line 1"), "LOCAL_STORAGE_ERROR", kLocal, true,
       "serialization_failure"},
      {StorageError::unsupported_schema(9, 4), "UNSUPPORTED_SCHEMA",
       "本地数据由更新版本的 Orvo Plen 创建，请升级应用后重试。", true, "unsupported_schema"},
      {StorageError::not_found("document", "d1"), "NOT_FOUND", "找不到目标文档或内容，请刷新后重试。", false,
       "entity_not_found"},
      {StorageError::already_exists("document", "d1"), "LOCAL_STORAGE_ERROR", kLocal, false,
       "entity_already_exists"},
      {StorageError::change_id_collision("c1"), "CHANGE_ID_COLLISION", "检测到重复的本地更改，请重试。",
       false, "change_id_collision"},
      {StorageError::revision_conflict("d1", 3, 4), "REVISION_CONFLICT", "文档已发生变化，请刷新后重试。",
       false, "revision_conflict"},
      {StorageError::not_latest_change("c1", "c2"), "NOT_LATEST_CHANGE", "只能撤销最近一次更改。", false,
       "not_latest_change"},
      {StorageError::nothing_to_undo("d1"), "NOTHING_TO_UNDO", "当前文档没有可撤销的更改。", false,
       "nothing_to_undo"},
      {StorageError::invalid_task_state("t1", "accept", "running"), "INVALID_TASK_STATE",
       "当前任务状态不支持这项操作。", false, "invalid_task_state"},
      {StorageError::proposal_task_mismatch("t1", "p1"), "PROPOSAL_TASK_MISMATCH", "这项修改不属于当前任务。",
       false, "proposal_task_mismatch"},
      {StorageError::task_context_too_large("workspace"), "WORKSPACE_CONTEXT_TOO_LARGE",
       "工作区任务读取的内容超过本地上限。", false, "task_context_too_large"},
      {StorageError::task_context_too_large("Workspace"), "DOCUMENT_CONTEXT_TOO_LARGE",
       "当前文档内容超过本地 Agent 上限。", false, "task_context_too_large"},
      {StorageError::task_context_too_large("document"), "DOCUMENT_CONTEXT_TOO_LARGE",
       "当前文档内容超过本地 Agent 上限。", false, "task_context_too_large"},
      {StorageError::task_context_too_large(""), "DOCUMENT_CONTEXT_TOO_LARGE",
       "当前文档内容超过本地 Agent 上限。", false, "task_context_too_large"},
      {StorageError::task_message_too_large(), "TASK_MESSAGE_TOO_LARGE", "任务指令或历史消息超过本地上限。",
       false, "task_message_too_large"},
      {StorageError::invalid_data("block kind is unknown"), "INVALID_CHANGE", kInvalid, false,
       "invalid_persisted_data"},
      {StorageError(core::DomainError::invalid_block("block has no id")), "INVALID_CHANGE", kInvalid, false,
       "domain_validation_failure"},
  };
}

TEST(CommandErrorFromStorage, EveryVariantHasItsCodeMessageAndEventCode) {
  std::vector<StorageErrorCase> cases = every_variant();
  // Every variant of the store's error stands in the table at least once.
  std::vector<bool> seen(storage::kStorageErrcCount, false);
  for (const StorageErrorCase& c : cases) seen[static_cast<std::size_t>(c.error.code())] = true;
  for (int i = 0; i < storage::kStorageErrcCount; ++i) {
    EXPECT_TRUE(seen[i]) << storage::storage_errc_name(static_cast<StorageErrc>(i));
  }
  for (const StorageErrorCase& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    testing::RecordingDiagnostics diagnostics;
    CommandError error = CommandError::from(c.error);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(storage_event_code(c.error), c.event_code);
    auto records = diagnostics.records();
    if (c.diagnosed) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].category, "storage");
      EXPECT_EQ(records[0].event_code, c.event_code);
      EXPECT_EQ(records[0].source, "native_command");
      EXPECT_EQ(records[0].user_facing_code, std::optional<std::string>(std::string(c.code)));
      EXPECT_EQ(error.diagnostic_id(), std::optional<std::string>("diag-1"));
      EXPECT_EQ(error.message(), std::string(c.message) + "（诊断编号：diag-1）");
    } else {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(error.diagnostic_id(), std::nullopt);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.to_json(),
                "{\"code\":\"" + std::string(c.code) + "\",\"message\":\"" + std::string(c.message) + "\"}");
    }
    // The store's own text never reaches the page.
    std::string own = c.error.message();
    if (!own.empty()) {
      EXPECT_EQ(error.to_json().find(own), std::string::npos);
    }
  }
}

TEST(CommandErrorFromStorage, SqliteFailuresAreNamedByTheirPrimaryResultCode) {
  struct SqliteCase {
    int primary;
    int extended;
    std::string_view event_code;
  };
  // Primary codes as SQLite defines them; extended codes carry the primary in the low byte.
  const SqliteCase cases[] = {
      {3, 3, "sqlite_permission_denied"},                  // SQLITE_PERM
      {8, 8 | (1 << 8), "sqlite_permission_denied"},       // SQLITE_READONLY_RECOVERY
      {23, 23, "sqlite_permission_denied"},                // SQLITE_AUTH
      {5, 5 | (2 << 8), "sqlite_locking_failure"},         // SQLITE_BUSY_SNAPSHOT
      {6, 6, "sqlite_locking_failure"},                    // SQLITE_LOCKED
      {15, 15, "sqlite_locking_failure"},                  // SQLITE_PROTOCOL
      {7, 7, "sqlite_resource_limit"},                     // SQLITE_NOMEM
      {18, 18, "sqlite_resource_limit"},                   // SQLITE_TOOBIG
      {10, 10 | (3 << 8), "sqlite_io_failure"},            // SQLITE_IOERR_WRITE
      {14, 14, "sqlite_io_failure"},                       // SQLITE_CANTOPEN
      {11, 11, "sqlite_database_corrupt"},                 // SQLITE_CORRUPT
      {26, 26, "sqlite_database_corrupt"},                 // SQLITE_NOTADB
      {13, 13, "sqlite_disk_full"},                        // SQLITE_FULL
      {17, 17, "sqlite_schema_changed"},                   // SQLITE_SCHEMA
      {19, 19 | (8 << 8), "sqlite_constraint_violation"},  // SQLITE_CONSTRAINT_PRIMARYKEY
      {1, 1, "sqlite_failure"},                            // SQLITE_ERROR
      {2, 2, "sqlite_failure"},                            // SQLITE_INTERNAL
      {4, 4, "sqlite_failure"},                            // SQLITE_ABORT
      {9, 9, "sqlite_failure"},                            // SQLITE_INTERRUPT
      {12, 12, "sqlite_failure"},                          // SQLITE_NOTFOUND
      {20, 20, "sqlite_failure"},                          // SQLITE_MISMATCH
      {21, 21, "sqlite_failure"},                          // SQLITE_MISUSE
      {22, 22, "sqlite_failure"},                          // SQLITE_NOLFS
      {25, 25, "sqlite_failure"},                          // SQLITE_RANGE
      {99, 99, "sqlite_failure"},                          // not a code SQLite defines
      {0, 0, "sqlite_api_failure"},                        // raised without a SQLite result code
  };
  for (const SqliteCase& c : cases) {
    SCOPED_TRACE(c.primary);
    StorageError error = StorageError::sqlite(SqliteFailure{c.primary, c.extended, "message"});
    EXPECT_EQ(storage_event_code(error), c.event_code);
    testing::RecordingDiagnostics diagnostics;
    CommandError lifted = CommandError::from(error);
    EXPECT_EQ(lifted.code(), "LOCAL_STORAGE_ERROR");
    auto records = diagnostics.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event_code, c.event_code);
  }
}

// One body per error that converts from the store's (or the model's) error:
// TRY lifts the failure, or the value goes on.
CommandResult<int> command_body(storage::StorageResult<int> stored) { return TRY(std::move(stored)) + 1; }
CommandResult<int> command_body_of_model(core::DomainResult<int> checked) {
  return TRY(std::move(checked)) + 1;
}
ipc::CommandOutcome command_handler(storage::StorageResult<int> stored) {
  return std::to_string(TRY(std::move(stored)));
}
document_agent_runtime::RunnerResult<int> runner_step(storage::StorageResult<int> stored) {
  return TRY(std::move(stored)) + 1;
}

// The explicit lift with the diagnostics it records.
struct Lifted {
  CommandError error;
  std::vector<testing::RecordedDiagnostic> records;
};
template <class Lift>
Lifted lifted_by(Lift lift) {
  testing::RecordingDiagnostics diagnostics;
  CommandError error = lift();
  return {std::move(error), diagnostics.records()};
}

TEST(ErrorConversions, TryLiftsEveryStoreFailureAsTheExplicitLiftDoes) {
  for (const StorageErrorCase& c : every_variant()) {
    SCOPED_TRACE(c.error.debug_string());
    const Lifted expected = lifted_by([&] { return CommandError::from(c.error); });
    ASSERT_EQ(expected.records.size(), c.diagnosed ? 1u : 0u);
    EXPECT_EQ(expected.error.code(), c.code);

    const Lifted body = lifted_by([&] { return command_body(std::unexpected(c.error)).error(); });
    EXPECT_EQ(body.error, expected.error);
    EXPECT_EQ(body.error.to_json(), expected.error.to_json());
    ASSERT_EQ(body.records.size(), expected.records.size());
    if (!body.records.empty()) {
      EXPECT_EQ(body.records[0].event_code, expected.records[0].event_code);
      EXPECT_EQ(body.records[0].user_facing_code, expected.records[0].user_facing_code);
    }

    const Lifted handler = lifted_by([&] {
      ipc::CommandOutcome outcome = command_handler(std::unexpected(c.error));
      return std::get<CommandError>(outcome.error());
    });
    EXPECT_EQ(handler.error, expected.error);
    EXPECT_EQ(handler.records.size(), expected.records.size());

    // The runner keeps the store's error unchanged and records nothing.
    testing::RecordingDiagnostics diagnostics;
    const auto step = runner_step(std::unexpected(c.error));
    ASSERT_FALSE(step.has_value());
    const auto* storage = std::get_if<document_agent_runtime::runner_error::Storage>(&step.error());
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->error, c.error);
    EXPECT_EQ(document_agent_runtime::runner_error_name(step.error()), "Storage");
    EXPECT_TRUE(diagnostics.records().empty());
  }
  EXPECT_EQ(command_body(41).value(), 42);
  EXPECT_EQ(command_handler(41).value(), "41");
  EXPECT_EQ(runner_step(41).value(), 42);
}

TEST(ErrorConversions, TryLiftsAModelRefusalAsTheStoreCarriesIt) {
  const core::DomainError refusals[] = {
      core::DomainError::invalid_block("block has no id"),
      core::DomainError::revision_conflict(3, 4),
      core::DomainError::stale_block_hash("b1", "aa", "bb"),
      core::DomainError::too_many_patch_operations(100),
  };
  for (const core::DomainError& refusal : refusals) {
    SCOPED_TRACE(refusal.message());
    const Lifted expected = lifted_by([&] { return CommandError::from(StorageError(refusal)); });
    const Lifted body = lifted_by([&] { return command_body_of_model(std::unexpected(refusal)).error(); });
    EXPECT_EQ(body.error, expected.error);
    EXPECT_EQ(body.error.code(), "INVALID_CHANGE");
    EXPECT_EQ(body.error.message(), "文档内容已发生变化或数据无效，请刷新后重试。");
    EXPECT_TRUE(body.records.empty());
  }
  EXPECT_EQ(command_body_of_model(1).value(), 2);
}

// A body that answers the store's result as its own: the return converts it,
// as a lambda given its command result type does under the store's lock.
CommandResult<int> command_answer(storage::StorageResult<int> stored) { return stored; }
CommandResult<void> command_answer_void(storage::StorageResult<void> stored) { return stored; }

TEST(ErrorConversions, AReturnedStoreResultLiftsOnceAsTheExplicitLiftDoes) {
  for (const StorageErrorCase& c : every_variant()) {
    SCOPED_TRACE(c.error.debug_string());
    const Lifted expected = lifted_by([&] { return CommandError::from(c.error); });
    const Lifted answers[] = {
        lifted_by([&] { return command_answer(std::unexpected(c.error)).error(); }),
        lifted_by([&] { return command_answer_void(std::unexpected(c.error)).error(); }),
    };
    for (const Lifted& answer : answers) {
      EXPECT_EQ(answer.error, expected.error);
      EXPECT_EQ(answer.error.to_json(), expected.error.to_json());
      ASSERT_EQ(answer.records.size(), expected.records.size());
      if (!answer.records.empty()) {
        EXPECT_EQ(answer.records[0].event_code, expected.records[0].event_code);
        EXPECT_EQ(answer.records[0].user_facing_code, expected.records[0].user_facing_code);
      }
    }
  }
  EXPECT_EQ(command_answer(41).value(), 41);
  EXPECT_TRUE(command_answer_void({}).has_value());
}

}  // namespace
}  // namespace orvo::desktop
