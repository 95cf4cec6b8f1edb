#pragma once
// UploaderWake: the uploader thread's wake-up channel, an unbounded channel of
// empty messages. Any thread may send; sending never waits. The uploader waits
// for a message or for its retry delay, whichever comes first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvo::desktop::diagnostics {

class UploaderWake {
 public:
  // Queues one wake-up message.
  void send();
  // Waits until a message is queued or `timeout` has passed; takes every
  // queued message and returns how many there were (0 on timeout).
  [[nodiscard]] std::uint64_t wait_for(std::chrono::milliseconds timeout);
  // Waits until a message is queued or `timeout` has passed; takes exactly
  // one message and answers true, or answers false on timeout.
  [[nodiscard]] bool take_one_for(std::chrono::milliseconds timeout);
  // Messages sent and not yet taken.
  [[nodiscard]] std::uint64_t pending() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_sent;
  std::uint64_t m_pending = 0;
};

}  // namespace orvo::desktop::diagnostics
