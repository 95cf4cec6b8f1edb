// `agent-tools catalogue`: the document agent's seventeen tool definitions,
// as one JSON array of {"name","description","inputSchema"} in catalogue
// order, each schema exactly the compact text the model is sent.

#include <fmt/format.h>

#include "core/agent_tools/tool_catalogue.h"
#include "core/json/json_writer.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

namespace tools = core::agent_tools;

VerbResult run_catalogue(std::string& out) {
  core::json::JsonWriter w;
  w.begin_array();
  for (const tools::DocumentAgentTool tool : tools::all_tools()) {
    const tools::DocumentAgentToolDefinition definition = tools::tool_definition(tool);
    w.begin_object();
    w.key("name").string(definition.name);
    w.key("description").string(definition.description);
    w.key("inputSchema").raw(definition.input_schema);
    w.end_object();
  }
  w.end_array();
  out = w.take() + "\n";
  return {};
}

const VerbRegistration kAgentTools{
    {"agent-tools", "catalogue", "the document agent's tool definitions as one JSON array",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() == 1 && args[0] == "catalogue") return run_catalogue(out);
       return std::unexpected(std::string("agent-tools takes: catalogue"));
     }}};

}  // namespace
}  // namespace orvo::devtool
