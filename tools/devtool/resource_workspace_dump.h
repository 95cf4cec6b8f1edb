#pragma once
// The devtool's dump of a resource workspace, one JSON object:
// {"manifest":<stored manifest>,"items":[{"resourceId","ordinal","units":
// [{"unitId","ordinal","unitHash","locator","fragments":[{"fragmentId",
// "sequence","byteStart","byteEnd","text","fragmentHash"}]}]}]}; the reader
// refuses unknown keys.

#include "core/json/json_error.h"
#include "core/resource_workspace/resource_workspace.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::devtool {

void write_dump(core::json::JsonWriter& out, const core::resource_workspace::ResourceWorkspace& workspace);
[[nodiscard]] core::json::JsonResult<core::resource_workspace::ResourceWorkspace> read_dump(
    const core::json::Node& node);

}  // namespace orvo::devtool
