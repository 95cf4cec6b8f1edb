#pragma once
// Full Unicode lower-casing (the default, locale-independent mapping with its
// special cases: "İ" becomes "i̇", a final sigma "ς"), as used wherever text
// is compared without regard to case. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace orvo::core::text {

// The full lower-case form of UTF-8 text. Ill-formed sequences are passed on
// as they are; the result is as long as the mapping makes it (it may grow).
[[nodiscard]] std::string to_lower_full(std::string_view text);

}  // namespace orvo::core::text
