#pragma once
// The one line the shell writes to standard error when it drops a page
// message that does not carry its invoke key. The expected key is a secret
// and never appears; of the received key only a short prefix is shown, every
// byte outside printable ASCII escaped, so a hostile page can neither flood
// the log nor write control characters into it.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::desktop::platform::shell {

// Bytes of the received key shown at most.
inline constexpr std::size_t kDroppedKeyPrefixBytes = 16;

// "orvo-plen: IPC call dropped: wrong invoke key (received {n} bytes: \"{prefix}\"…)\n"
[[nodiscard]] std::string dropped_call_line(std::string_view received_key);

}  // namespace orvo::desktop::platform::shell
