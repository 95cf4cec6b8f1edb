#include "desktop/diagnostics/crash_notice.h"

#include "desktop/diagnostics/diagnostic_outbox.h"

namespace orvo::desktop::diagnostics {

void CrashNotice::settle(std::optional<std::string> diagnostic_id) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_settled) return;
    m_settled = true;
    m_diagnostic_id = std::move(diagnostic_id);
  }
  m_settled_changed.notify_all();
}

std::optional<std::string> CrashNotice::take(std::chrono::milliseconds wait) const {
  std::unique_lock lock(m_mutex);
  if (!m_settled_changed.wait_for(lock, wait, [this] { return m_settled; })) return std::nullopt;
  return m_diagnostic_id;
}

bool CrashNotice::acknowledge(const std::filesystem::path& outbox_path, std::string_view diagnostic_id) {
  const std::lock_guard lock(m_mutex);
  if (!m_settled || !m_diagnostic_id || *m_diagnostic_id != diagnostic_id) return false;
  if (!acknowledge_crash_notice(outbox_path, diagnostic_id)) return false;
  m_diagnostic_id.reset();
  return true;
}

}  // namespace orvo::desktop::diagnostics
