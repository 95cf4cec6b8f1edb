/*
 * Gathers the command lists of the separate families into one table and derives from it the
 * permissions and the sorted list of callable names. The table and the application's permissions
 * are each built once, on first use, and shared afterwards. Two further grant lists feed the
 * permissions and names without entering the table; both are empty at present, so the three views
 * currently cover the same commands. A new family has to be added to registered_commands, or it
 * appears in none of them.
 */
#include "desktop/commands/command_registry.h"

#include <algorithm>
#include <array>

#include "desktop/commands/account/account_commands.h"
#include "desktop/commands/agent_tasks/agent_tasks_commands.h"
#include "desktop/commands/agent_tasks/document_agent_commands.h"
#include "desktop/commands/appearance/appearance_commands.h"
#include "desktop/commands/application/application_commands.h"
#include "desktop/commands/block_editing/block_editing_commands.h"
#include "desktop/commands/byok/byok_commands.h"
#include "desktop/commands/cloud/cloud_commands.h"
#include "desktop/commands/diagnostics/diagnostics_commands.h"
#include "desktop/commands/document_export/document_export_commands.h"
#include "desktop/commands/lirra/lirra_commands.h"
#include "desktop/commands/local_agent/local_agent_commands.h"
#include "desktop/commands/performance/performance_commands.h"
#include "desktop/commands/quick_capture/quick_capture_commands.h"
#include "desktop/commands/shares/share_commands.h"
#include "desktop/commands/sources/sources_commands.h"
#include "desktop/commands/updater/updater_commands.h"
#include "desktop/commands/window/window_commands.h"
#include "desktop/commands/workspace/workspace_commands.h"

namespace orvo::desktop::commands {
namespace {

// Commands whose subsystems have not landed yet. A subsystem that lands moves
// its names from here into its own list; this list only ever shrinks.
constexpr std::array<CommandGrant, 0> kNotBuilt{};

// The shell's own facility commands that windows are granted and that the
// shell serves without a command line of ours; all of them are built now.
constexpr std::array<CommandGrant, 0> kShellFacilities{};

// The third field is true for a name without the shell's prefix, so the flag follows from the name
// alone and holds for table entries and bare grants alike.
config::CommandPermissions::Entry entry_of(std::string_view name, ipc::WindowSet windows) {
  return config::CommandPermissions::Entry{name, windows, !name.starts_with(config::kShellFacilityPrefix)};
}

}  // namespace

std::vector<ipc::CommandDefinition> registered_commands() {
  std::vector<ipc::CommandDefinition> specs;
  // Elements of an initializer list are const, so the loop takes each list by value; the copy is
  // what allows its definitions to be moved out below.
  for (auto list :
       {application::application_commands(), appearance::appearance_commands(), account::account_commands(),
        window::window_commands(), workspace::workspace_commands(), block_editing::block_editing_commands(),
        quick_capture::quick_capture_commands(), performance::performance_commands(),
        document_export::document_export_commands(), sources::sources_commands(),
        diagnostics::diagnostics_commands(), updater::updater_commands(), byok::byok_commands(),
        local_agent::local_agent_commands(), shares::share_commands(), agent_tasks::agent_tasks_commands(),
        agent_tasks::document_agent_commands(), lirra::lirra_commands()}) {
    for (ipc::CommandDefinition& spec : list) specs.push_back(std::move(spec));
  }
  for (ipc::CommandDefinition& spec : cloud::cloud_commands()) specs.push_back(std::move(spec));
  return specs;
}

const ipc::CommandTable& application_command_table() {
  // Initialised on the first call, with concurrent first callers waiting for it, and never
  // rebuilt. References and name views taken from it stay usable until static objects are
  // destroyed.
  static const ipc::CommandTable table(registered_commands());
  return table;
}

// The span views a constant with static lifetime, so callers may keep it; with no entries it has
// size 0.
std::span<const CommandGrant> not_built_commands() { return kNotBuilt; }

std::span<const CommandGrant> shell_facility_grants() { return kShellFacilities; }

// Takes the table as a parameter, so permissions can also be derived for a table other than the
// application's. The grants below are added whichever table is passed.
config::CommandPermissions permissions_for(const ipc::CommandTable& table) {
  std::vector<config::CommandPermissions::Entry> entries;
  for (const ipc::CommandDefinition& spec : table.specs())
    entries.push_back(entry_of(spec.name, spec.windows));
  // These names have no definition in the table, so their window sets come from the grants
  // themselves.
  for (const CommandGrant& grant : kNotBuilt) entries.push_back(entry_of(grant.name, grant.windows));
  for (const CommandGrant& grant : kShellFacilities) entries.push_back(entry_of(grant.name, grant.windows));
  return config::CommandPermissions(std::move(entries));
}

std::vector<std::string_view> callable_command_names() {
  std::vector<std::string_view> names;
  for (const ipc::CommandDefinition& spec : application_command_table().specs()) names.push_back(spec.name);
  for (const CommandGrant& grant : kNotBuilt) names.push_back(grant.name);
  for (const CommandGrant& grant : kShellFacilities) names.push_back(grant.name);
  // Sorting gives an order independent of how the families are listed, but does not remove
  // duplicates: a name left in kNotBuilt after its command joined the table would appear twice.
  std::sort(names.begin(), names.end());
  return names;
}

const config::CommandPermissions& compiled_permissions() {
  // Building this first builds the table, which therefore is destroyed after it at exit.
  static const config::CommandPermissions permissions = permissions_for(application_command_table());
  return permissions;
}

}  // namespace orvo::desktop::commands
