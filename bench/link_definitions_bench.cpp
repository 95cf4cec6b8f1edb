// A block's text that opens with link reference definitions, read as the
// editor reads a block (parse_inline_markdown with its leading definitions),
// at n and 4n bytes: each definition on a line of its own with an empty line
// after it, beside a control of the same definitions and bytes without the
// empty lines (a space ends each line instead), so that they form one group.
// A paragraph naming the first definitions follows. Timed in one run with the
// counters of bench_growth.h: a reader that reads each definition once grows
// about 4 times like its control, one that goes over the rest of the text
// again after each group of definitions about 16 times. Each time is the
// fastest of three iterations. ORVO_DEFINITIONS_BENCH_BYTES sets n (default
// 262144).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_growth.h"
#include "core/rich_text/inline_markdown.h"

namespace {

std::size_t base_bytes() {
  const char* text = std::getenv("ORVO_DEFINITIONS_BENCH_BYTES");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 262144;
}

// Definitions "[dN]: /uN" to about `bytes` bytes, each line ending in
// `line_end` (two bytes), then a paragraph that names the first two.
std::string definitions_of(std::size_t bytes, std::string_view line_end) {
  constexpr std::string_view kParagraph = "See [d0] and [d1].\n";
  std::string text;
  text.reserve(bytes + 64);
  for (std::size_t i = 0; text.size() + kParagraph.size() < bytes; ++i) {
    const std::string number = std::to_string(i);
    text.append("[d").append(number).append("]: /u").append(number).append(line_end);
  }
  text.append(kParagraph);
  return text;
}

void BM_LinkDefinitionsCost(benchmark::State& state) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<> inputs{
      .pattern_n = definitions_of(n, "\n\n"),
      .control_n = definitions_of(n, " \n"),
      .pattern_4n = definitions_of(4 * n, "\n\n"),
      .control_4n = definitions_of(4 * n, " \n"),
  };
  orvo::bench::measure_growth(state, inputs, [](const std::string& text) {
    auto nodes = orvo::core::rich_text::parse_inline_markdown(
        text, {}, orvo::core::rich_text::LeadingDefinitions::Read);
    if (!nodes) std::abort();
    return nodes->size();
  });
}
BENCHMARK(BM_LinkDefinitionsCost)->Iterations(3)->UseManualTime();

}  // namespace
