#include "desktop/platform/shell/dropped_call.h"

#include <cstdio>

namespace orvo::desktop::platform::shell {

std::string dropped_call_line(std::string_view received_key) {
  std::string prefix;
  std::string_view shown = received_key.substr(0, kDroppedKeyPrefixBytes);
  for (char c : shown) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      prefix.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      prefix += escaped;
    }
  }
  std::string line = "orvo-plen: IPC call dropped: wrong invoke key (received " +
                     std::to_string(received_key.size()) + " bytes: \"" + prefix + "\"";
  if (shown.size() < received_key.size()) line += "...";
  line += ")\n";
  return line;
}

}  // namespace orvo::desktop::platform::shell
