#include "desktop/platform/shell/input_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::desktop::platform::shell {
namespace {

// A window's input as the shell meets it: each event is named, and what the
// toolkit was handed, in order, is recorded; the page answers probes with
// the count it is told.
class Window {
 public:
  // The event named `name` of `kind` arrives.
  void receive(InputKind kind, const std::string& name) {
    const Arrival arrival = m_order.receive(kind, [&] { return name; });
    if (arrival == Arrival::HandOn) m_handed.push_back(name);
    if (arrival == Arrival::KeptProbe) m_probes.push_back(m_order.probe_serial());
  }
  // The page answers the last probe sent with `count`.
  void answer(std::optional<std::int64_t> count) {
    ASSERT_FALSE(m_probes.empty());
    take(m_order.answered(m_probes.back(), count));
  }
  void answer_probe(std::uint64_t serial, std::optional<std::int64_t> count) {
    take(m_order.answered(serial, count));
  }
  // The last probe sent, or probe `serial`, went unanswered for the bound.
  void bound_passes() {
    ASSERT_FALSE(m_probes.empty());
    take(m_order.unanswered(m_probes.back()));
  }
  void bound_passes_for(std::uint64_t serial) { take(m_order.unanswered(serial)); }

  [[nodiscard]] const std::vector<std::string>& handed() const { return m_handed; }
  [[nodiscard]] std::size_t probes() const { return m_probes.size(); }
  [[nodiscard]] std::uint64_t last_probe() const { return m_probes.empty() ? 0 : m_probes.back(); }
  [[nodiscard]] bool holding() const { return m_order.holding(); }

 private:
  void take(InputOrder<std::string>::Release release) {
    for (std::string& event : release.events) m_handed.push_back(std::move(event));
    if (release.probe) m_probes.push_back(m_order.probe_serial());
  }

  InputOrder<std::string> m_order;
  std::vector<std::string> m_handed;
  std::vector<std::uint64_t> m_probes;
};

using Names = std::vector<std::string>;

TEST(InputOrder, WhatFollowsItsOwnKindGoesOnAtOnce) {
  // Keys after keys, pointer events after pointer events, and a press with
  // no key before it keep the engine's own order: nothing waits, nothing is asked.
  Window window;
  window.receive(InputKind::Pointer, "move");
  window.receive(InputKind::ButtonPress, "press");
  window.receive(InputKind::ButtonRelease, "release");
  window.receive(InputKind::KeyRelease, "a up");
  window.receive(InputKind::Pointer, "scroll");
  Window typing;
  typing.receive(InputKind::KeyPress, "a");
  typing.receive(InputKind::KeyRelease, "a up");
  typing.receive(InputKind::KeyPress, "b");
  typing.receive(InputKind::Pointer, "move");
  typing.receive(InputKind::ButtonRelease, "release");
  EXPECT_EQ(window.handed(), (Names{"move", "press", "release", "a up", "scroll"}));
  EXPECT_EQ(typing.handed(), (Names{"a", "a up", "b", "move", "release"}));
  EXPECT_EQ(window.probes() + typing.probes(), 0u);
}

TEST(InputOrder, APressAfterKeysWaitsWithEverythingAfterItUntilThePageHasTakenThem) {
  Window window;
  window.receive(InputKind::KeyPress, "a");
  window.receive(InputKind::KeyPress, "b");
  window.receive(InputKind::ButtonPress, "press");
  window.receive(InputKind::Pointer, "move");
  window.receive(InputKind::ButtonRelease, "release");
  window.receive(InputKind::KeyPress, "c");
  window.receive(InputKind::KeyRelease, "c up");
  EXPECT_EQ(window.handed(), (Names{"a", "b"}));
  ASSERT_EQ(window.probes(), 1u);
  // The page dispatches "a" before the first answer and "b" before the
  // second: each answer that moved on asks again.
  window.answer(5);
  window.answer(7);
  EXPECT_EQ(window.handed(), (Names{"a", "b"}));
  EXPECT_EQ(window.probes(), 3u);
  // The same count twice: nothing is left on its way. The press goes on with
  // the pointer events after it; "c", made after them, waits for them in turn.
  window.answer(7);
  EXPECT_EQ(window.handed(), (Names{"a", "b", "press", "move", "release"}));
  EXPECT_TRUE(window.holding());
  window.answer(9);
  window.answer(9);
  EXPECT_EQ(window.handed(), (Names{"a", "b", "press", "move", "release", "c", "c up"}));
  EXPECT_FALSE(window.holding());
  // A key after "c" goes on, but the next press waits again.
  window.receive(InputKind::KeyPress, "d");
  window.receive(InputKind::ButtonPress, "press 2");
  EXPECT_EQ(window.handed().back(), "d");
  EXPECT_TRUE(window.holding());
}

TEST(InputOrder, AKeyAfterAPressOrAReleaseWaitsForThemAsAPressWaitsForKeys) {
  for (const InputKind before :
       {InputKind::ButtonPress, InputKind::ButtonRelease, InputKind::RepeatedPress}) {
    Window window;
    window.receive(before, "pointer");
    window.receive(InputKind::KeyPress, "x");
    window.receive(InputKind::KeyPress, "y");
    window.receive(InputKind::ButtonPress, "press");
    EXPECT_EQ(window.handed(), (Names{"pointer"}));
    window.answer(3);
    window.answer(3);
    // "x" went on behind the pointer event; the press then waits for "x" and "y".
    EXPECT_EQ(window.handed(), (Names{"pointer", "x", "y"}));
    EXPECT_EQ(window.probes(), 3u);
    EXPECT_TRUE(window.holding());
    window.answer(4);
    window.answer(4);
    EXPECT_EQ(window.handed(), (Names{"pointer", "x", "y", "press"}));
  }
}

TEST(InputOrder, OnlyTwoEqualAnswersInARowWithNothingHandedBetweenReleaseTheWait) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::int64_t>> answers;
    bool returned_key_before_last = false;
    bool released;
  };
  const std::vector<Case> cases = {
      {"one answer is not enough", {4}, false, false},
      {"two equal answers", {4, 4}, false, true},
      {"a count that moved on", {4, 5}, false, false},
      {"the same count after it moved", {4, 5, 5}, false, true},
      {"a page that cannot count twice in a row (loading anew)", {std::nullopt, std::nullopt}, false, true},
      {"a count, then none (a page loaded anew)", {9, std::nullopt}, false, false},
      {"none, then a new page's count", {std::nullopt, 0, 0}, false, true},
      {"an input method's returned key handed on meanwhile", {4, 4}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    window.receive(InputKind::KeyPress, "a");
    window.receive(InputKind::ButtonPress, "press");
    for (std::size_t n = 0; n < c.answers.size(); ++n) {
      if (c.returned_key_before_last && n + 1 == c.answers.size())
        window.receive(InputKind::ReturnedKeyPress, "returned");
      window.answer(c.answers[n]);
    }
    EXPECT_EQ(window.handed().back() == "press", c.released);
    EXPECT_EQ(window.holding(), !c.released);
  }
}

TEST(InputOrder, AKeyAnInputMethodHandsBackGoesAheadOfWhatIsHeld) {
  // It was made before the press: the view took it then.
  Window window;
  window.receive(InputKind::KeyPress, "n");
  window.receive(InputKind::ButtonPress, "press");
  window.receive(InputKind::KeyPress, "after");
  window.receive(InputKind::ReturnedKeyPress, "n returned");
  window.receive(InputKind::ReturnedKeyRelease, "n up returned");
  EXPECT_EQ(window.handed(), (Names{"n", "n returned", "n up returned"}));
  // The first probe went before the returned keys were handed on: its answer proves nothing.
  window.answer(2);
  window.answer(2);
  EXPECT_EQ(window.handed(), (Names{"n", "n returned", "n up returned", "press"}));
  window.answer(3);
  window.answer(3);
  EXPECT_EQ(window.handed(), (Names{"n", "n returned", "n up returned", "press", "after"}));
}

TEST(InputOrder, APressTheDoubleOrTriplePressAfterItCountsIsLeftOut) {
  // The engine reads a press followed by the toolkit's double- or
  // triple-press event as that one press, when it finds the second in the
  // toolkit's queue; held here, it is left out here instead.
  Window window;
  window.receive(InputKind::KeyPress, "a");
  window.receive(InputKind::ButtonPress, "press 1");
  window.receive(InputKind::ButtonRelease, "release 1");
  window.receive(InputKind::ButtonPress, "press 2");
  window.receive(InputKind::RepeatedPress, "double");
  window.receive(InputKind::ButtonRelease, "release 2");
  window.receive(InputKind::ButtonPress, "press 3");
  window.receive(InputKind::RepeatedPress, "triple");
  window.receive(InputKind::ButtonRelease, "release 3");
  window.answer(1);
  window.answer(1);
  EXPECT_EQ(window.handed(),
            (Names{"a", "press 1", "release 1", "double", "release 2", "triple", "release 3"}));
  // Not held, the press and its double press go on as they come: the engine finds the second itself.
  window.receive(InputKind::ButtonPress, "press 4");
  window.receive(InputKind::RepeatedPress, "double 2");
  EXPECT_EQ(window.handed().back(), "double 2");
  EXPECT_EQ(window.handed().at(window.handed().size() - 2), "press 4");
}

TEST(InputOrder, AnAnswerToAProbeNoLongerAskedChangesNothing) {
  Window window;
  window.receive(InputKind::KeyPress, "a");
  window.receive(InputKind::ButtonPress, "press");
  const std::uint64_t first = window.last_probe();
  window.answer(1);
  window.answer_probe(first, 2);
  window.answer_probe(first, 2);
  EXPECT_TRUE(window.holding());
  window.answer_probe(0, 2);
  EXPECT_TRUE(window.holding());
  window.answer(1);
  EXPECT_FALSE(window.holding());
}

TEST(InputOrder, AProbeUnansweredForTheBoundLetsEverythingGoOnAndNothingWaitsUntilItIsAnswered) {
  Window window;
  window.receive(InputKind::KeyPress, "a");
  window.receive(InputKind::ButtonPress, "press");
  window.receive(InputKind::ButtonRelease, "release");
  window.receive(InputKind::KeyPress, "b");
  window.receive(InputKind::ButtonPress, "press 2");
  window.bound_passes();
  // All of it, in order, without a further wait at "press 2".
  EXPECT_EQ(window.handed(), (Names{"a", "press", "release", "b", "press 2"}));
  EXPECT_FALSE(window.holding());
  const std::size_t asked = window.probes();
  window.receive(InputKind::KeyPress, "c");
  window.receive(InputKind::ButtonPress, "press 3");
  EXPECT_EQ(window.handed().back(), "press 3");
  EXPECT_EQ(window.probes(), asked);
  // Once the page answers, keys and presses keep their order again: "d" waits for "press 3".
  const std::uint64_t late = window.last_probe();
  window.answer(9);
  window.receive(InputKind::KeyPress, "d");
  EXPECT_EQ(window.handed().back(), "press 3");
  EXPECT_TRUE(window.holding());
  // The bound of the probe answered already lets nothing go.
  window.bound_passes_for(late);
  EXPECT_TRUE(window.holding());
  window.answer(10);
  window.answer(10);
  EXPECT_EQ(window.handed().back(), "d");
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
