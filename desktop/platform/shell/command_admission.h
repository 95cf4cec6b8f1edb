#pragma once
// CommandAdmission: the per-window permission check the shell runs on every
// IPC call before any handler sees it. Implementations are read-only and safe
// to call from any thread.

#include <string_view>

namespace orvo::desktop::platform::shell {

class CommandAdmission {
 public:
  virtual ~CommandAdmission() = default;
  // True when the window labelled `window_label` may call `command` (matched
  // byte for byte). Pages not served by the application itself
  // (`local_origin` false) are admitted to nothing.
  [[nodiscard]] virtual bool admits(std::string_view command, std::string_view window_label,
                                    bool local_origin) const = 0;
};

}  // namespace orvo::desktop::platform::shell
