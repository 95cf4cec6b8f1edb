/*
 * Checks that the limiter hands out a bounded number of permits, makes further runs wait, and
 * takes permits back when they are destroyed. HeldRuns supplies the concurrent runs: its threads
 * acquire a permit, count themselves under a mutex and wait for the test to release them. The
 * remaining tests use the limiter directly for moved permits, exceptions and poisoning.
 */
#include "desktop/state/agent_task_run_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/state/app_state.h"

namespace orvo::desktop::state {
namespace {

// Runs that hold their permit until the test lets them go, counting how many
// hold one at once.
class HeldRuns {
 public:
  explicit HeldRuns(AgentTaskRunLimiter& limiter) : m_limiter(limiter) {}

  // The threads use this object through `this`, so release_all() has to join them before it is
  // destroyed. Destroying a joinable std::thread ends the process.
  void start(int count) {
    for (int i = 0; i < count; ++i) {
      m_threads.emplace_back([this] {
        // Acquired before m_mutex is locked, so a run blocked here does not keep the others from
        // counting themselves or being released.
        auto permit = m_limiter.acquire();
        ASSERT_TRUE(permit.has_value());
        std::unique_lock lock(m_mutex);
        ++m_running;
        ++m_started;
        m_highest = std::max(m_highest, m_running);
        m_changed.notify_all();
        // Releases are counted, so one given before a run reaches this wait is not lost.
        m_changed.wait(lock, [this] { return m_released > 0; });
        --m_released;
        // The count drops before the permit goes back, since the permit is destroyed last. A
        // successor therefore cannot push m_highest above the number of permits really out.
        --m_running;
        m_changed.notify_all();
      });
    }
  }
  void wait_started(int count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_started >= count; });
  }
  void release_one() {
    std::lock_guard lock(m_mutex);
    ++m_released;
    m_changed.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(m_mutex);
      // Far more than the four runs started here, so each remaining run finds a release. The inner
      // block unlocks the mutex before the joins, because the runs need it to finish.
      m_released += 100;
      m_changed.notify_all();
    }
    for (auto& thread : m_threads) thread.join();
    m_threads.clear();
  }
  int started() {
    std::lock_guard lock(m_mutex);
    return m_started;
  }
  int highest() {
    std::lock_guard lock(m_mutex);
    return m_highest;
  }

 private:
  AgentTaskRunLimiter& m_limiter;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_running = 0;
  int m_started = 0;
  int m_highest = 0;
  int m_released = 0;
  std::vector<std::thread> m_threads;
};

TEST(AgentTaskRunLimiter, TheApplicationStateAdmitsThreeRuns) {
  AppState state;
  EXPECT_EQ(state.agent_task_run_limiter().max(), 3U);
  EXPECT_EQ(state.agent_task_run_limiter().active(), 0U);
}

TEST(AgentTaskRunLimiter, AFourthRunWaitsUntilOneEnds) {
  AgentTaskRunLimiter limiter;
  HeldRuns runs(limiter);
  runs.start(4);
  runs.wait_started(3);
  // The fourth is blocked in acquire: all three permits are out.
  EXPECT_EQ(limiter.active(), 3U);
  EXPECT_EQ(runs.started(), 3);
  // One release ends one of the three runs, and its permit admits the fourth: started goes from 3
  // to 4 while the highest stays 3.
  runs.release_one();
  runs.wait_started(4);
  runs.release_all();
  EXPECT_EQ(runs.highest(), 3);
  EXPECT_EQ(limiter.active(), 0U);
}

TEST(AgentTaskRunLimiter, AReleaseAtZeroStaysAtZero) {
  AgentTaskRunLimiter limiter;
  // No permit is out. Had the count gone below zero, the acquire below would not bring it to 1.
  limiter.release();
  EXPECT_EQ(limiter.active(), 0U);
  {
    auto permit = limiter.acquire();
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(limiter.active(), 1U);
    // Moving hands the permit over without giving it back, so the count stays 1 until the block
    // ends.
    AgentTaskRunPermit moved = *std::move(permit);
    EXPECT_EQ(limiter.active(), 1U);
  }
  EXPECT_EQ(limiter.active(), 0U);
}

TEST(AgentTaskRunLimiter, ARunThatThrowsGivesItsPermitBack) {
  // With a single permit, one lost during unwinding would leave the acquire at the end blocked
  // forever.
  AgentTaskRunLimiter limiter(1);
  EXPECT_THROW(
      {
        auto permit = limiter.acquire();
        ASSERT_TRUE(permit.has_value());
        throw std::runtime_error("run failed");
      },
      std::runtime_error);
  EXPECT_EQ(limiter.active(), 0U);
  EXPECT_FALSE(limiter.poisoned());
  auto next = limiter.acquire();
  EXPECT_TRUE(next.has_value());
}

TEST(AgentTaskRunLimiter, APoisonedLimiterAnswersTheRuntimeError) {
  AgentTaskRunLimiter limiter(1);
  auto held = limiter.acquire();
  ASSERT_TRUE(held.has_value());
  // A waiter already blocked is answered too.
  std::optional<CommandResult<AgentTaskRunPermit>> waited;
  // The only permit is held, so poisoning is what lets this acquire return. The answer is the same
  // whether the thread blocks before or after the poisoning.
  std::thread waiter([&] { waited.emplace(limiter.acquire()); });
  limiter.poison_for_test();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().to_json(),
            R"({"code":"AGENT_RUNTIME_ERROR","message":"Agent 执行线程暂时不可用，请重试。"})");
  EXPECT_EQ(limiter.acquire().error(), waited->error());
  // Releasing a poisoned limiter changes nothing.
  held = std::unexpected(CommandError::make("X", "x"));
  // The assignment destroyed the held permit, yet the count still shows it.
  EXPECT_EQ(limiter.active(), 1U);
}

}  // namespace
}  // namespace orvo::desktop::state
