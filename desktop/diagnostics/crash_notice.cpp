#include "desktop/diagnostics/crash_notice.h"

#include "desktop/diagnostics/diagnostic_outbox.h"

namespace orvo::desktop::diagnostics {

std::optional<std::string> CrashNotice::take() const {
  const std::lock_guard lock(m_mutex);
  return m_diagnostic_id;
}

bool CrashNotice::acknowledge(const std::filesystem::path& outbox_path, std::string_view diagnostic_id) {
  const std::lock_guard lock(m_mutex);
  if (!m_diagnostic_id || *m_diagnostic_id != diagnostic_id) return false;
  if (!acknowledge_crash_notice(outbox_path, diagnostic_id)) return false;
  m_diagnostic_id.reset();
  return true;
}

}  // namespace orvo::desktop::diagnostics
