#pragma once
// Links a page asks to open in a new window: an http, https or mailto link
// the person clicked goes to their own browser or mail program, chosen by the
// desktop for the link's scheme. The application never opens a window of its
// own for it, and nothing else leaves the application this way.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::platform::shell {

// What a page asks of its window when a link is followed: to go there in
// place, or to open it in a new window.
enum class LinkRequest { Navigation, NewWindow };

// True for an http:, https: or mailto: address (the scheme in any case) that
// holds no blank or control character.
[[nodiscard]] bool opens_outside(std::string_view uri);

// The address a page's request hands to the desktop, or nothing. Only a new
// window the person asked for with a click (a user gesture) for an address
// `opens_outside` accepts leaves the application; a script's request or a
// link followed in place never does. An answer's links are written by a
// model that reads the person's files, so a mailto address keeps only its
// recipients and its "to", "subject", "body", "cc" and "bcc" fields (names
// compared decoded, in any case): a mail program told to attach a file
// ("attach=", "attachment=") would otherwise send it.
[[nodiscard]] std::optional<std::string> outside_address(LinkRequest request, bool user_gesture,
                                                         std::string_view uri);

// Hands `uri` to the desktop's default application for its scheme and
// returns at once; a failure is written to standard error, naming the scheme
// only. The caller has it from `outside_address`. Main thread only.
void open_outside(std::string_view uri);

}  // namespace orvo::desktop::platform::shell
