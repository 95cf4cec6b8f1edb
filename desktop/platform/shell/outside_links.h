#pragma once
// Links a page asks to open in a new window: an http, https or mailto link
// the person clicked goes to their own browser or mail program, chosen by the
// desktop for the link's scheme. The application never opens a window of its
// own for it, and nothing else leaves the application this way.

#include <string_view>

namespace orvo::desktop::platform::shell {

// True for an http:, https: or mailto: address (the scheme in any case) that
// holds no blank or control character.
[[nodiscard]] bool opens_outside(std::string_view uri);

// Hands `uri` to the desktop's default application for its scheme and
// returns at once; a failure is written to standard error, naming the scheme
// only. The caller has checked it with `opens_outside`. Main thread only.
void open_outside(std::string_view uri);

}  // namespace orvo::desktop::platform::shell
