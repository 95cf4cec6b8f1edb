#pragma once
// An in-process shell running the application's registered commands joined
// with commands a test registers, under the permissions derived from them.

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
    return shell.invoke(window, command, arguments).get();
  }

 private:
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
