#include "desktop/config/command_permissions.h"

#include <algorithm>
#include <array>

namespace orvo::desktop::config {
namespace {

// Application commands, grouped by the windows that may call them. Every one
// of the 134 commands stands in exactly one group.
constexpr std::array<std::string_view, 123> kMainOnly = {
    "accept_external_agent_proposal",
    "accept_task_proposal",
    "ack_quick_capture_update",
    "acknowledge_last_crash_diagnostic",
    "acknowledge_pending_markdown_files",
    "answer_agent_scope_request",
    "apply_editor_command",
    "approve_agent_scope_request",
    "archive_document",
    "archive_documents",
    "bootstrap_workspace",
    "cancel_account_login",
    "cancel_agent_scope_request",
    "cancel_task",
    "continue_task",
    "create_answer_insert_task",
    "create_document",
    "create_local_agent_integration",
    "create_notebook",
    "create_source_file",
    "create_task_result_document",
    "cut_blocks",
    "delete_agent_session",
    "delete_block",
    "delete_byok_settings",
    "delete_document",
    "delete_documents",
    "delete_notebook",
    "delete_source_file",
    "discover_workspace_task_candidates",
    "drive_document_agent_loop_v1",
    "export_document",
    "finish_conversation_task",
    "focus_quick_capture",
    "get_account_session",
    "get_byok_settings",
    "get_client_debug_settings",
    "get_cloud_library_overview",
    "get_document",
    "get_document_share",
    "get_external_agent_task",
    "get_gateway_overview",
    "get_lirra_import_status",
    "get_source_locator",
    "get_task",
    "import_markdown",
    "import_pending_markdown_files",
    "insert_block",
    "insert_document_image",
    "insert_mermaid_block",
    "link_lirra_import",
    "list_cloud_documents",
    "list_document_source_files",
    "list_external_agent_tasks",
    "list_local_agent_integrations",
    "list_tasks",
    "list_unbound_source_files",
    "list_workspace_knowledge_sources",
    "logout_account",
    "logout_all_accounts",
    "main_startup_shell_ready",
    "merge_block_backward",
    "move_block",
    "move_documents_to_notebook",
    "open_document",
    "open_quick_capture",
    "parse_source_file",
    "paste_markdown",
    "peek_quick_capture_update",
    "performance_sampler_record",
    "persist_account_credentials",
    "plan_document_task",
    "preflight_document_agent_task",
    "preflight_failed_document_agent_task",
    "preload_quick_capture",
    "process_cloud_mirror_outbox",
    "promote_source_file",
    "provision_cloud_integration",
    "publish_document_share",
    "purge_documents",
    "queue_cloud_mirror_upload",
    "read_document_image",
    "refresh_account_session",
    "reject_external_agent_proposal",
    "reject_task_proposal",
    "remove_workspace_knowledge_source",
    "rename_document",
    "rename_notebook",
    "request_account_login_code",
    "request_lirra_phone_verification",
    "restore_document",
    "restore_documents",
    "resume_document_agent_task",
    "retry_account_logout_cleanup",
    "retry_task",
    "revoke_document_share",
    "revoke_document_shares",
    "revoke_lirra_import",
    "revoke_local_agent_integration",
    "search_workspace",
    "select_account_organization",
    "set_appearance_session_snapshot",
    "set_client_debug_enabled",
    "set_document_favorite",
    "set_lirra_import_enabled",
    "set_todo_checked",
    "split_block",
    "start_account_login",
    "start_block_task",
    "start_conversation_task",
    "start_document_agent_resource_task",
    "start_document_task",
    "start_intent_task",
    "start_workspace_task",
    "sync_lirra_import",
    "sync_main_window_traffic_lights",
    "take_last_crash_diagnostic",
    "undo_change",
    "update_account_profile",
    "update_block",
    "validate_and_save_byok_settings",
    "verify_account_login_code",
    "verify_lirra_phone_verification",
};

constexpr std::array<std::string_view, 6> kMainAndQuickCapture = {
    "dismiss_quick_capture",     "initialize_appearance_session_snapshot",
    "performance_sampler_ready", "performance_sampler_status",
    "quick_capture_status",      "save_quick_capture",
};

constexpr std::array<std::string_view, 2> kEveryWindow = {
    "notify_diagnostics_network_available",
    "record_renderer_diagnostic",
};

constexpr std::array<std::string_view, 1> kQuickCaptureOnly = {
    "quick_capture_renderer_ready",
};

constexpr std::array<std::string_view, 2> kDocumentExportOnly = {
    "complete_pdf_export",
    "get_document_export_snapshot",
};

// Commands of the shell's own facilities that windows are granted.
constexpr std::array<std::string_view, 9> kPluginMainOnly = {
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|set_webview_zoom",
    "plugin:window|destroy",
    "plugin:window|internal_toggle_maximize",
};
constexpr std::array<std::string_view, 4> kPluginMainAndQuickCapture = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|set_theme",
    "plugin:window|start_dragging",
};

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

template <std::size_t N>
void add_all(std::vector<CommandPermissions::Entry>& entries, const std::array<std::string_view, N>& names,
             std::uint8_t windows, bool application) {
  for (std::string_view name : names) entries.push_back({name, windows, application});
}

}  // namespace

const CommandPermissions& CommandPermissions::compiled() {
  static const CommandPermissions permissions = [] {
    std::vector<Entry> entries;
    add_all(entries, kMainOnly, kMain, true);
    add_all(entries, kMainAndQuickCapture, kMain | kQuickCapture, true);
    add_all(entries, kEveryWindow, kMain | kQuickCapture | kDocumentExport, true);
    add_all(entries, kQuickCaptureOnly, kQuickCapture, true);
    add_all(entries, kDocumentExportOnly, kDocumentExport, true);
    add_all(entries, kPluginMainOnly, kMain, false);
    add_all(entries, kPluginMainAndQuickCapture, kMain | kQuickCapture, false);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.command < b.command; });
    return CommandPermissions(std::move(entries));
  }();
  return permissions;
}

const CommandPermissions::Entry* CommandPermissions::find(std::string_view command) const {
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), command,
                             [](const Entry& entry, std::string_view name) { return entry.command < name; });
  if (it == m_entries.end() || it->command != command) return nullptr;
  return &*it;
}

bool CommandPermissions::admits(std::string_view command, std::string_view window_label,
                                bool local_origin) const {
  if (!local_origin) return false;
  const Entry* entry = find(command);
  if (entry == nullptr) return false;
  return (entry->windows & windows_of_label(window_label)) != 0;
}

std::vector<std::string_view> CommandPermissions::application_commands() const {
  std::vector<std::string_view> names;
  for (const Entry& entry : m_entries) {
    if (entry.application) names.push_back(entry.command);
  }
  return names;
}

}  // namespace orvo::desktop::config
