// `agent-tools catalogue`: the document agent's seventeen tool definitions,
// as one JSON array of {"name","description","inputSchema"} in catalogue
// order, each schema exactly the compact text the model is sent.
// `agent-tools parse TOOL`: standard input is a call's arguments (a key
// given twice keeps its last value, as the model-reply parser reads them),
// parsed against a registry of all seventeen tools; the invocation as one
// JSON line, or the refusal's code as the error.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_tools/tool_catalogue.h"
#include "core/agent_tools/tool_registry.h"
#include "core/json/json_reader.h"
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

VerbResult run_parse(std::string_view name, std::string_view input, std::string& out) {
  auto arguments = core::json::parse_value(input);
  if (!arguments) return std::unexpected("invalid JSON: " + arguments.error().message);
  const tools::DocumentAgentToolRegistry registry{{tools::all_tools().begin(), tools::all_tools().end()}};
  const auto call = tools::make_model_tool_call("call", std::string(name), *arguments);
  const auto invocation = registry.parse_invocation(call);
  if (!invocation) return std::unexpected(std::string(tools::tool_input_error_code(invocation.error())));
  out = tools::invocation_json(*invocation) + "\n";
  return {};
}

const VerbRegistration kAgentTools{
    {"agent-tools", "catalogue | parse TOOL",
     "the document agent's tool definitions; a call's arguments parsed",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() == 1 && args[0] == "catalogue") return run_catalogue(out);
       if (args.size() == 2 && args[0] == "parse") return run_parse(args[1], input, out);
       return std::unexpected(std::string("agent-tools takes: catalogue | parse TOOL"));
     }}};

}  // namespace
}  // namespace orvo::devtool
