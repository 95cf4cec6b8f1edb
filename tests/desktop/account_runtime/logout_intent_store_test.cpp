/*
 * Tests the file store that holds at most one pending logout intent, guarded by a separate lock
 * file. An intent is persisted, stabilized if its directory flush was not confirmed, used through
 * run_if_current and finally cleared, and each later step must name the stored intent.
 * SessionChanged reports an intent or state that does not fit, while CoordinationUnavailable
 * reports a file, lock or record that cannot be used. Directory flushes fail through
 * SwitchableSync, and the other file steps fail through the callback given to DurableFiles.
 */
#include "desktop/account_runtime/logout_intent_store.h"

#include "tests/desktop/account_runtime/account_file_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/id/new_id.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::account_runtime {
namespace {

namespace fs = std::filesystem;
using ::orvo::testing::names_with;
using ::orvo::testing::read_file_bytes;
using ::orvo::testing::write_file_bytes;
using E = AccountClientError;

// A directory flush that fails while `failing` is set.
class SwitchableSync final : public LogoutIntentDirectorySync {
 public:
  AccountResult<void> sync(const fs::path&) override {
    // Counted before the failure check, so failed flushes count too and a test can see whether a
    // flush was repeated.
    ++calls;
    if (failing) return std::unexpected(E::CoordinationUnavailable);
    return {};
  }
  bool failing = false;
  int calls = 0;
};

// Each call draws a new id, so two intents differ even with equal generation and scope. Tests use
// a second call as an intent that does not match.
LogoutIntent intent(std::uint64_t generation = 7, LogoutScope scope = LogoutScope::CurrentDevice) {
  return {core::new_id(), generation, scope};
}

// The "state" directory is not created here, so the store has to cope without it and create it on
// the first persist. All stores from make() share one sync object, so setting `failing` also
// affects stores that already exist.
class LogoutIntentStoreTest : public ::testing::Test {
 protected:
  fs::path intent_path() const { return dir.path() / "state" / kLogoutIntentFileName; }
  fs::path lock_path() const { return dir.path() / "state" / kLogoutIntentLockFileName; }
  FileLogoutIntentStore make(DurableFiles files = DurableFiles()) {
    return FileLogoutIntentStore(intent_path(), lock_path(), sync, std::move(files));
  }
  orvo::testing::TempDirectory dir;
  std::shared_ptr<SwitchableSync> sync = std::make_shared<SwitchableSync>();
};

TEST(LogoutIntentRecord, CompactInKeyOrderAndReadStrictly) {
  LogoutIntent i{"0190f000-0000-7000-8000-000000000000", 42, LogoutScope::AllDevices};
  const std::string text = encode_logout_intent(i);
  EXPECT_EQ(
      text,
      R"({"schema_version":1,"intent_id":"0190f000-0000-7000-8000-000000000000","generation":42,"scope":"all_devices"})");
  EXPECT_EQ(decode_logout_intent(text).value(), i);
  // Python's reader with a pair hook that refuses duplicate keys accepts it.
  auto python = orvo::testing::run_command(
      "python3 -c 'import json,sys\n"
      "def hook(pairs):\n"
      "    keys=[k for k,_ in pairs]\n"
      "    assert len(keys)==len(set(keys))\n"
      "    return dict(pairs)\n"
      "print(list(json.loads(sys.argv[1], object_pairs_hook=hook)))' '" +
      text + "'");
  EXPECT_EQ(python.exit_code, 0);
  // Python dicts keep insertion order, so the printed list shows the order of the keys in the
  // text. A duplicate key would fail the assert in the hook and give a non-zero exit code.
  EXPECT_EQ(python.out, "['schema_version', 'intent_id', 'generation', 'scope']\n");
}

TEST_F(LogoutIntentStoreTest, EdgeCasesOfTheRecordsLife) {
  auto store = make();
  const LogoutIntent i = intent();
  const LogoutIntent j = intent(8, LogoutScope::AllDevices);
  // With no record, load succeeds with nullopt and discard_unreadable has nothing to do, but clear
  // refuses because no stored intent matches.
  EXPECT_EQ(store.load().value(), std::nullopt);
  EXPECT_TRUE(store.discard_unreadable());
  EXPECT_EQ(store.clear(i).error(), E::SessionChanged);

  // The value tells whether a flush is still owed: false here, since the directory flush
  // succeeded, and true when it failed.
  EXPECT_EQ(store.persist(i).value(), false);
  const auto written = read_file_bytes(intent_path());
  struct stat info {};
  ASSERT_EQ(::stat(intent_path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone. The lock file follows the same rule.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lock_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(store.load().value(), i);
  // The store has a single slot: neither the same intent nor another one may overwrite it. The
  // byte comparison below shows that the refused calls did not rewrite the file.
  EXPECT_EQ(store.persist(i).error(), E::SessionChanged);
  EXPECT_EQ(store.persist(j).error(), E::SessionChanged);
  EXPECT_EQ(read_file_bytes(intent_path()), written);
  // A record that reads well is not discarded, so this call cannot drop a valid pending logout.
  EXPECT_EQ(store.discard_unreadable().error(), E::SessionChanged);
  EXPECT_EQ(store.stabilize(i).error(), E::SessionChanged);  // the persist was confirmed

  int runs = 0;
  auto action = [&]() -> AccountResult<void> {
    ++runs;
    return {};
  };
  // The action runs only if the given intent equals the stored one. j differs, so the counter must
  // stay at 0.
  EXPECT_EQ(store.run_if_current(j, action).error(), E::SessionChanged);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(store.run_if_current(i, action));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store.clear(j).error(), E::SessionChanged);
  EXPECT_TRUE(store.clear(i));
  EXPECT_EQ(store.clear(i).error(), E::SessionChanged);
  EXPECT_EQ(store.load().value(), std::nullopt);
  EXPECT_TRUE(names_with(intent_path().parent_path(), ".account-logout-intent.json.tmp-").empty());
}

TEST_F(LogoutIntentStoreTest, UnconfirmedFlushesAreRepeated) {
  auto store = make();
  const LogoutIntent i = intent();
  sync->failing = true;
  // The record is already in place when the directory flush fails, so persist still succeeds and
  // returns true to ask for a stabilize. The load below finds the record.
  EXPECT_EQ(store.persist(i).value(), true);
  EXPECT_EQ(store.load().value(), i);
  // The intent is compared before the flush is tried: with a failing sync, a wrong intent still
  // gives SessionChanged.
  EXPECT_EQ(store.stabilize(intent()).error(), E::SessionChanged);
  EXPECT_EQ(store.stabilize(i).error(), E::CoordinationUnavailable);
  sync->failing = false;
  EXPECT_TRUE(store.stabilize(i));
  EXPECT_EQ(store.stabilize(i).error(), E::SessionChanged);

  sync->failing = true;
  // The file is removed before the flush fails, so clear reports an error although the record is
  // gone. The same store then accepts clear(i) once more, where a record that was simply absent
  // gives SessionChanged.
  EXPECT_EQ(store.clear(i).error(), E::CoordinationUnavailable);
  EXPECT_FALSE(fs::exists(intent_path()));
  sync->failing = false;
  const int before = sync->calls;
  EXPECT_TRUE(store.clear(i));  // only the flush is repeated
  EXPECT_EQ(sync->calls, before + 1);
  EXPECT_EQ(store.clear(i).error(), E::SessionChanged);
}

// A failure of each flush, rename and removal of a persist and a clear:
// nothing half-written, no temporary left, the record as before or as after.
TEST_F(LogoutIntentStoreTest, AFailureAtEachStepLeavesAWholeRecordOrNone) {
  struct Row {
    FileStep step;
    bool in_persist;
  };
  // SyncFile and Rename strike a persist before the record is in place, so no file may exist
  // afterwards. Remove strikes a clear, so the record must survive whole.
  const std::vector<Row> rows = {
      {FileStep::SyncFile, true}, {FileStep::Rename, true}, {FileStep::Remove, false}};
  for (const Row& row : rows) {
    fs::remove_all(intent_path().parent_path());
    // Returning true makes the step fail, and every occurrence of the row's step fails.
    auto store = make(DurableFiles([&](FileStep step, const fs::path&) { return step == row.step; }));
    const LogoutIntent i = intent();
    if (row.in_persist) {
      EXPECT_EQ(store.persist(i).error(), E::CoordinationUnavailable);
      EXPECT_FALSE(fs::exists(intent_path()));
    } else {
      // A second store without faults writes the record, so the faulty one has to clear what it
      // finds on disk and not what it wrote itself.
      auto working = make();
      ASSERT_TRUE(working.persist(i));
      EXPECT_EQ(store.clear(i).error(), E::CoordinationUnavailable);
      EXPECT_EQ(working.load().value(), i);
    }
    // The prefix covers names with both the tmp- and the quarantine- ending.
    EXPECT_TRUE(names_with(intent_path().parent_path(), ".account-logout-intent.json.").empty());
  }
  // The directory flush, through its own seam.
  fs::remove_all(intent_path().parent_path());
  auto store = make();
  sync->failing = true;
  // Unlike the steps above, a failed directory flush is not an error for persist, because the
  // record is already readable.
  EXPECT_EQ(store.persist(intent()).value(), true);
}

TEST_F(LogoutIntentStoreTest, UnreadableRecordsFailToLoadAndAreMovedAside) {
  const std::string id = core::new_id();
  struct Row {
    std::string name;
    std::string bytes;
  };
  // Every row departs from a valid record in one respect. In the last one it is the length alone,
  // as the JSON is followed by spaces.
  const std::vector<Row> rows = {
      {"schema version 2",
       R"({"schema_version":2,"intent_id":")" + id + R"(","generation":1,"scope":"all_devices"})"},
      {"generation 0",
       R"({"schema_version":1,"intent_id":")" + id + R"(","generation":0,"scope":"all_devices"})"},
      {"extra key",
       R"({"schema_version":1,"intent_id":")" + id + R"(","generation":1,"scope":"all_devices","x":1})"},
      {"repeated key", R"({"schema_version":1,"schema_version":1,"intent_id":")" + id +
                           R"(","generation":1,"scope":"all_devices"})"},
      {"unknown scope",
       R"({"schema_version":1,"intent_id":")" + id + R"(","generation":1,"scope":"everything"})"},
      {"not a UUID", R"({"schema_version":1,"intent_id":"x","generation":1,"scope":"all_devices"})"},
      {"4,097 bytes", R"({"schema_version":1,"intent_id":")" + id +
                          R"(","generation":1,"scope":"all_devices"})" + std::string(4097 - 108, ' ')},
  };
  for (const Row& row : rows) {
    fs::remove_all(intent_path().parent_path());
    fs::create_directories(intent_path().parent_path());
    write_file_bytes(intent_path(), row.bytes);
    auto store = make();
    EXPECT_EQ(store.load().error(), E::CoordinationUnavailable) << row.name;
    // load only reports the bad record. Moving it aside takes this separate call, which keeps the
    // bytes under a quarantine name.
    EXPECT_TRUE(store.discard_unreadable()) << row.name;
    EXPECT_EQ(store.load().value(), std::nullopt) << row.name;
    auto moved = names_with(intent_path().parent_path(), ".account-logout-intent.json.quarantine-");
    ASSERT_EQ(moved.size(), 1u) << row.name;
    EXPECT_EQ(read_file_bytes(intent_path().parent_path() / moved[0]), row.bytes) << row.name;
  }
  // Guards the padding arithmetic: the bare record is 33 bytes before the id, 36 of id and 39
  // after, so 108, and 3,989 spaces bring it to 4,097. A changed record format would shift the
  // size and fail here.
  EXPECT_EQ(rows.back().bytes.size(), 4097u);
}

TEST_F(LogoutIntentStoreTest, ALinkedRecordIsNeverFollowedAndTheLinkItselfIsMovedAside) {
  fs::create_directories(intent_path().parent_path());
  const fs::path target = dir.path() / "target.json";
  // This store works on the target directly. It puts a valid record there, so the failing load
  // through the link is due to the link and not to the content.
  auto working = FileLogoutIntentStore(dir.path() / "target.json", dir.path() / "other.lock", sync);
  const LogoutIntent i = intent();
  ASSERT_TRUE(working.persist(i));
  fs::create_symlink(target, intent_path());
  auto store = make();
  EXPECT_EQ(store.load().error(), E::CoordinationUnavailable);
  EXPECT_TRUE(store.discard_unreadable());
  auto moved = names_with(intent_path().parent_path(), ".account-logout-intent.json.quarantine-");
  ASSERT_EQ(moved.size(), 1u);
  // readlink answers for a link only, so this shows that the link itself was renamed and not
  // copied as a file.
  auto link =
      orvo::testing::run_command("readlink '" + (intent_path().parent_path() / moved[0]).string() + "'");
  EXPECT_EQ(link.out, target.string() + "\n");
  EXPECT_EQ(working.load().value(), i);  // the target is untouched
}

TEST_F(LogoutIntentStoreTest, ALockPathThatIsADirectoryIsMovedAsideAndRecreated) {
  // Creates a directory where the lock file belongs, so no operation can take the lock.
  fs::create_directories(lock_path());
  auto store = make();
  EXPECT_EQ(store.load().error(), E::CoordinationUnavailable);
  EXPECT_EQ(store.persist(intent()).error(), E::CoordinationUnavailable);
  EXPECT_TRUE(store.discard_unreadable());
  // discard_unreadable repairs the lock as well as the record: the directory gets a quarantine
  // name and a regular file takes its place, after which the same store can persist.
  EXPECT_TRUE(fs::is_regular_file(lock_path()));
  EXPECT_EQ(names_with(lock_path().parent_path(), ".account-logout-intent.lock.quarantine-").size(), 1u);
  EXPECT_TRUE(store.persist(intent()));
}

TEST_F(LogoutIntentStoreTest, AnotherHolderOfTheLockMakesEveryOperationFailAtOnce) {
  auto store = make();
  const LogoutIntent i = intent();
  ASSERT_TRUE(store.persist(i));
  if (orvo::testing::run_command("command -v flock").exit_code != 0)
    GTEST_SKIP() << "util-linux flock missing";
  // -o: the lock stays with flock itself, so ending it releases the lock.
  auto started = orvo::testing::run_command("flock -o '" + lock_path().string() +
                                            "' sleep 30 >/dev/null 2>&1 & echo $!");
  // The shell prints the process id of the background flock. Its own output is redirected, so the
  // captured text is that number alone.
  const pid_t holder = static_cast<pid_t>(std::stol(started.out));
  // Wait (bounded) until the other process has the lock.
  ::orvo::testing::wait_until([&] { return !store.load(); }, std::chrono::seconds(5),
                              std::chrono::milliseconds(10));
  int runs = 0;
  EXPECT_EQ(store.load().error(), E::CoordinationUnavailable);
  EXPECT_EQ(store.persist(intent()).error(), E::CoordinationUnavailable);
  EXPECT_EQ(store.stabilize(i).error(), E::CoordinationUnavailable);
  EXPECT_EQ(store
                .run_if_current(i,
                                [&]() -> AccountResult<void> {
                                  // Must not run: without the lock the store cannot know whether
                                  // the intent is still current.
                                  ++runs;
                                  return {};
                                })
                .error(),
            E::CoordinationUnavailable);
  EXPECT_EQ(store.clear(i).error(), E::CoordinationUnavailable);
  EXPECT_EQ(store.discard_unreadable().error(), E::CoordinationUnavailable);
  EXPECT_EQ(account::code(E::CoordinationUnavailable), "ACCOUNT_RUNTIME_ERROR");
  EXPECT_EQ(runs, 0);
  // The child has to be looked up while flock is alive. Once its parent has ended, the sleep
  // belongs to another process and pgrep -P no longer finds it.
  auto sleeper = orvo::testing::run_command("pgrep -P " + std::to_string(holder));
  ::kill(holder, SIGTERM);
  if (!sleeper.out.empty()) ::kill(static_cast<pid_t>(std::stol(sleeper.out)), SIGTERM);
  ::orvo::testing::wait_until([&] { return store.load().has_value(); }, std::chrono::seconds(5),
                              std::chrono::milliseconds(10));
  EXPECT_EQ(store.load().value(), i);
}

TEST_F(LogoutIntentStoreTest, TwoAcquisitionsInOneProcessConflict) {
  auto store = make();
  const LogoutIntent i = intent();
  ASSERT_TRUE(store.persist(i));
  AccountResult<void> inner;
  ASSERT_TRUE(store.run_if_current(i, [&]() -> AccountResult<void> {
    // run_if_current holds the lock while the action runs, so a nested call on the same store
    // fails at once instead of waiting for itself. Actions must therefore not call back into the
    // store.
    inner = store.clear(i);
    return {};
  }));
  EXPECT_EQ(inner.error(), E::CoordinationUnavailable);
  EXPECT_EQ(store.load().value(), i);
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
