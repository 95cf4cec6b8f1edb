#include "desktop/diagnostics/uploader_wake.h"

#include <utility>

namespace orvo::desktop::diagnostics {

void UploaderWake::send() {
  {
    const std::lock_guard lock(m_mutex);
    ++m_pending;
  }
  m_sent.notify_one();
}

std::uint64_t UploaderWake::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  m_sent.wait_for(lock, timeout, [&] { return m_pending > 0; });
  return std::exchange(m_pending, 0);
}

bool UploaderWake::take_one_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_sent.wait_for(lock, timeout, [&] { return m_pending > 0; })) return false;
  --m_pending;
  return true;
}

std::uint64_t UploaderWake::pending() const {
  const std::lock_guard lock(m_mutex);
  return m_pending;
}

}  // namespace orvo::desktop::diagnostics
