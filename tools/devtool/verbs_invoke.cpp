// `invoke STORE_PATH COMMAND [JSON]`: one command of the application's real
// command table against a store file, through an in-process shell, as the
// main window's page would call it. The state is the application state over
// that store: the profile directory is the store file's directory and the
// source directory is "sources" inside it, as in a profile. Beside it the
// shell holds the main window's quick-capture, sampling and appearance states
// as at start (no account runtime: the session commands answer a guest).
//
// JSON is the call's argument object; without it the standard input's text
// is the body when it is not blank, else "{}". A command that takes a raw
// body ("create_source_file") gets the standard input's bytes as they are. An answer prints its JSON on
// standard output and exits 0; an error prints the error value (the command
// error object, or the JSON string of an argument error or an unknown
// command) on standard error and exits 1. Diagnostics a command records are
// written to standard error as lines of their own, before the answer.
// File dialogs answer from ORVO_PLEN_TEST_DIALOG_ANSWERS, as in a driven run.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "desktop/appearance_runtime/appearance_session.h"
#include "desktop/commands/command_registry.h"
#include "desktop/document_export/export_document.h"
#include "desktop/performance/performance_sampler.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "desktop/quick_capture/quick_capture_state.h"
#include "desktop/state/app_state.h"
#include "desktop/system_file_open/pending_markdown_open_state.h"
#include "storage/profile_store/profile_store.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using desktop::platform::shell::InProcessShell;
using desktop::platform::shell::IpcAnswer;

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

desktop::workspace_profiles::WorkspaceProfile profile_of(const std::filesystem::path& store_path) {
  desktop::workspace_profiles::WorkspaceProfile profile;
  profile.profile_id = "devtool";
  profile.directory = std::filesystem::absolute(store_path).parent_path();
  profile.database_path = std::filesystem::absolute(store_path);
  profile.source_directory = profile.directory / "sources";
  return profile;
}

// The dialogs answer from the file named by ORVO_PLEN_TEST_DIALOG_ANSWERS
// (one path per line, an empty line cancels); without it every dialog is
// cancelled.
std::vector<std::string> dialog_answers() {
  const char* file = std::getenv("ORVO_PLEN_TEST_DIALOG_ANSWERS");
  if (file == nullptr || *file == '\0') return {};
  return desktop::platform::ScriptedDialogs::read_answers(file).value_or(std::vector<std::string>{});
}

// Runs the call on a shell whose loop lives for this call only.
IpcAnswer call_once(std::shared_ptr<desktop::state::AppState> state, std::string_view command,
                    std::string_view body, bool raw) {
  InProcessShell shell;
  shell.manage(std::move(state));
  shell.manage(std::make_shared<desktop::system_file_open::PendingMarkdownOpenState>());
  shell.manage(std::make_shared<desktop::document_export::PdfExportState>());
  // The main window's own states, as the application holds them before any
  // capture, sampling or appearance change.
  shell.manage(std::make_shared<desktop::quick_capture::QuickCaptureRuntimeState>());
  shell.manage(std::make_shared<desktop::performance::PerformanceSamplerState>());
  shell.manage(std::make_shared<desktop::appearance_runtime::AppearanceSessionState>());
  shell.manage<desktop::platform::Dialogs>(
      std::make_shared<desktop::platform::ScriptedDialogs>(dialog_answers()));
  shell.set_command_admission(&desktop::commands::compiled_permissions());
  shell.set_invoke_handler([](desktop::platform::shell::Invocation& invocation) {
    return desktop::commands::application_command_table().invoke(invocation);
  });
  std::jthread loop([&shell] { (void)shell.run(nullptr); });
  shell.wait_until_ready();
  IpcAnswer answer =
      (raw ? shell.invoke_raw("main", command, std::string(body)) : shell.invoke("main", command, body))
          .get();
  shell.request_exit();
  return answer;
}

VerbResult invoke(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  if (args.size() < 2 || args.size() > 3)
    return std::unexpected(std::string("invoke takes STORE_PATH COMMAND [JSON]"));
  const std::filesystem::path path{std::string(args[0])};
  const auto& specs = desktop::commands::application_command_table().specs();
  const bool raw = args.size() == 2 && std::any_of(specs.begin(), specs.end(), [&](const auto& spec) {
                     return spec.name == args[1] && spec.kind == desktop::ipc::CommandKind::RawBody;
                   });
  // A view: the call makes the one copy the page's call would carry.
  const std::string_view body = args.size() == 3          ? args[2]
                                : raw || !is_blank(input) ? input
                                                          : std::string_view("{}");
  auto store = storage::ProfileStore::open_durable(path, storage::RecoverInterruptedWork::Yes);
  if (!store) return std::unexpected("cannot open the store: " + store.error().message());
  auto state = std::make_shared<desktop::state::AppState>(profile_of(path), *std::move(store));
  IpcAnswer answer = call_once(std::move(state), args[1], body, raw);
  if (!answer.ok) return std::unexpected(answer.json);
  out = std::move(answer.json);
  out += '\n';
  return {};
}

const VerbRegistration kInvoke{{"invoke", "STORE_PATH COMMAND [JSON]",
                                "run one application command against the store; answer JSON on stdout "
                                "(exit 0) or the error value on stderr (exit 1)",
                                invoke}};

}  // namespace
}  // namespace orvo::devtool
