#pragma once
// The name of the application a capture came from: what the shortcut press
// detected in front, and what a save is told. This application's own name or
// identifier never counts as a source.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::quick_capture {

inline constexpr std::size_t kMaxSourceApplicationBytes = 256;

// True for the identifier "com.orvo.plen" (exactly) and for the product
// name "Orvo Plen" in any ASCII letter case.
[[nodiscard]] bool is_orvo_plen(std::string_view text);

// A detected name made fit to record: trimmed of Unicode whitespace; none
// when empty, containing NUL or this application's; cut to its longest
// prefix of at most 256 bytes that ends on a character boundary (the cut
// prefix is not trimmed again).
[[nodiscard]] std::optional<std::string> normalize_detected_source_application(std::string_view name);

}  // namespace orvo::desktop::quick_capture
