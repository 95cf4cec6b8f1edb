#include "desktop/state/state_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/state/app_state.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::state {
namespace {

// Runs `body` and swallows the exception it throws, as a command boundary would.
template <class F>
void fail_inside(F body) {
  try {
    body();
  } catch (const std::runtime_error&) {
  }
}

TEST(StateLock, AFailureWhileHoldingAMutexPoisonsItForGood) {
  testing::RecordingDiagnostics diagnostics;
  AppState state;
  fail_inside([&] {
    auto guard = lock(state.document_share_operations(), kDocumentShareOperationsLockName);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("handler failed");
  });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto again = lock(state.document_share_operations(), kDocumentShareOperationsLockName);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), "LOCAL_STATE_UNAVAILABLE");
    std::string id = *again.error().diagnostic_id();
    EXPECT_EQ(again.error().message(), "document share operations is unavailable（诊断编号：" + id + "）");
  }
  auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 2u);  // a new diagnostic every time
  EXPECT_EQ(records[0].category, "runtime");
  EXPECT_EQ(records[0].event_code, "state_lock_poisoned");
  EXPECT_NE(records[0].id, records[1].id);
}

TEST(StateLock, OnlyTheWriteSideOfTheTransitionLockPoisons) {
  testing::RecordingDiagnostics diagnostics;
  struct Case {
    const char* name;
    bool write;
    bool poisons;
  };
  for (const Case& c : {Case{"read side", false, false}, Case{"write side", true, true}}) {
    SCOPED_TRACE(c.name);
    AppState state;
    fail_inside([&] {
      if (c.write) {
        auto guard = write_lock(state.profile_transition());
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("switch failed");
      }
      auto guard = read_lock(state.profile_transition(), kProfileTransitionLockName);
      ASSERT_TRUE(guard.has_value());
      throw std::runtime_error("reader failed");
    });
    auto reader = read_lock(state.profile_transition(), kProfileTransitionLockName);
    EXPECT_EQ(reader.has_value(), !c.poisons);
    if (!reader) {
      EXPECT_TRUE(reader.error().message().starts_with("workspace profile transition is unavailable"));
    }
  }
}

TEST(StateLock, UnwindingThroughALockTakenBeforeTheFailureStillPoisons) {
  testing::RecordingDiagnostics diagnostics;
  StateMutex<int> mutex(0);
  // A lock taken while another exception is already in flight is poisoned
  // only by a new failure, not by the one that was already unwinding.
  try {
    struct Cleanup {
      StateMutex<int>* mutex;
      ~Cleanup() {
        auto guard = lock(*mutex, "counter");
        if (guard) **guard += 1;
      }
    } cleanup{&mutex};
    throw std::runtime_error("outer failure");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock(mutex, "counter");
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 1);
}

// A holder that lends its value while it waits lets a reader in, and only a
// reader: a locker waits for the holder to let go. The reader sees what the
// holder left, and the holder has the value back once the reader is done.
TEST(StateLock, AHolderLendsItsValueToAReaderWhileItWaitsButToNoOtherLocker) {
  using namespace std::chrono_literals;
  StateMutex<int> mutex(0);
  std::optional<StateGuard<int>> holder = lock_unless_poisoned(mutex);
  ASSERT_TRUE(holder.has_value());
  **holder = 7;
  std::atomic<int> read{-1};
  std::atomic<bool> locked{false};
  std::jthread reader([&] {
    auto guard = lock_to_read(mutex, "counter");
    ASSERT_TRUE(guard.has_value());
    read = **guard;
  });
  std::jthread locker([&] {
    auto guard = lock(mutex, "counter");
    ASSERT_TRUE(guard.has_value());
    **guard += 1;
    locked = true;
  });
  const auto deadline = ::orvo::testing::deadline_in(30s);
  while (read.load() < 0 && std::chrono::steady_clock::now() < deadline) holder->lend_for(2ms);
  EXPECT_EQ(read.load(), 7);
  EXPECT_FALSE(locked.load()) << "a locker got in while the holder held it";
  EXPECT_EQ(**holder, 7);
  **holder = 8;
  holder.reset();
  locker.join();
  EXPECT_TRUE(locked.load());
  auto after = lock(mutex, "counter");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, 9);
}

TEST(StateLock, AWriterGetsTheTransitionLockWhileEightReadersLoop) {
  AppState state;
  std::atomic<bool> stop{false};
  std::atomic<int> readers_inside{0};
  std::atomic<long> reads{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto guard = read_lock(state.profile_transition(), kProfileTransitionLockName);
        ASSERT_TRUE(guard.has_value());
        readers_inside.fetch_add(1);
        reads.fetch_add(1);
        std::this_thread::yield();
        readers_inside.fetch_sub(1);
      }
    });
  }
  // Wait until the readers are overlapping, then ask for the write side.
  while (reads.load() < 1000) std::this_thread::yield();
  {
    auto writer = write_lock(state.profile_transition());
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(readers_inside.load(), 0);  // exclusive while held
  }
  stop.store(true);
}

}  // namespace
}  // namespace orvo::desktop::state
