// Fuzz target for the document agent's tool-call parser: the first byte picks
// one of the seventeen tools, the rest is the call's arguments as JSON text.
// Any input must give an invocation or a code, parsing twice must give the
// same answer, and the fragment maps, unit finalisations, plan steps and
// citations of an accepted call must be written and read back unchanged.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/agent_tools/tool_registry.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace {

namespace tools = orvo::core::agent_tools;

void fail(const char* what) {
  std::fprintf(stderr, "agent_tool_call_fuzz: %s\n", what);
  std::abort();
}

template <class Record, class Write, class Read>
void check_round_trip(const Record& record, Write write, Read read) {
  orvo::core::json::JsonWriter w;
  write(w, record);
  const auto value = nlohmann::json::parse(w.take(), nullptr, false);
  const auto again = read(value);
  if (!again) fail("a written record is refused");
  if (*again != record) fail("a record changed when written and read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto all = tools::all_tools();
  const tools::DocumentAgentTool tool = all[data[0] % all.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto arguments = orvo::core::json::parse_value(text);
  if (!arguments) return 0;

  const tools::DocumentAgentToolRegistry registry{{all.begin(), all.end()}};
  const auto call = tools::make_model_tool_call("c", std::string(tools::tool_name(tool)), *arguments);
  const auto first = registry.parse_invocation(call);
  const auto second = registry.parse_invocation(call);
  if (first.has_value() != second.has_value()) fail("the same call parsed twice gave different answers");
  if (!first) {
    if (first.error() != second.error()) fail("the same call refused twice with different codes");
    return 0;
  }
  if (tools::invocation_json(*first) != tools::invocation_json(*second)) fail("two parses differ");

  if (const auto* maps = std::get_if<tools::invocation::SubmitFragmentMaps>(&*first)) {
    for (const auto& map : maps->results)
      check_round_trip(map, tools::write_fragment_map, tools::read_fragment_map);
  } else if (const auto* units = std::get_if<tools::invocation::FinalizeCoverageUnits>(&*first)) {
    for (const auto& unit : units->results) {
      check_round_trip(unit, tools::write_unit_finalize, tools::read_unit_finalize);
    }
  } else if (const auto* plan = std::get_if<tools::invocation::UpdatePlan>(&*first)) {
    if (!tools::validate_plan_steps(plan->steps)) fail("an accepted plan fails the stored-plan check");
    for (const auto& step : plan->steps)
      check_round_trip(step, tools::write_plan_step, tools::read_plan_step);
  } else if (const auto* answer = std::get_if<tools::invocation::SubmitAnswer>(&*first)) {
    for (const auto& citation : answer->citations) {
      check_round_trip(citation, tools::write_answer_citation, tools::read_answer_citation);
    }
  }
  return 0;
}
