#pragma once
// The per-window command permissions compiled into the application: which
// window may call which of the application's commands and of the shell's own
// facility commands. The main window may call almost everything, the
// quick-capture window what its panel needs, export windows their handshake.
// The entries are derived from the command registry's spec lines
// (desktop/commands/command_registry.h), never kept by hand here.
// Immutable; safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/platform/shell/command_admission.h"

namespace orvo::desktop::config {

// Commands of the shell's own facilities are named "plugin:{facility}|{command}".
inline constexpr std::string_view kShellFacilityPrefix = "plugin:";

class CommandPermissions final : public platform::shell::CommandAdmission {
 public:
  struct Entry {
    std::string_view command;
    std::uint8_t windows;  // bit set of the grants that allow it: 1 main, 2 quick-capture, 4 export
    bool application;      // one of the application's own commands
  };

  // Duplicate names are a programming error (a broken invariant).
  explicit CommandPermissions(std::vector<Entry> entries);

  [[nodiscard]] bool admits(std::string_view command, std::string_view window_label,
                            bool local_origin) const override;

  // The application's own command names, sorted.
  [[nodiscard]] std::vector<std::string_view> application_commands() const;
  // The resolved table's size: application and shell facility commands.
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  // The windows allowed to call `command`; 0 when it is not listed.
  [[nodiscard]] std::uint8_t windows_of(std::string_view command) const;

 private:
  [[nodiscard]] const Entry* find(std::string_view command) const;

  std::vector<Entry> m_entries;  // sorted by command
};

}  // namespace orvo::desktop::config
