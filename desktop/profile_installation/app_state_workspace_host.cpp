/*
 * Adapts the application state to the account runtime's guest workspace. Preparation does the
 * steps that can fail and wraps their result; install() then moves it into the state.
 */
#include "desktop/profile_installation/app_state_workspace_host.h"

#include <optional>
#include <utility>

#include "desktop/byok/byok_runtime.h"
#include "desktop/profile_installation/profile_installation.h"

namespace orvo::desktop::profile_installation {
namespace {

// While it holds a prepared profile it also holds the transition lock and the three state mutexes,
// until install() or destruction.
class PreparedStateGuest final : public account_runtime::PreparedGuestWorkspace {
 public:
  explicit PreparedStateGuest(PreparedGuestProfile prepared) : m_prepared(std::move(prepared)) {}
  void install() override {
    if (!m_prepared) return;
    PreparedGuestProfile prepared = std::move(*m_prepared);
    // A moved-from optional stays engaged; this reset makes a second install() do nothing.
    m_prepared.reset();
    PreparedGuestProfile::install(std::move(prepared));
  }

 private:
  std::optional<PreparedGuestProfile> m_prepared;
};

}  // namespace

CommandResult<std::unique_ptr<account_runtime::PreparedGuestWorkspace>>
AppStateWorkspaceHost::prepare_guest_profile() {
  PreparedGuestProfile prepared = TRY(profile_installation::prepare_guest_profile(m_state));
  return std::make_unique<PreparedStateGuest>(std::move(prepared));
}

void AppStateWorkspaceHost::clear_own_key_state() {
  // A state made for tools and tests has no own-key runtime.
  if (const auto& runtime = m_state.byok_runtime()) runtime->clear_memory_state();
}

}  // namespace orvo::desktop::profile_installation
