#pragma once
// How a write waits for a write lock that another connection holds, when
// the one who waits keeps the connection behind its own lock.
//
// While a WriteLockPause lives, a write transaction begun on this thread
// (Database::begin_immediate, on any connection) that finds the write lock
// held waits for it outside SQLite: each attempt asks without SQLite's busy
// wait, and the time between two attempts is spent in `pause`, handed how
// long it lasts; it returns once that has passed, answering whether to go on
// waiting: false ends the wait at once, the write refused as busy (the
// application ends and waits for no other process). The attempts are spaced as
// SQLite's own busy wait spaces them (from a millisecond up to 100 ms apart)
// for the connection's write-lock wait in all, and no less than its busy
// timeout (what one attempt waits without a pause). This thread does not
// touch the connection until the pause returns, so the pause may let other
// threads use it meanwhile: the holder of a store lets reads through while
// its write waits for another process. Scopes nest (the innermost one
// holds); each ends on the thread that made it.

#include <chrono>
#include <functional>

namespace orvo::storage {

class WriteLockPause {
 public:
  using Pause = std::function<bool(std::chrono::milliseconds)>;

  explicit WriteLockPause(Pause pause);
  ~WriteLockPause();
  WriteLockPause(const WriteLockPause&) = delete;
  WriteLockPause& operator=(const WriteLockPause&) = delete;

  // The pause of this thread's innermost scope; none outside every scope.
  [[nodiscard]] static const Pause* current();

 private:
  Pause m_pause;
  const Pause* m_previous;
};

}  // namespace orvo::storage
