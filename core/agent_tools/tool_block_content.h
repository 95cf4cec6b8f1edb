#pragma once
// The one content builder of the agent tools: a draft operation's block kind,
// Markdown text and properties object turned into a validated BlockContent,
// or the tool-input code the model is answered with.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/agent_tools/tool_input_error.h"
#include "core/model/block_content.h"

namespace orvo::core::agent_tools {

// In order: a NUL byte anywhere (TOOL_ARGUMENTS_INVALID); more than 1,048,576
// bytes (TOOL_ARGUMENT_LIMIT_EXCEEDED); by kind, inline Markdown, code taken
// literally (its language from the properties' "language" text) or exactly
// one Markdown table, while thematicBreak, image and fileReference are
// TOOL_BLOCK_KIND_UNSUPPORTED; the given properties replace the parsed ones;
// then BlockContent::validate (TOOL_ARGUMENTS_INVALID).
// REQUIRES: `properties` is a JSON object.
[[nodiscard]] ToolResult<model::BlockContent> block_content(model::BlockKind kind, std::string markdown,
                                                            nlohmann::json properties);

}  // namespace orvo::core::agent_tools
