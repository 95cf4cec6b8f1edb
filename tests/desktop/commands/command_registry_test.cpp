// The command registry against the application's full command list: every
// one of the 136 application commands is either registered (a spec line with
// a handler) or on the not-built list, never both, each with the windows the
// permissions give it; the shell facility grants likewise.

#include "desktop/commands/command_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace orvo::desktop::commands {
namespace {

using ipc::kDocumentExportWindows;
using ipc::kEveryWindow;
using ipc::kMainWindow;
using ipc::kQuickCaptureWindow;

// Compares hand-written tables of command names and allowed windows with what the program
// declares: the registered specs, the not-built list, the compiled permissions and the shell
// facility grants. The first test works in both directions, so a command missing from the program
// and one missing from the tables both fail. The second looks at the registered specs alone and
// checks that each can be run. Adding, removing or regranting a command therefore means editing a
// table here as well.
struct Expected {
  // A view of a string literal, which lives as long as the program, so the maps and sets below can
  // use it as a key without copying.
  std::string_view name;
  // A set of windows combined with `|`. It is compared for equality, so a command open to one
  // window too many fails just like one that lacks a window.
  ipc::WindowSet windows;
};

// The application's commands and the windows that may call each.
const Expected kApplicationCommands[] = {
    {"accept_external_agent_proposal", kMainWindow},
    {"accept_task_proposal", kMainWindow},
    {"ack_quick_capture_update", kMainWindow},
    {"acknowledge_last_crash_diagnostic", kMainWindow},
    {"acknowledge_pending_markdown_files", kMainWindow},
    {"answer_agent_scope_request", kMainWindow},
    {"apply_editor_command", kMainWindow},
    {"approve_agent_scope_request", kMainWindow},
    {"archive_document", kMainWindow},
    {"archive_documents", kMainWindow},
    {"bootstrap_workspace", kMainWindow},
    {"cancel_account_login", kMainWindow},
    {"cancel_agent_scope_request", kMainWindow},
    {"cancel_task", kMainWindow},
    {"continue_task", kMainWindow},
    {"create_answer_insert_task", kMainWindow},
    {"create_document", kMainWindow},
    {"create_local_agent_integration", kMainWindow},
    {"create_notebook", kMainWindow},
    {"create_source_file", kMainWindow},
    {"create_task_result_document", kMainWindow},
    {"cut_blocks", kMainWindow},
    {"delete_agent_session", kMainWindow},
    {"delete_block", kMainWindow},
    {"delete_byok_settings", kMainWindow},
    {"delete_document", kMainWindow},
    {"delete_documents", kMainWindow},
    {"delete_notebook", kMainWindow},
    {"delete_source_file", kMainWindow},
    {"discover_workspace_task_candidates", kMainWindow},
    {"drive_document_agent_loop_v1", kMainWindow},
    {"export_document", kMainWindow},
    {"finish_conversation_task", kMainWindow},
    {"focus_quick_capture", kMainWindow},
    {"get_account_session", kMainWindow},
    {"get_byok_settings", kMainWindow},
    {"get_client_debug_settings", kMainWindow},
    {"get_cloud_library_overview", kMainWindow},
    {"get_document", kMainWindow},
    {"get_document_share", kMainWindow},
    {"get_external_agent_task", kMainWindow},
    {"get_gateway_overview", kMainWindow},
    {"get_lirra_import_status", kMainWindow},
    {"get_source_locator", kMainWindow},
    {"get_task", kMainWindow},
    {"import_markdown", kMainWindow},
    {"import_pending_markdown_files", kMainWindow},
    {"insert_block", kMainWindow},
    {"insert_document_image", kMainWindow},
    {"insert_mermaid_block", kMainWindow},
    {"link_lirra_import", kMainWindow},
    {"list_cloud_documents", kMainWindow},
    {"list_document_source_files", kMainWindow},
    {"list_dropped_files", kMainWindow},
    {"list_external_agent_tasks", kMainWindow},
    {"list_local_agent_integrations", kMainWindow},
    {"list_tasks", kMainWindow},
    {"list_unbound_source_files", kMainWindow},
    {"list_workspace_knowledge_sources", kMainWindow},
    {"logout_account", kMainWindow},
    {"logout_all_accounts", kMainWindow},
    {"main_startup_shell_ready", kMainWindow},
    {"merge_block_backward", kMainWindow},
    {"move_block", kMainWindow},
    {"move_documents_to_notebook", kMainWindow},
    {"open_document", kMainWindow},
    {"open_quick_capture", kMainWindow},
    {"parse_source_file", kMainWindow},
    {"paste_markdown", kMainWindow},
    {"peek_quick_capture_update", kMainWindow},
    {"performance_sampler_record", kMainWindow},
    {"persist_account_credentials", kMainWindow},
    {"plan_document_task", kMainWindow},
    {"preflight_document_agent_task", kMainWindow},
    {"preflight_failed_document_agent_task", kMainWindow},
    {"preload_quick_capture", kMainWindow},
    {"process_cloud_mirror_outbox", kMainWindow},
    {"promote_source_file", kMainWindow},
    {"provision_cloud_integration", kMainWindow},
    {"publish_document_share", kMainWindow},
    {"purge_documents", kMainWindow},
    {"acknowledge_kept_copies", kMainWindow},
    {"queue_cloud_mirror_upload", kMainWindow},
    {"read_document_image", kMainWindow},
    {"read_dropped_file", kMainWindow},
    {"refresh_account_session", kMainWindow},
    {"reject_external_agent_proposal", kMainWindow},
    {"reject_task_proposal", kMainWindow},
    {"remove_workspace_knowledge_source", kMainWindow},
    {"rename_document", kMainWindow},
    {"rename_notebook", kMainWindow},
    {"request_account_login_code", kMainWindow},
    {"request_lirra_phone_verification", kMainWindow},
    {"restore_document", kMainWindow},
    {"restore_documents", kMainWindow},
    {"resume_document_agent_task", kMainWindow},
    {"retry_account_logout_cleanup", kMainWindow},
    {"retry_task", kMainWindow},
    {"revoke_document_share", kMainWindow},
    {"revoke_document_shares", kMainWindow},
    {"revoke_lirra_import", kMainWindow},
    {"revoke_local_agent_integration", kMainWindow},
    {"search_workspace", kMainWindow},
    {"select_account_organization", kMainWindow},
    {"set_appearance_session_snapshot", kMainWindow},
    {"set_client_debug_enabled", kMainWindow},
    {"set_document_favorite", kMainWindow},
    {"set_lirra_import_enabled", kMainWindow},
    {"set_todo_checked", kMainWindow},
    {"split_block", kMainWindow},
    {"start_account_login", kMainWindow},
    {"start_block_task", kMainWindow},
    {"start_conversation_task", kMainWindow},
    {"start_document_agent_resource_task", kMainWindow},
    {"start_document_task", kMainWindow},
    {"start_intent_task", kMainWindow},
    {"start_workspace_task", kMainWindow},
    {"sync_lirra_import", kMainWindow},
    {"sync_main_window_traffic_lights", kMainWindow},
    {"take_last_crash_diagnostic", kMainWindow},
    {"undo_change", kMainWindow},
    {"update_account_profile", kMainWindow},
    {"update_block", kMainWindow},
    {"validate_and_save_byok_settings", kMainWindow},
    {"verify_account_login_code", kMainWindow},
    {"verify_lirra_phone_verification", kMainWindow},
    {"dismiss_quick_capture", kMainWindow | kQuickCaptureWindow},
    {"keep_unsaved_texts", kMainWindow | kQuickCaptureWindow},
    {"initialize_appearance_session_snapshot", kMainWindow | kQuickCaptureWindow},
    {"performance_sampler_ready", kMainWindow | kQuickCaptureWindow},
    {"performance_sampler_status", kMainWindow | kQuickCaptureWindow},
    {"quick_capture_status", kMainWindow | kQuickCaptureWindow},
    {"save_quick_capture", kMainWindow | kQuickCaptureWindow},
    {"notify_diagnostics_network_available", kEveryWindow},
    {"record_renderer_diagnostic", kEveryWindow},
    {"quick_capture_renderer_ready", kQuickCaptureWindow},
    {"complete_pdf_export", kDocumentExportWindows},
    {"get_document_export_snapshot", kDocumentExportWindows},
};

// The shell's own facility commands the windows are granted.
const Expected kShellCommands[] = {
    {"plugin:process|exit", kMainWindow},
    {"plugin:process|restart", kMainWindow},
    {"plugin:updater|check", kMainWindow},
    {"plugin:updater|download", kMainWindow},
    {"plugin:updater|download_and_install", kMainWindow},
    {"plugin:updater|install", kMainWindow},
    {"plugin:webview|set_webview_zoom", kMainWindow},
    {"plugin:webview|popup_context_menu", kMainWindow},
    {"plugin:webview|give_context_menu_keys", kMainWindow},
    {"plugin:window|destroy", kMainWindow | kQuickCaptureWindow},
    {"plugin:window|internal_toggle_maximize", kMainWindow},
    {"plugin:event|listen", kMainWindow | kQuickCaptureWindow},
    {"plugin:event|unlisten", kMainWindow | kQuickCaptureWindow},
    {"plugin:window|set_theme", kMainWindow | kQuickCaptureWindow},
    {"plugin:window|start_dragging", kMainWindow | kQuickCaptureWindow},
};

// Failures on single commands are mostly `EXPECT`, so one run lists all the mismatches it finds
// instead of stopping at the first.
TEST(CommandRegistry, EveryApplicationCommandIsRegisteredOrNotBuiltYetWithItsWindows) {
  // Counts rows, not distinct names. It has to be raised or lowered with the table, which makes a
  // change to the command list a deliberate one.
  ASSERT_EQ(std::size(kApplicationCommands), 138u);
  std::map<std::string_view, ipc::WindowSet> registered;
  for (const ipc::CommandDefinition& spec : application_command_table().specs()) {
    // `emplace` keeps the first entry and returns false for a name that is already there. Without
    // this check a second spec with other windows would go unnoticed, as the map would only hold
    // the first.
    EXPECT_TRUE(registered.emplace(spec.name, spec.windows).second) << spec.name << " registered twice";
  }
  std::map<std::string_view, ipc::WindowSet> not_built;
  for (const CommandGrant& grant : not_built_commands()) {
    // The same test for duplicates, this time within the not-built list.
    EXPECT_TRUE(not_built.emplace(grant.name, grant.windows).second) << grant.name << " not built twice";
    // When a command gets its handler, its line has to leave the not-built list in the same
    // change, or it fails here.
    EXPECT_FALSE(registered.contains(grant.name)) << grant.name << " is registered and on the not-built list";
  }
  // Collects the names of both tables. It is filled while the forward checks run and then serves
  // the reverse checks, so it must be complete before the loops at the end.
  std::set<std::string_view> expected;
  for (const Expected& command : kApplicationCommands) {
    // Puts the command name into the failure output, since the window comparisons below print only
    // the two sets.
    SCOPED_TRACE(std::string(command.name));
    expected.insert(command.name);
    auto spec = registered.find(command.name);
    auto pending = not_built.find(command.name);
    // Must be an `ASSERT`: with the name in neither map, the next line would dereference the end
    // iterator of `not_built`.
    ASSERT_TRUE(spec != registered.end() || pending != not_built.end()) << "neither registered nor not built";
    // Takes the windows from whichever list has the command. The lists were shown above to have no
    // name in common, so the preference for the registered one hides nothing.
    ipc::WindowSet windows = spec != registered.end() ? spec->second : pending->second;
    EXPECT_EQ(windows, command.windows);
    // The compiled permissions are compared separately, because a spec and the permission given
    // for it could disagree. For a command such as `save_quick_capture`, both must name the main
    // and the quick capture window.
    EXPECT_EQ(commands::compiled_permissions().windows_of(command.name), command.windows);
  }
  // These names are looked up in the permissions only. They are commands of the shell itself, so
  // no spec and no not-built entry is asked for.
  for (const Expected& command : kShellCommands) {
    SCOPED_TRACE(std::string(command.name));
    expected.insert(command.name);
    EXPECT_EQ(commands::compiled_permissions().windows_of(command.name), command.windows);
  }
  // Nothing else is registered or granted.
  for (const auto& [name, windows] : registered) EXPECT_TRUE(expected.contains(name)) << name;
  // The reverse direction for commands without a handler: an entry in the not-built list that the
  // tables do not know is reported by name.
  for (const auto& [name, windows] : not_built) EXPECT_TRUE(expected.contains(name)) << name;
  // The facility grants are checked by name only, as their windows were compared through the
  // compiled permissions in the loop above.
  for (const CommandGrant& grant : shell_facility_grants())
    EXPECT_TRUE(expected.contains(grant.name)) << grant.name;
  // Catches a callable name that came from none of the lists walked above, and one that is lost on
  // the way. With 138 application rows and 15 shell rows, and no name repeated, both sides are
  // 153. Only the sizes are compared, so a failure here does not say which name is at fault.
  EXPECT_EQ(callable_command_names().size(), expected.size());
}

// Covers what the window comparison cannot see: a spec may have the right name and windows and
// still be unusable. Commands on the not-built list are left out, since they have no spec to
// inspect.
TEST(CommandRegistry, EveryRegisteredCommandHasAHandlerAndABodyLimit) {
  for (const ipc::CommandDefinition& spec : application_command_table().specs()) {
    SCOPED_TRACE(std::string(spec.name));
    // Only tests that a handler is set; nothing is called, so no state or shell is needed here.
    EXPECT_TRUE(static_cast<bool>(spec.run));
    // A limit of zero would leave no room even for the two bytes of an empty argument object `{}`.
    EXPECT_GT(spec.body_limit, 0u);
    // Zero is the empty set, a command that no window may call. The first test compares with the
    // table and would accept an empty set if the table had one too; this line rules that out for
    // registered commands.
    EXPECT_NE(spec.windows, 0);
  }
}

}  // namespace
}  // namespace orvo::desktop::commands
