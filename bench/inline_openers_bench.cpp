// The CommonMark parser on one paragraph of link and image openers that
// links follow, at n and 4n bytes, each beside a control of the same size in
// which every image opener "![" is a pair of link openers "[[" (the same
// brackets, links and bytes; only the images are missing), timed in one run
// with the counters of bench_growth.h: a cost linear in the input gives a
// growth of about 4 like the control's, a quadratic one about 16. Each time
// is the fastest of five iterations. ORVO_OPENERS_BENCH_BYTES sets n
// (default 262144).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/bench_growth.h"
#include "core/commonmark/commonmark_parser.h"

namespace {

std::size_t base_bytes() {
  const char* text = std::getenv("ORVO_OPENERS_BENCH_BYTES");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 262144;
}

// `head` repeated, then `tail` repeated, as many times each, to about
// `bytes` bytes; one paragraph.
std::string paragraph_of(std::string_view head, std::string_view tail, std::size_t bytes) {
  const std::size_t times = bytes / (head.size() + tail.size());
  std::string text;
  text.reserve(bytes + 1);
  for (std::size_t i = 0; i < times; ++i) text.append(head);
  for (std::size_t i = 0; i < times; ++i) text.append(tail);
  text.resize(bytes, 'x');
  text.push_back('\n');
  return text;
}

// `head` and `control_head` have the same length.
void BM_InlineOpenersCost(benchmark::State& state, std::string_view head, std::string_view control_head,
                          std::string_view tail) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<> inputs{
      .pattern_n = paragraph_of(head, tail, n),
      .control_n = paragraph_of(control_head, tail, n),
      .pattern_4n = paragraph_of(head, tail, 4 * n),
      .control_4n = paragraph_of(control_head, tail, 4 * n),
  };
  orvo::bench::measure_growth(state, inputs, [](const std::string& text) {
    return orvo::core::markdown::parse_commonmark(text, {.strikethrough = true});
  });
}

// k image openers, then k links.
BENCHMARK_CAPTURE(BM_InlineOpenersCost, image_openers, "![", "[[", "[a](b)")->Iterations(5)->UseManualTime();
// A link opener and an image opener, k times, then k links.
BENCHMARK_CAPTURE(BM_InlineOpenersCost, mixed_openers, "[![", "[[[", "[a](b)")
    ->Iterations(5)
    ->UseManualTime();
// An image opener and a link, k times: each link follows every opener before it.
BENCHMARK_CAPTURE(BM_InlineOpenersCost, image_opener_links, "![[a](b)", "[[[a](b)", "")
    ->Iterations(5)
    ->UseManualTime();

}  // namespace
