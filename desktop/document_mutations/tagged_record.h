#pragma once
// The tag of an internally tagged JSON record ({"<key>": "<variant>", ...}),
// as the IPC readers of the editor's records take it.

#include <string>
#include <string_view>

#include "core/json/json_error.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::document_mutations {

// The variant name under `key`. Fails with "invalid type: ..., expected
// internally tagged enum <name>" for a node that is no object, "missing
// field `<key>`", "duplicate field `<key>`", or "invalid type: ..., expected
// variant identifier" for a tag that is no string.
[[nodiscard]] core::json::JsonResult<std::string> variant_tag(const core::json::Node& node,
                                                              std::string_view key, std::string_view name);

}  // namespace orvo::desktop::document_mutations
