/*
 * Drives the quick capture state through sequences of login, profile-transition, verification,
 * open and dismiss calls, and checks whether each is accepted or refused with an exact error code
 * and text. Table cases run their steps in order on a fresh state whose clock the steps move by
 * hand, so the 600-second expiry needs no real waiting. Guards handed out by profile transitions
 * are parked in a vector reached through a file-level pointer, and are released before the state
 * is destroyed. The later tests call the state directly and check the session's contents, the
 * completed record, the pending update, profile keys and opening a session from the application
 * state.
 */
#include "desktop/quick_capture/quick_capture_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/quick_capture/quick_capture_texts.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/profile_records.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::quick_capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A steady clock the test moves by hand.
struct ManualClock {
  // Starting well after the epoch means a time point 600 seconds earlier is still a positive one.
  Clock::time_point now = Clock::time_point{} + 1000h;
  // The returned function keeps a pointer to this object and reads `now` at each call, so a later
  // advance is seen by a state built earlier. The clock must therefore outlive that state and stay
  // at the same address.
  SteadyClock function() {
    return [this] { return now; };
  }
};

// Both busy texts go with the code ACCOUNT_PROFILE_TRANSITION_ACTIVE: this one answers a refused
// begin, the next one a refused open. The wording is spelled out here, so a change in what the
// state answers fails the test.
constexpr std::string_view kBusy = "账户状态正在切换，请稍后重试。";
constexpr std::string_view kBusyOpen = "账户状态正在切换，请稍后再打开快速记录。";
constexpr std::string_view kDraft = "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。";
constexpr std::string_view kExpired = "登录流程已过期，请重新开始。";

// One step on the slot and the session, with the error it answers (empty: ok).
struct Step {
  // Printed with the case name when an expectation fails, to tell which step of a long sequence
  // broke.
  std::string_view what;
  // Gets both the state and the clock, so that calls on the state and jumps in time fit the same
  // table.
  std::function<CommandResult<void>(QuickCaptureRuntimeState&, ManualClock&)> run;
  std::string_view code = {};
  // Compared only when `code` is not empty.
  std::string_view message = {};
};

// Unlike a profile transition, a login hands back no guard. It is held by its id alone, until it
// is finished with the same id or 600 seconds have passed.
CommandResult<void> login(QuickCaptureRuntimeState& state, std::string_view id) {
  return state.begin_account_login_transition(id);
}

// Holds profile-transition guards taken by steps until the case ends.
std::vector<QuickCaptureAccountTransition>* g_guards = nullptr;

// The guard must outlive this call: as a local it would be destroyed on return and free the slot,
// and the next step would find nothing busy. Moving it into the case's vector keeps the transition
// active. `g_guards` must point to a vector before a step calls this.
CommandResult<void> profile(QuickCaptureRuntimeState& state) {
  auto guard = state.begin_account_profile_transition();
  if (!guard) return std::unexpected(guard.error());
  g_guards->push_back(std::move(*guard));
  return {};
}

// Destroying the guards is what releases their transitions. With no guards held this does nothing
// and still succeeds.
CommandResult<void> release_guards(QuickCaptureRuntimeState&) {
  g_guards->clear();
  return {};
}

// Reports only errors. The bool inside the result, which is false when a session was already open,
// is dropped, so a repeated open would also count as success here.
CommandResult<void> open(QuickCaptureRuntimeState& state, std::string key = "guest:a") {
  auto opened = state.open_session(std::move(key), std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

// Moves time for the following steps and cannot fail. Advances add up: 599 s and then 1 s put the
// clock exactly 600 s after the start.
CommandResult<void> advance(ManualClock& clock, std::chrono::seconds by) {
  clock.now += by;
  return {};
}

// A step starts from whatever the earlier steps of its case left behind, so reordering or removing
// one changes what the rest of the case tests.
struct SlotCase {
  std::string_view name;
  std::vector<Step> steps;
};

TEST(QuickCaptureSlot, TransitionsFollowTheTable) {
  // The steps are generic lambdas; storing one in `Step::run` fixes its `auto&` parameters to the
  // state and clock types.
  auto ok = [](std::string_view what, auto run) { return Step{what, run}; };
  // Takes code and text together, because two refusals can share a code and differ only in their
  // text.
  auto refused = [](std::string_view what, auto run, std::string_view code, std::string_view message) {
    return Step{what, run, code, message};
  };
  // The expiry limit is inclusive. A login begun at second 0 still passes its assert at 599, while
  // at 600 both assert and finish answer that it has expired, and a new begin succeeds. Profile
  // guards follow the same limit even when nobody releases them. If a guard expires, a login takes
  // the slot and the old guard is released only then, the login must still hold: a late release
  // may not clear a newer holder.
  const std::vector<SlotCase> cases = {
      {"login then finish frees the slot",
       {ok("begin", [](auto& s, auto&) { return login(s, "f1"); }),
        ok("assert", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); }),
        ok("finish", [](auto& s, auto&) { return s.finish_account_login_transition("f1"); }),
        ok("begin again", [](auto& s, auto&) { return login(s, "f2"); })}},
      {"another flow id is expired and leaves the slot",
       {ok("begin", [](auto& s, auto&) { return login(s, "f1"); }),
        refused(
            "assert other", [](auto& s, auto&) { return s.assert_account_login_transition("f2"); },
            "ACCOUNT_LOGIN_FLOW_EXPIRED", kExpired),
        refused(
            "finish other", [](auto& s, auto&) { return s.finish_account_login_transition("f2"); },
            "ACCOUNT_LOGIN_FLOW_EXPIRED", kExpired),
        ok("the first still holds", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); })}},
      {"two begins in a row: the second is busy",
       {ok("login", [](auto& s, auto&) { return login(s, "f1"); }),
        refused(
            "profile", [](auto& s, auto&) { return profile(s); }, "ACCOUNT_PROFILE_TRANSITION_ACTIVE", kBusy),
        refused(
            "login", [](auto& s, auto&) { return login(s, "f2"); }, "ACCOUNT_PROFILE_TRANSITION_ACTIVE",
            kBusy)}},
      {"a profile transition then a login: busy; released, the login goes",
       {ok("profile", [](auto& s, auto&) { return profile(s); }),
        refused(
            "login", [](auto& s, auto&) { return login(s, "f1"); }, "ACCOUNT_PROFILE_TRANSITION_ACTIVE",
            kBusy),
        refused(
            "assert", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); },
            "ACCOUNT_LOGIN_FLOW_EXPIRED", kExpired),
        ok("release", [](auto& s, auto&) { return release_guards(s); }),
        ok("login", [](auto& s, auto&) { return login(s, "f1"); })}},
      {"a login flow expires at 600 seconds, not before",
       {ok("begin", [](auto& s, auto&) { return login(s, "f1"); }),
        ok("599 s", [](auto&, auto& c) { return advance(c, 599s); }),
        ok("still held", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); }),
        ok("600 s", [](auto&, auto& c) { return advance(c, 1s); }),
        refused(
            "assert", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); },
            "ACCOUNT_LOGIN_FLOW_EXPIRED", kExpired),
        refused(
            "finish", [](auto& s, auto&) { return s.finish_account_login_transition("f1"); },
            "ACCOUNT_LOGIN_FLOW_EXPIRED", kExpired),
        ok("a new begin", [](auto& s, auto&) { return login(s, "f2"); })}},
      {"a guard never released counts as idle after 600 seconds",
       {ok("profile", [](auto& s, auto&) { return profile(s); }),
        refused(
            "open", [](auto& s, auto&) { return open(s); }, "ACCOUNT_PROFILE_TRANSITION_ACTIVE", kBusyOpen),
        ok("600 s", [](auto&, auto& c) { return advance(c, 600s); }),
        ok("open", [](auto& s, auto&) { return open(s); })}},
      {"an expired guard released after a login took the slot leaves the login",
       {ok("profile", [](auto& s, auto&) { return profile(s); }),
        ok("600 s", [](auto&, auto& c) { return advance(c, 600s); }),
        ok("login", [](auto& s, auto&) { return login(s, "f1"); }),
        ok("release", [](auto& s, auto&) { return release_guards(s); }),
        ok("login holds", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); })}},
      {"an open session refuses both begins with the draft text",
       {ok("open", [](auto& s, auto&) { return open(s); }),
        refused(
            "login", [](auto& s, auto&) { return login(s, "f1"); }, "QUICK_CAPTURE_DRAFT_PENDING", kDraft),
        refused(
            "profile", [](auto& s, auto&) { return profile(s); }, "QUICK_CAPTURE_DRAFT_PENDING", kDraft)}},
      {"the slot is checked before the session",
       {ok("login", [](auto& s, auto&) { return login(s, "f1"); }),
        ok("600 s", [](auto&, auto& c) { return advance(c, 600s); }),
        ok("open", [](auto& s, auto&) { return open(s); }),
        refused(
            "profile", [](auto& s, auto&) { return profile(s); }, "QUICK_CAPTURE_DRAFT_PENDING", kDraft)}},
      {"an open login flow lets a capture open; verifying is then refused with the draft text",
       {ok("login", [](auto& s, auto&) { return login(s, "f1"); }),
        ok("open", [](auto& s, auto&) { return open(s); }),
        refused(
            "verify", [](auto& s, auto&) { return s.begin_account_login_verification("f1"); },
            "QUICK_CAPTURE_DRAFT_PENDING", kDraft),
        ok("the flow still holds", [](auto& s, auto&) { return s.assert_account_login_transition("f1"); })}},
      {"while a login is verified no capture opens; its end or the flow's finish lets one open",
       {ok("login", [](auto& s, auto&) { return login(s, "f1"); }),
        ok("verify", [](auto& s, auto&) { return s.begin_account_login_verification("f1"); }),
        refused(
            "open", [](auto& s, auto&) { return open(s); }, "ACCOUNT_PROFILE_TRANSITION_ACTIVE", kBusyOpen),
        ok("verification ends",
           [](auto& s, auto&) -> CommandResult<void> {
             // Ends only the verification, not the login flow: the same id can be verified again
             // further down without a new begin.
             s.end_account_login_verification("f1");
             return {};
           }),
        ok("open", [](auto& s, auto&) { return open(s); }),
        ok("dismiss",
           [](auto& s, auto&) -> CommandResult<void> {
             // The session has to go first, since an open one makes the next verification fail
             // with the draft text.
             s.dismiss(false);
             return {};
           }),
        ok("verify again", [](auto& s, auto&) { return s.begin_account_login_verification("f1"); }),
        ok("finish", [](auto& s, auto&) { return s.finish_account_login_transition("f1"); }),
        ok("open", [](auto& s, auto&) { return open(s); })}},
      {"verifying another or an expired flow is refused as expired",
       {ok("login", [](auto& s, auto&) { return login(s, "f1"); }),
        refused(
            "verify other", [](auto& s, auto&) { return s.begin_account_login_verification("f2"); },
            "ACCOUNT_LOGIN_FLOW_EXPIRED", kExpired),
        ok("verify", [](auto& s, auto&) { return s.begin_account_login_verification("f1"); }),
        ok("600 s", [](auto&, auto& c) { return advance(c, 600s); }),
        ok("open", [](auto& s, auto&) { return open(s); })}},
      {"a preserved dismiss keeps the session; a plain one ends it",
       {ok("open", [](auto& s, auto&) { return open(s); }),
        ok("dismiss preserved",
           [](auto& s, auto&) -> CommandResult<void> {
             // With true the session survives, which is why the login in the next step is still
             // refused.
             s.dismiss(true);
             return {};
           }),
        refused(
            "login", [](auto& s, auto&) { return login(s, "f1"); }, "QUICK_CAPTURE_DRAFT_PENDING", kDraft),
        ok("dismiss",
           [](auto& s, auto&) -> CommandResult<void> {
             // The same session is dropped now, and the same login goes through.
             s.dismiss(false);
             return {};
           }),
        ok("login", [](auto& s, auto&) { return login(s, "f1"); })}},
  };
  for (const SlotCase& test : cases) {
    // Declared before the state, which reads it through a captured pointer, and so destroyed after
    // it.
    ManualClock clock;
    // Lives outside the inner block so that `g_guards` stays valid during all steps of the case.
    std::vector<QuickCaptureAccountTransition> guards;
    g_guards = &guards;
    {
      // A new state for each case, so no slot, session or verification carries over from the
      // previous one.
      QuickCaptureRuntimeState state(clock.function());
      for (const Step& step : test.steps) {
        CommandResult<void> result = step.run(state, clock);
        if (step.code.empty()) {
          // The streamed text is evaluated only when the expectation fails. That matters because
          // `error()` may be called only on a result that holds no value.
          EXPECT_TRUE(result.has_value())
              << test.name << ": " << step.what << ": " << result.error().message();
        } else {
          // Fatal, unlike the check above, because the lines below read `error()`, which a
          // successful result does not have.
          ASSERT_FALSE(result.has_value()) << test.name << ": " << step.what;
          EXPECT_EQ(result.error().code(), step.code) << test.name << ": " << step.what;
          EXPECT_EQ(result.error().message(), step.message) << test.name << ": " << step.what;
          // These refusals are ordinary answers to the user, so they carry no diagnostic id.
          EXPECT_FALSE(result.error().diagnostic_id().has_value());
        }
      }
      // Destroying a guard frees its slot in the state, so any guards left over are dropped while
      // the state still exists.
      guards.clear();
    }
    // The vector ends with this iteration, and the pointer must not outlast it.
    g_guards = nullptr;
  }
}

TEST(QuickCaptureSession, ASecondOpenKeepsTheFirstKeyAndSource) {
  QuickCaptureRuntimeState state;
  // Comparing the result itself with a bool covers two things at once: an error compares unequal,
  // and so does the wrong bool.
  EXPECT_EQ(state.open_session("guest:a", "XTerm"), true);
  // A second open under another key is not an error. It answers false and leaves the running
  // session as it was.
  EXPECT_EQ(state.open_session("account:b:h", "Firefox"), false);
  state.with_session([](auto& session) {
    EXPECT_EQ(session.profile_key, "guest:a");
    EXPECT_EQ(session.source_application, "XTerm");
  });
}

TEST(QuickCaptureSession, CompleteEndsTheSessionAndReplacesTheRecord) {
  QuickCaptureRuntimeState state;
  // A result converts to true when it holds a value, whatever that value is, so this checks only
  // that the open was not refused.
  ASSERT_TRUE(state.open_session("guest:a", std::nullopt));
  state.complete("c1", "guest:a", "Unknown");
  // Opening again works because the first completion ended the session, while its record remains
  // until the next completion.
  ASSERT_TRUE(state.open_session("guest:a", "XTerm"));
  state.complete("c2", "guest:a", "XTerm");
  state.with_session([](auto& session) {
    // Completion clears the session's own fields; only the record of the finished capture stays
    // readable.
    EXPECT_FALSE(session.session_active);
    EXPECT_FALSE(session.profile_key.has_value());
    // Inside a lambda a fatal failure leaves just the callback, which is enough to protect the
    // dereferences below.
    ASSERT_TRUE(session.completed_capture.has_value());
    EXPECT_EQ(session.completed_capture->capture_id, "c2");
    EXPECT_EQ(session.completed_capture->source_application, "XTerm");
  });
}

TEST(QuickCaptureSession, OnlyTheLastPublishedUpdateIsPending) {
  QuickCaptureRuntimeState state;
  state.publish_main_update({"d1", 3, "c1"});
  // Nothing reads the first update before this one replaces it.
  state.publish_main_update({"d1", 4, std::nullopt});
  // The callback returns by value, so `pending` is a copy that can be examined after the call.
  auto pending = state.with_pending_update([](auto& update) { return update; });
  ASSERT_TRUE(pending.has_value());
  // The missing change id is written as null; neither is the key left out nor "c1" kept from the
  // replaced update.
  EXPECT_EQ(pending_update_json(*pending),
            R"({"documentId":"d1","documentRevision":4,"latestUndoableChangeId":null})");
}

TEST(QuickCaptureSession, ProfileKeysNameGuestAndAccountProfiles) {
  workspace_profiles::WorkspaceProfile guest;
  guest.profile_id = "p1";
  // Without a subject hash the key is the guest prefix and the profile id.
  EXPECT_EQ(capture_profile_key(guest), "guest:p1");
  workspace_profiles::WorkspaceProfile account = guest;
  // Setting the hash is the only difference between the two profiles. It changes the prefix and
  // adds a third part, so "p1" with "h" gives "account:p1:h".
  account.subject_hash = "h";
  EXPECT_EQ(capture_profile_key(account), "account:p1:h");
}

TEST(QuickCaptureSession, PrepareOpensForTheActiveProfileAndAnswersItsErrors) {
  state::AppState without_profile;
  QuickCaptureRuntimeState capture;
  auto refused = prepare_capture_session(without_profile, capture, "XTerm");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "LOCAL_STATE_UNAVAILABLE");
  // A refused prepare must not leave a half-opened session, and the same capture state is used
  // again below.
  capture.with_session([](auto& session) { EXPECT_FALSE(session.session_active); });

  orvo::testing::TempDirectory dir;
  auto guest = workspace_profiles::open_guest_workspace(dir.path());
  ASSERT_TRUE(guest.has_value());
  // Taken now because the workspace is moved into the application state on the next line.
  std::string key = capture_profile_key(guest->profile);
  state::AppState app(std::move(*guest));
  EXPECT_EQ(prepare_capture_session(app, capture, "XTerm"), true);
  // The second call answers false, and its missing source does not erase the "XTerm" recorded by
  // the first.
  EXPECT_EQ(prepare_capture_session(app, capture, std::nullopt), false);
  capture.with_session([&](auto& session) {
    EXPECT_EQ(session.profile_key, key);
    EXPECT_EQ(session.source_application, "XTerm");
  });
}

}  // namespace
}  // namespace orvo::desktop::quick_capture
