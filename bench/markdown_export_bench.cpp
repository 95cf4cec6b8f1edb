// The Markdown writer on one paragraph of mixed marks at n, 2n and 4n
// characters: marks the first text already reads back as ("*a*", "**b**",
// links, code) as the control, and marks whose markers must be chosen
// ("*_a_*", "__*`b`*__", "_“_中", touching emphases) beside it. The time per
// character should stay flat from n to 4n in both.
//
// Then one paragraph of touching emphases, without a stored source, at n and
// 4n bytes beside a control of the same size whose emphases do not touch
// (bench_growth.h): "*a*_b_" again and again, as the import reads it, and
// the same run of emphases between two letters, whose last markers cannot
// simply take turns (the marker search then works a group of siblings at a
// time). And one paragraph of web addresses written as typed (and of
// candidates that make none) beside one of plain words.
// ORVO_EXPORT_BENCH_BYTES sets n (default 16384).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/bench_growth.h"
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

using orvo::core::model::Block;
using orvo::core::model::Blocks;
using orvo::core::rich_text::InlineNode;
using orvo::core::rich_text::InlineNodeKind;
using orvo::core::rich_text::InlineNodes;

std::size_t growth_bytes() {
  const char* text = std::getenv("ORVO_EXPORT_BENCH_BYTES");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 16384;
}

// `unit` repeated to at most `bytes` bytes, imported, without its stored source.
Blocks imported_run(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  auto blocks = orvo::core::markdown::parse_markdown(text);
  if (!blocks) return {};
  for (Block& block : *blocks) {
    block.markdown_source.reset();
    block.original_markdown.reset();
  }
  return *std::move(blocks);
}

InlineNode emphasis(std::string text) {
  return InlineNode{
      InlineNodeKind::emphasis(), {}, {InlineNode{InlineNodeKind::text(std::move(text)), {}, {}}}};
}

// "x", emphases of "a" and "b" by turns (touching, or each followed by a
// space), "y": about `bytes` bytes written.
Blocks emphases_between_letters(std::size_t bytes, bool touching) {
  InlineNodes nodes{InlineNode{InlineNodeKind::text("x"), {}, {}}};
  for (std::size_t written = 0; written + 8 <= bytes; written += touching ? 6 : 8) {
    for (const char* letter : {"a", "b"}) {
      nodes.push_back(emphasis(letter));
      if (!touching) nodes.push_back(InlineNode{InlineNodeKind::text(" "), {}, {}});
    }
  }
  nodes.push_back(InlineNode{InlineNodeKind::text("y"), {}, {}});
  Block block;
  block.content = orvo::core::rich_text::inline_plain_text(nodes);
  block.body = orvo::core::rich_text::InlineContent{std::move(nodes)};
  return {block};
}

// The export, or nothing when a run lost its marks (the timing would be
// one of another text).
std::string exported(const Blocks& blocks) {
  orvo::core::markdown::ExportFallbacks fallbacks;
  std::string text = orvo::core::markdown::serialize_markdown_counting(blocks, fallbacks);
  if (fallbacks.unwritten + fallbacks.nodes + fallbacks.blocks != 0) text.clear();
  return text;
}

void measure(benchmark::State& state, const orvo::bench::GrowthInputs<Blocks>& inputs, std::size_t n) {
  if (exported(inputs.pattern_n).empty() || exported(inputs.pattern_4n).empty()) {
    state.SkipWithError("a run lost its marks");
    return;
  }
  orvo::bench::measure_growth(state, inputs, exported, n);
}

void BM_ExportTouchingEmphasesGrowth(benchmark::State& state) {
  const std::size_t n = growth_bytes();
  measure(state,
          {.pattern_n = imported_run("*a*_b_", n),
           .control_n = imported_run("*a* _b_ ", n),
           .pattern_4n = imported_run("*a*_b_", 4 * n),
           .control_4n = imported_run("*a* _b_ ", 4 * n)},
          n);
}

void BM_ExportTouchingEmphasesBetweenLettersGrowth(benchmark::State& state) {
  const std::size_t n = growth_bytes();
  measure(state,
          {.pattern_n = emphases_between_letters(n, true),
           .control_n = emphases_between_letters(n, false),
           .pattern_4n = emphases_between_letters(4 * n, true),
           .control_4n = emphases_between_letters(4 * n, false)},
          n);
}

BENCHMARK(BM_ExportTouchingEmphasesGrowth)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ExportTouchingEmphasesBetweenLettersGrowth)->Iterations(5)->UseManualTime();

// A paragraph of one text: `head`, then `unit` again and again, about
// `bytes` bytes.
Blocks text_paragraph(std::string_view head, std::string_view unit, std::size_t bytes) {
  std::string text(head);
  while (text.size() + unit.size() <= bytes) text += unit;
  Block block;
  block.content = text;
  block.body =
      orvo::core::rich_text::InlineContent{{InlineNode{InlineNodeKind::text(std::move(text)), {}, {}}}};
  return {block};
}

// Web addresses in text, written as typed, beside plain words: addresses
// with the characters written bare ("&", "_", "~", "(") one after the other,
// "www." candidates a host's underscores undo, "@"s no address holds, and
// one address followed by a run of ")" to trim.
void BM_ExportAddressesGrowth(benchmark::State& state, std::string_view head, std::string_view unit) {
  const std::size_t n = growth_bytes();
  measure(state,
          {.pattern_n = text_paragraph(head, unit, n),
           .control_n = text_paragraph("", "plain words ", n),
           .pattern_4n = text_paragraph(head, unit, 4 * n),
           .control_4n = text_paragraph("", "plain words ", 4 * n)},
          n);
}
BENCHMARK_CAPTURE(BM_ExportAddressesGrowth, addresses, "", "see https://e.org/a_b&c=~d_(e) ")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ExportAddressesGrowth, failing_hosts, "x ", "_www.a_b")->Iterations(5)->UseManualTime();
BENCHMARK_CAPTURE(BM_ExportAddressesGrowth, ats, "x ", "a@")->Iterations(5)->UseManualTime();
BENCHMARK_CAPTURE(BM_ExportAddressesGrowth, closing_parens, "x http://e.org/", ")")
    ->Iterations(5)
    ->UseManualTime();

}  // namespace
