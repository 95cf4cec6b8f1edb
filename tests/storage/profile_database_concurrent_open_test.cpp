// Several connections opening one store file at the same moment, as several
// processes do (the application, its document agent, a second launch): every
// open succeeds, the file is migrated and copied once, and every opener
// settles on the same default records.

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "storage/migrations/migration_runner.h"
#include "storage/profile_store/profile_store.h"
#include "tests/storage/first_value.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

constexpr int kOpeners = 8;
constexpr int kRounds = 5;

// One opener's result. Either `error` is set and the other fields keep their defaults, or the open
// succeeded; `backup` then has a value when that open reports a migration backup.
struct OpenOutcome {
  std::optional<StorageError> error;
  BootstrapState state;
  std::optional<std::filesystem::path> backup;
};

// Starts the openers together and returns their outcomes in thread order. The vector gets its full
// size up front so the references held by the threads stay valid, and each thread writes to its
// own element, so no lock is needed.
std::vector<OpenOutcome> open_all_at_once(const std::filesystem::path& path) {
  std::vector<OpenOutcome> outcomes(kOpeners);
  std::latch start(kOpeners);
  std::vector<std::jthread> openers;
  for (OpenOutcome& outcome : outcomes) {
    openers.emplace_back([&start, &outcome, &path] {
      // Nobody proceeds until all eight threads have arrived, which makes the opens overlap
      // instead of following thread creation.
      start.arrive_and_wait();
      auto store = ProfileStore::open_durable(path, RecoverInterruptedWork::No);
      if (!store) {
        outcome.error = store.error();
        return;
      }
      outcome.state = store->bootstrap_state();
      outcome.backup = store->migration_backup_path();
    });
  }
  // The threads must finish before the return: they write into `outcomes` and hold references to
  // `start`, both locals of this function.
  openers.clear();  // joins
  return outcomes;
}

std::size_t backup_count(const std::filesystem::path& dir) {
  std::size_t count = 0;
  // The comparison is a bool and adds 0 or 1.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    count += entry.path().extension() == ".bak";
  return count;
}

TEST(ConcurrentOpen, EveryOpenerOfOneFileSucceedsAndOneMigratesIt) {
  // Version 0 means no file exists beforehand, so the openers also race to create it; version 20
  // seeds an older file that has to be migrated.
  for (const std::uint32_t version : {0u, 20u}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "version " << version << ", round " << round);
      TempDirectory dir;
      const auto path = dir.file("workspace.sqlite3");
      if (version > 0) {
        // This connection closes at the end of the block, before the openers start.
        Database db = VALUE_OR_FAIL(Database::open(path));
        ASSERT_OK(db.execute("PRAGMA foreign_keys = 1"));
        ASSERT_OK(migrate_to(db, version));
      }
      const std::vector<OpenOutcome> outcomes = open_all_at_once(path);
      int reported_backups = 0;
      for (const OpenOutcome& outcome : outcomes) {
        ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
        // Equal states mean the openers agree on the default record IDs, not merely that each
        // found some.
        EXPECT_EQ(outcome.state, outcomes.front().state);
        reported_backups += outcome.backup.has_value();
      }
      // Only the opener that migrated copied the file.
      EXPECT_EQ(reported_backups, version > 0 ? 1 : 0);
      EXPECT_EQ(backup_count(dir.path()), version > 0 ? 1u : 0u);

      Database db = VALUE_OR_FAIL(Database::open(path, OpenMode::ReadOnly));
      EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), kSchemaVersion);
      EXPECT_EQ(testing::first_value(db, "PRAGMA integrity_check"), "ok");
      // The three counts are joined as text, not added. A second workspace made by a losing opener
      // would give "211".
      EXPECT_EQ(testing::first_value(db,
                                     "SELECT (SELECT count(*) FROM workspaces) || "
                                     "(SELECT count(*) FROM devices) || (SELECT count(*) FROM documents)"),
                "111");
    }
  }
}

}  // namespace
}  // namespace orvo::storage
