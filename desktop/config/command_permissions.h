#pragma once
// The per-window command permissions compiled into the application: which
// window may call which of the application's 134 commands and of the shell's
// own facility commands. The main window may call almost everything, the
// quick-capture window what its panel needs, export windows their handshake.
// Immutable; safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/platform/shell/command_admission.h"

namespace orvo::desktop::config {

class CommandPermissions final : public platform::shell::CommandAdmission {
 public:
  struct Entry {
    std::string_view command;
    std::uint8_t windows;  // bit set of the grants that allow it
    bool application;      // one of the application's own commands
  };

  [[nodiscard]] static const CommandPermissions& compiled();

  [[nodiscard]] bool admits(std::string_view command, std::string_view window_label,
                            bool local_origin) const override;

  // The application's own command names, sorted.
  [[nodiscard]] std::vector<std::string_view> application_commands() const;
  // The resolved table's size: application and shell facility commands.
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }

 private:
  explicit CommandPermissions(std::vector<Entry> entries) : m_entries(std::move(entries)) {}
  [[nodiscard]] const Entry* find(std::string_view command) const;

  std::vector<Entry> m_entries;  // sorted by command
};

}  // namespace orvo::desktop::config
