#pragma once
// Checks the range invariants of a parsed tree against the text it was parsed
// from: every range lies within the input and within its parent's range,
// siblings follow each other without overlapping, leaves have no children,
// and each text node's range holds exactly the source of its text. Used by
// tests and the fuzz target. Pure function; any thread may call it.

#include <optional>
#include <string>
#include <string_view>

#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::markdown {

// A description of the first broken invariant, or nullopt when all hold. (A
// finding rather than a failure, and usable where std::expected is not: the
// clang 14 fuzz build.)
[[nodiscard]] std::optional<std::string> find_broken_invariant(const CommonMarkTree& tree,
                                                               std::string_view input);

}  // namespace orvo::core::markdown
