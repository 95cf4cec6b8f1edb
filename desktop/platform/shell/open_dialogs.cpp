#include "desktop/platform/shell/open_dialogs.h"

#include <iterator>
#include <utility>

namespace orvo::desktop::platform::shell {

std::optional<std::size_t> OpenDialogs::open(Dismiss dismiss) {
  if (m_ending) return std::nullopt;
  const std::size_t id = m_next++;
  m_open.emplace(id, std::move(dismiss));
  return id;
}

void OpenDialogs::closed(std::size_t id) { m_open.erase(id); }

void OpenDialogs::close_all() {
  m_ending = true;
  // A dismissal answers its dialog, whose caller then reports it closed (and
  // may return from a dialog's own loop): each one is taken out first.
  while (!m_open.empty()) {
    auto newest = std::prev(m_open.end());
    Dismiss dismiss = std::move(newest->second);
    m_open.erase(newest);
    if (dismiss) dismiss();
  }
}

}  // namespace orvo::desktop::platform::shell
