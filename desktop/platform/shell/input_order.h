#pragma once
// The order between a window's keys and its pointer presses on their way to
// its page. The web engine sends the page a key only once the page has taken
// the key before it, and pointer events along a queue of their own: while the
// page is slow, a press made after several keys reaches the page before them,
// and the keys land in whatever the press focused (a title, a text box). So a
// button press made while keys the view took may still be on their way waits
// here, and every input event after it with it, until the page is known to
// have taken those keys; a key made while a press or a release may still be
// on its way waits the same way. Nothing else waits: keys after keys, and
// pointer events after pointer events, keep the engine's own order.
//
// Whether the page has taken them is learnt with probes: each asks the page
// how many input events it has dispatched so far, and reaches the page behind
// everything the engine has sent it before. Two answers in a row that read
// the same, with nothing handed on between the two probes, show that the
// engine had nothing left to send when the second probe went: the engine
// sends its next event as soon as the page acknowledges the one before, which
// the page does before it answers the first probe, so an event still left
// would have been dispatched before the second probe was answered.
//
// A probe unanswered for the shell's bound (a page that hangs) lets everything
// held go on in order, and nothing waits again until that probe is answered.
//
// `Event` is what the caller keeps of an event (the toolkit's copy); it is
// only moved. Not thread-safe: the shell uses it on its main thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace orvo::desktop::platform::shell {

// What an input event of a window is to that order.
enum class InputKind {
  KeyPress,  // a key going down, auto-repeat too
  KeyRelease,
  // A key an input method took first and handed back later: the view took
  // it before anything held here, so it goes on at once.
  ReturnedKeyPress,
  ReturnedKeyRelease,
  ButtonPress,
  // The toolkit's double- or triple-press event, which follows the press it
  // counts; the engine reads that press and this one as one press.
  RepeatedPress,
  ButtonRelease,
  Pointer,  // motion, crossing, scroll, touch
};

// What becomes of an event the window received.
enum class Arrival {
  HandOn,     // the caller hands it to the toolkit now
  Kept,       // kept behind events held before it
  KeptProbe,  // kept, and a wait begins: the caller sends probe_serial()'s probe
};

template <typename Event>
class InputOrder {
 public:
  // Events to hand to the toolkit now, in order; then, when `probe`, the
  // caller sends probe_serial()'s probe (after them, so that it follows them
  // to the page).
  struct Release {
    std::vector<Event> events;
    bool probe = false;
  };

  // An event of `kind` the window received; `copy()` makes the Event kept
  // when it is held (not called otherwise).
  template <typename Copy>
  Arrival receive(InputKind kind, Copy&& copy) {
    if (kind == InputKind::ReturnedKeyPress || kind == InputKind::ReturnedKeyRelease) {
      handed(kind);
      return Arrival::HandOn;
    }
    if (!m_held.empty()) {
      m_held.emplace_back(kind, copy());
      return Arrival::Kept;
    }
    if (m_unanswered || !waits(kind)) {
      handed(kind);
      return Arrival::HandOn;
    }
    m_held.emplace_back(kind, copy());
    m_last_count.reset();
    start_probe();
    return Arrival::KeptProbe;
  }

  // The answer to probe `serial`: the number of input events the page had
  // dispatched, or nothing when it could not tell (a page loading anew).
  [[nodiscard]] Release answered(std::uint64_t serial, std::optional<std::int64_t> count) {
    Release release;
    if (serial != m_serial || m_serial == 0) return release;
    m_unanswered = false;
    if (m_held.empty()) {
      m_serial = 0;
      return release;
    }
    if (!m_last_count || *m_last_count != count || m_handed_since_probe) {
      m_last_count = count;
      start_probe();
      release.probe = true;
      return release;
    }
    // Everything handed on before this probe went has reached the page.
    m_keys_on_way = false;
    m_presses_on_way = false;
    m_serial = 0;
    m_last_count.reset();
    drain(release, Drain::UntilWait);
    return release;
  }

  // Probe `serial` went unanswered for the bound: everything held goes on.
  [[nodiscard]] Release unanswered(std::uint64_t serial) {
    Release release;
    if (serial != m_serial || m_serial == 0 || m_held.empty()) return release;
    m_unanswered = true;
    drain(release, Drain::All);
    return release;
  }

  // The probe the caller is to send (0: none is asked).
  [[nodiscard]] std::uint64_t probe_serial() const { return m_serial; }
  [[nodiscard]] bool holding() const { return !m_held.empty(); }

 private:
  enum class Drain { UntilWait, All };

  // Whether an event of `kind` waits for what went on before it.
  [[nodiscard]] bool waits(InputKind kind) const {
    return (kind == InputKind::ButtonPress && m_keys_on_way) ||
           (kind == InputKind::KeyPress && m_presses_on_way);
  }

  void handed(InputKind kind) {
    if (m_serial != 0) m_handed_since_probe = true;
    switch (kind) {
      case InputKind::KeyPress:
      case InputKind::ReturnedKeyPress: m_keys_on_way = true; break;
      case InputKind::ButtonPress:
      case InputKind::RepeatedPress:
      case InputKind::ButtonRelease: m_presses_on_way = true; break;
      default: break;
    }
  }

  void start_probe() {
    m_serial = ++m_serials;
    m_handed_since_probe = false;
  }

  void drain(Release& release, Drain until) {
    while (!m_held.empty()) {
      if (until == Drain::UntilWait && waits(m_held.front().first)) {
        m_last_count.reset();
        start_probe();
        release.probe = true;
        return;
      }
      auto [kind, event] = std::move(m_held.front());
      m_held.pop_front();
      // The engine would have looked for the double or triple press in the
      // toolkit's queue and left this press out; here that press is held
      // after it instead.
      const bool counted_by_next = (kind == InputKind::ButtonPress || kind == InputKind::RepeatedPress) &&
                                   !m_held.empty() && m_held.front().first == InputKind::RepeatedPress;
      if (counted_by_next) continue;
      handed(kind);
      release.events.push_back(std::move(event));
    }
  }

  std::deque<std::pair<InputKind, Event>> m_held;
  // Keys, or presses and releases, handed on since the page was last known
  // to have taken everything.
  bool m_keys_on_way = false;
  bool m_presses_on_way = false;
  std::uint64_t m_serials = 0;
  std::uint64_t m_serial = 0;  // the probe asked and not answered yet
  bool m_handed_since_probe = false;
  std::optional<std::optional<std::int64_t>> m_last_count;
  bool m_unanswered = false;
};

}  // namespace orvo::desktop::platform::shell
