#include "desktop/config/command_permissions.h"

#include <algorithm>
#include <string>

#include "core/result.h"

namespace orvo::desktop::config {
namespace {

constexpr std::uint8_t kMain = 1;
constexpr std::uint8_t kQuickCapture = 2;
constexpr std::uint8_t kDocumentExport = 4;

constexpr std::string_view kDocumentExportPrefix = "document-export-";

// The grant patterns "main", "quick-capture" and "document-export-*" match
// the whole label; the star matches any run of characters, the empty one too.
std::uint8_t windows_of_label(std::string_view label) {
  if (label == "main") return kMain;
  if (label == "quick-capture") return kQuickCapture;
  if (label.starts_with(kDocumentExportPrefix)) return kDocumentExport;
  return 0;
}

}  // namespace

CommandPermissions::CommandPermissions(std::vector<Entry> entries) : m_entries(std::move(entries)) {
  std::sort(m_entries.begin(), m_entries.end(),
            [](const Entry& a, const Entry& b) { return a.command < b.command; });
  auto twice = std::adjacent_find(m_entries.begin(), m_entries.end(),
                                  [](const Entry& a, const Entry& b) { return a.command == b.command; });
  if (twice != m_entries.end()) {
    orvo::broken_invariant("command " + std::string(twice->command) + " is listed twice");
  }
}

const CommandPermissions::Entry* CommandPermissions::find(std::string_view command) const {
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), command,
                             [](const Entry& entry, std::string_view name) { return entry.command < name; });
  if (it == m_entries.end() || it->command != command) return nullptr;
  return &*it;
}

std::uint8_t CommandPermissions::windows_of(std::string_view command) const {
  const Entry* entry = find(command);
  return entry == nullptr ? 0 : entry->windows;
}

bool CommandPermissions::admits(std::string_view command, std::string_view window_label,
                                bool local_origin) const {
  if (!local_origin) return false;
  return (windows_of(command) & windows_of_label(window_label)) != 0;
}

std::vector<std::string_view> CommandPermissions::application_commands() const {
  std::vector<std::string_view> names;
  for (const Entry& entry : m_entries) {
    if (entry.application) names.push_back(entry.command);
  }
  return names;
}

}  // namespace orvo::desktop::config
