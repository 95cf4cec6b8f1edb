#pragma once
// The reference HTML rendering of a CommonMark tree, as the CommonMark
// conformance examples expect it. Used by tests and developer tools to check
// the parser; raw HTML passes through and URLs are not filtered, so its output
// is not meant to be shown as a page. Pure function; any thread may call it.

#include <string>

#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::markdown {

[[nodiscard]] std::string render_html(const CommonMarkTree& tree);

}  // namespace orvo::core::markdown
