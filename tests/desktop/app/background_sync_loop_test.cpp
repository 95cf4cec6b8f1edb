// The background sync loop against driven clocks, a scripted display and a
// fake round: which ticks run a round, how failures back off and which rounds
// are announced. Times are whole seconds since the loop started.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "desktop/app/background_sync.h"
#include "desktop/app/background_sync_schedule.h"
#include "desktop/platform/display_state.h"
#include "desktop/platform/shell/shell_types.h"
#include "desktop/state/app_state.h"
#include "tests/desktop/support/command_shell.h"

namespace orvo::desktop::app {
namespace {

using std::chrono::seconds;

// A round as the fake plays it: its answer and how long it takes.
struct ScriptedRound {
  bool ok = true;
  bool changed = false;
  int takes = 0;
};

// A default script has an unfocused window, an awake display, no local work and a clock that ends
// the loop at its first tick, so a case sets only what differs.
struct LoopScript {
  MainWindowFocus focus = MainWindowFocus::NotFocused;
  // Whether local work waits at a given tick time; none when empty.
  std::function<bool(int)> local_work;
  // Rounds in order; once they run out every round succeeds unchanged.
  std::vector<ScriptedRound> rounds;
  // Extra wall-clock seconds that pass before the tick at the key's time.
  std::map<int, int> wall_jumps;
  // Tick times at which the display is asleep.
  std::function<bool(int)> display_asleep;
  // The last time at which a tick may still run, inclusive: with 36 the tick at 36 runs its round
  // and the one at 38 ends the loop.
  int run_until = 0;
};

// Both lists hold seconds of the monotonic clock. An announcement is stamped after the round's
// duration has been added, so a round that takes time is announced later than its start.
struct LoopTrace {
  std::vector<int> round_starts;
  std::vector<int> announcements;
};

// One object plays clocks, display and host, so all its answers follow the same m_now. Nothing
// really waits: time moves in sleep by the tick and in run_round by the scripted duration, which
// makes the expected tick times exact.
class ScriptedLoop final : public BackgroundSyncClocks,
                           public platform::DisplayState,
                           public BackgroundSyncHost {
 public:
  explicit ScriptedLoop(LoopScript script) : m_script(std::move(script)) {}

  MonotonicInstant monotonic_now() override { return MonotonicInstant{} + seconds(m_now); }
  // The wall clock has its own counter on a fixed base. It parts from m_now only through
  // wall_jumps, which is how a case shows the loop a gap that the monotonic clock does not have.
  WallClockTime wall_clock_now() override { return WallClockTime{} + seconds(1'700'000'000 + m_wall); }
  // The stop token is ignored because run() passes one that can never be stopped. The false answer
  // past run_until is what ends the loop.
  bool sleep(seconds tick, std::stop_token) override {
    m_now += static_cast<int>(tick.count());
    m_wall += static_cast<int>(tick.count());
    // The jump is looked up after m_now has advanced, so key 58 changes the wall clock that the
    // tick at 58 reads. A key on which no tick lands has no effect.
    if (auto jump = m_script.wall_jumps.find(m_now); jump != m_script.wall_jumps.end())
      m_wall += jump->second;
    return m_now <= m_script.run_until;
  }
  bool main_display_active() override { return !m_script.display_asleep || !m_script.display_asleep(m_now); }
  MainWindowFocus main_window_focus() override { return m_script.focus; }
  bool has_local_work() override { return m_script.local_work && m_script.local_work(m_now); }
  SyncRoundResult run_round() override {
    m_trace.round_starts.push_back(m_now);
    ScriptedRound round;
    if (m_next < m_script.rounds.size()) round = m_script.rounds[m_next++];
    // Both clocks move, so a long round also shifts the ticks after it: one that starts at 2 and
    // takes 7 ends at 9, and the next ticks come at 11 and 13.
    m_now += round.takes;
    m_wall += round.takes;
    if (round.ok) return SyncRoundResult{CommandResult<void>{}, round.changed};
    // A failed round still carries its changed flag, since the loop has to announce it like a
    // successful one.
    return SyncRoundResult{std::unexpected(CommandError::make("SYNC_FAILED", "failed")), round.changed};
  }
  void announce_workspace_updated() override { m_trace.announcements.push_back(m_now); }

  LoopTrace run() {
    run_background_sync_loop(*this, *this, *this, std::stop_token{});
    return m_trace;
  }

 private:
  LoopScript m_script;
  int m_now = 0;
  int m_wall = 0;
  std::size_t m_next = 0;
  LoopTrace m_trace;
};

bool loop_always(int) { return true; }

std::vector<ScriptedRound> loop_failures(int n) {
  return std::vector<ScriptedRound>(static_cast<std::size_t>(n), ScriptedRound{false, false, 0});
}

using MainFocus = MainWindowFocus;

struct LoopCase {
  const char* name;
  std::function<void(LoopScript&)> script;
  std::vector<int> round_starts;
  std::vector<int> announcements;
};

TEST(BackgroundSyncLoop, RunsRoundsAtTheTicksTheRulesAllow) {
  const std::vector<LoopCase> cases = {
      // Each failure waits 5, 10, 20, 40, 80, 160, then 300 s, counted from
      // the end of the round and met at the next 2-second tick.
      {"failures back off to the cap",
       [](LoopScript& s) {
         s.focus = MainFocus::Focused;
         s.local_work = loop_always;
         // Twelve failures outlast the nine rounds that fit before 1000, so the script does not
         // run out and turn into successes.
         s.rounds = loop_failures(12);
         s.run_until = 1000;
       },
       {2, 8, 18, 38, 78, 158, 318, 618, 918},
       {}},
      {"one success starts the back-off again at 5 s",
       [](LoopScript& s) {
         s.focus = MainFocus::Focused;
         s.local_work = loop_always;
         // The success at 18 lets the tick at 20 run. That round's failure waits 5 s, to 25, met
         // at 26, and the next waits 10 s, to 36. Had the count survived the success, the failure
         // at 20 would have waited 20 s.
         s.rounds = {{false}, {false}, {true}, {false}, {false}, {false}};
         s.run_until = 36;
       },
       {2, 8, 18, 20, 26, 36},
       {}},
      {"focused without local work: every 60 s",
       [](LoopScript& s) {
         s.focus = MainFocus::Focused;
         s.run_until = 200;
       },
       {60, 120, 180},
       {}},
      {"unfocused: every 300 s", [](LoopScript& s) { s.run_until = 700; }, {300, 600}, {}},
      {"missing window: every 300 s",
       [](LoopScript& s) {
         s.focus = MainFocus::Missing;
         s.run_until = 700;
       },
       {300, 600},
       {}},
      {"local work runs a round at the next tick",
       [](LoopScript& s) {
         // Ticks fall on even seconds here, so only the question at 30 is answered yes. Without
         // local work the unfocused window would have waited until 300.
         s.local_work = [](int t) { return t == 30 || t == 31; };
         s.run_until = 100;
       },
       {30},
       {}},
      {"with local work and the service failing, rounds keep the back-off cadence",
       [](LoopScript& s) {
         s.local_work = loop_always;
         s.rounds = loop_failures(3);
         s.run_until = 30;
       },
       {2, 8, 18},
       {}},
      {"a 10 s wall-clock gap settles 15 s",
       [](LoopScript& s) {
         s.focus = MainFocus::Focused;
         // The tick at 58 sees 2 + 8 = 10 s of wall time since the tick at 56 and holds rounds
         // until 73. The round due at 60 therefore runs at 74, and the 60 s interval counts from
         // there to 134.
         s.wall_jumps = {{58, 8}};
         s.run_until = 140;
       },
       {74, 134},
       {}},
      {"a wall clock going backwards settles 15 s",
       [](LoopScript& s) {
         s.focus = MainFocus::Focused;
         // The wall clock reads 28 s earlier at 58 than it did at 56, and the same hold until 73
         // applies.
         s.wall_jumps = {{58, -30}};
         s.run_until = 100;
       },
       {74},
       {}},
      {"a 9 s gap does not settle",
       [](LoopScript& s) {
         s.focus = MainFocus::Focused;
         // The tick at 58 sees 2 + 7 = 9 s, one second below the limit, so the round due at 60
         // runs on time.
         s.wall_jumps = {{58, 7}};
         s.run_until = 100;
       },
       {60},
       {}},
      {"an 8 s round makes the next tick settle 15 s",
       [](LoopScript& s) {
         s.local_work = loop_always;
         // The round started at 2 ends at 10, and the next tick, at 12, comes 10 s of wall time
         // after the last one. The hold lasts until 27, met at 28.
         s.rounds = {{true, false, 8}};
         s.run_until = 30;
       },
       {2, 28, 30},
       {}},
      {"a 7 s round does not",
       [](LoopScript& s) {
         s.local_work = loop_always;
         s.rounds = {{true, false, 7}};
         s.run_until = 14;
       },
       {2, 11, 13},
       {}},
      {"a display that wakes settles 15 s",
       [](LoopScript& s) {
         s.local_work = loop_always;
         // The tick at 12 is the first to find the display awake, so the hold lasts until 27, met
         // at 28. Local work waits from the start, yet no round runs while the display sleeps.
         s.display_asleep = [](int t) { return t <= 10; };
         s.run_until = 30;
       },
       {28, 30},
       {}},
      {"the event follows every changed round, failed or not",
       [](LoopScript& s) {
         s.local_work = loop_always;
         // The failure at 6 waits 5 s and is met at 12. The failure at 12 is the second in a row
         // and waits 10 s, to 22, where the last scripted round succeeds and the ticks run freely
         // again.
         s.rounds = {{true, true}, {true, false}, {false, true}, {false, false}, {true, true}};
         s.run_until = 30;
       },
       {2, 4, 6, 12, 22, 24, 26, 28, 30},
       {2, 6, 22}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopScript script;
    c.script(script);
    const LoopTrace trace = ScriptedLoop(std::move(script)).run();
    EXPECT_EQ(trace.round_starts, c.round_starts);
    EXPECT_EQ(trace.announcements, c.announcements);
  }
}

TEST(BackgroundSyncLoop, BackoffAndIntervalTables) {
  const std::vector<int> expected = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  // The argument counts from zero: 0 gives the wait after the first failure.
  for (std::uint32_t n = 0; n < expected.size(); ++n)
    EXPECT_EQ(background_sync_backoff(n), seconds(expected[n])) << n;
  // The largest count must still answer the cap, so the doubling may not overflow or wrap to a
  // short wait.
  EXPECT_EQ(background_sync_backoff(std::numeric_limits<std::uint32_t>::max()), seconds(300));
  EXPECT_EQ(background_sync_interval(MainWindowFocus::Focused), seconds(60));
  EXPECT_EQ(background_sync_interval(MainWindowFocus::NotFocused), seconds(300));
  EXPECT_EQ(background_sync_interval(MainWindowFocus::Missing), seconds(300));
}

TEST(BackgroundSyncLoop, ASuccessClearsTheBackOff) {
  BackgroundSyncSchedule schedule(MonotonicInstant{}, WallClockTime{}, true);
  // The third failure leaves its own wait of 20 s, not the sum of 5, 10 and 20, because a wait
  // counts from the end of the round that failed.
  for (int i = 0; i < 3; ++i) schedule.round_finished(MonotonicInstant{}, false);
  EXPECT_EQ(schedule.consecutive_failures(), 3U);
  EXPECT_EQ(schedule.backoff_until(), MonotonicInstant{} + seconds(20));
  schedule.round_finished(MonotonicInstant{} + seconds(100), true);
  EXPECT_EQ(schedule.consecutive_failures(), 0U);
  EXPECT_FALSE(schedule.backoff_until().has_value());
}

// The focus question as the in-process shell answers it on its main loop.
TEST(BackgroundSyncLoop, OnlyAVisibleActiveMainWindowCountsAsFocused) {
  testing::CommandShell commands({});
  auto& shell = commands.shell;
  EXPECT_EQ(shell_main_window_focus(shell), MainWindowFocus::Missing);
  platform::shell::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main).has_value());
  platform::shell::WindowSpec other;
  other.label = "other";
  ASSERT_TRUE(shell.create_window(other).has_value());
  ASSERT_TRUE(shell.show_window("main").has_value());
  // Main is visible at this point but another window is active, so being shown is not enough.
  ASSERT_TRUE(shell.focus_window("other").has_value());
  EXPECT_EQ(shell_main_window_focus(shell), MainWindowFocus::NotFocused);
  ASSERT_TRUE(shell.focus_window("main").has_value());
  EXPECT_EQ(shell_main_window_focus(shell), MainWindowFocus::Focused);
  ASSERT_TRUE(shell.hide_window("main").has_value());
  EXPECT_EQ(shell_main_window_focus(shell), MainWindowFocus::NotFocused);
  // The window "other" still exists here: Missing depends on the main window alone.
  ASSERT_TRUE(shell.destroy_window("main").has_value());
  EXPECT_EQ(shell_main_window_focus(shell), MainWindowFocus::Missing);
}

// The thread sleeps between ticks; a stop ends the sleep, and the join
// returns without waiting for a tick.
TEST(BackgroundSyncLoop, TheThreadEndsWhenAskedToStop) {
  testing::CommandShell commands(
      {}, [](platform::shell::Shell& shell) { shell.manage(std::make_shared<state::AppState>()); });
  // The test passes by finishing: a thread that missed the stop would hang it at the join.
  start_background_sync(commands.shell);
  request_background_sync_stop(commands.shell);
  stop_background_sync(commands.shell);
  stop_background_sync(commands.shell);  // a second stop finds nothing to wait for
}

}  // namespace
}  // namespace orvo::desktop::app
