// The Markdown writer on one paragraph of mixed marks at n, 2n and 4n
// characters: marks the first text already reads back as ("*a*", "**b**",
// links, code) as the control, and marks whose markers must be chosen
// ("*_a_*", "__*`b`*__", "_“_中", touching emphases) beside it. The time per
// character should stay flat from n to 4n in both.

#include <benchmark/benchmark.h>

#include <string>

#include "core/markdown/markdown_export.h"
#include "core/markdown/markdown_import.h"

namespace {

std::string paragraph(std::size_t characters, bool chosen) {
  static const char* const kPlain[] = {"*a*", "**b c**", "[l](https://e.org/x)", "`code`", "~~s~~", "中文，"};
  static const char* const kChosen[] = {"*_snake_case ü_*", "__*`alpha`*__", "_“_中",
                                        "*x*_y_",           "**a **b****中", "~~《x~~"};
  std::string text;
  for (std::size_t k = 0; text.size() < characters; ++k) {
    text += (chosen ? kChosen : kPlain)[k % 6];
    text += k % 7 == 6 ? "\n" : " 词 ";
  }
  return text;
}

void export_paragraph(benchmark::State& state, bool chosen) {
  const auto characters = static_cast<std::size_t>(state.range(0));
  const auto blocks = orvo::core::markdown::parse_markdown(paragraph(characters, chosen));
  if (!blocks) {
    state.SkipWithError("the paragraph did not import");
    return;
  }
  orvo::core::markdown::ExportFallbacks fallbacks;
  for (auto _ : state) {
    std::string text = orvo::core::markdown::serialize_markdown_counting(*blocks, fallbacks);
    benchmark::DoNotOptimize(text);
  }
  state.counters["unwritten"] = static_cast<double>(fallbacks.unwritten);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * characters));
}

void BM_ExportControlMarks(benchmark::State& state) { export_paragraph(state, false); }
void BM_ExportChosenMarks(benchmark::State& state) { export_paragraph(state, true); }
BENCHMARK(BM_ExportControlMarks)->Arg(7000)->Arg(14000)->Arg(28000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportChosenMarks)->Arg(7000)->Arg(14000)->Arg(28000)->Unit(benchmark::kMillisecond);

}  // namespace
