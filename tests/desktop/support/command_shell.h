#pragma once
// An in-process shell running the application's registered commands joined
// with commands a test registers, under the permissions derived from them.
//
// With ORVO_COMMAND_ANSWER_SINK naming a file, every answer a registered
// command gives through call() is appended to it as one line
// {"command":NAME,"answer":ANSWER}: the command contract's test checks these
// real answers (of commands that need an account double, a keyring or a
// window) against their declared shapes.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/commands/command_registry.h"
#include "desktop/ipc/command_table.h"
#include "desktop/platform/shell/in_process_shell.h"

namespace orvo::desktop::testing {

class CommandShell {
 public:
  // `before_run` registers managed state before the loop starts.
  explicit CommandShell(std::vector<ipc::CommandDefinition> extra,
                        std::function<void(platform::shell::Shell&)> before_run = nullptr)
      : m_table(joined(std::move(extra))), m_permissions(commands::permissions_for(m_table)) {
    if (before_run) before_run(shell);
    shell.set_command_admission(&m_permissions);
    shell.set_invoke_handler(
        [this](platform::shell::Invocation& invocation) { return m_table.invoke(invocation); });
    shell.set_beside_line_handler(
        [this](platform::shell::Invocation& invocation) { return m_table.invoke_beside_line(invocation); });
    m_loop = std::jthread([this] { m_status = shell.run(nullptr); });
    shell.wait_until_ready();
  }
  ~CommandShell() {
    shell.request_exit();
    if (m_loop.joinable()) m_loop.join();
  }
  // Waits until the loop has ended (a command asked the application to
  // exit) and answers the status run() answered.
  int wait_for_exit() {
    if (m_loop.joinable()) m_loop.join();
    return m_status;
  }
  CommandShell(const CommandShell&) = delete;
  CommandShell& operator=(const CommandShell&) = delete;

  platform::shell::IpcAnswer call(std::string_view command, std::string_view arguments,
                                  std::string_view window = "main") {
    platform::shell::IpcAnswer answer = shell.invoke(window, command, arguments).get();
    if (answer.ok) keep_sample(command, answer.json);
    return answer;
  }

 private:
  static void keep_sample(std::string_view command, std::string_view answer) {
    const char* sink = std::getenv("ORVO_COMMAND_ANSWER_SINK");
    if (sink == nullptr || *sink == '\0') return;
    static const std::set<std::string, std::less<>> registered = [] {
      std::set<std::string, std::less<>> names;
      for (const ipc::CommandDefinition& spec : commands::registered_commands()) names.emplace(spec.name);
      return names;
    }();
    if (!registered.contains(command)) return;  // a test's own command
    static std::mutex lock;
    std::lock_guard guard(lock);
    // Command names hold no character JSON escapes.
    std::ofstream(sink, std::ios::app) << R"({"command":")" << command << R"(","answer":)" << answer << "}\n";
  }

  static std::vector<ipc::CommandDefinition> joined(std::vector<ipc::CommandDefinition> extra) {
    std::vector<ipc::CommandDefinition> specs = commands::registered_commands();
    for (ipc::CommandDefinition& spec : extra) specs.push_back(std::move(spec));
    return specs;
  }

  ipc::CommandTable m_table;
  config::CommandPermissions m_permissions;
  int m_status = -1;

 public:
  platform::shell::InProcessShell shell;

 private:
  std::jthread m_loop;
};

}  // namespace orvo::desktop::testing
