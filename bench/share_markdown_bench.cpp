// The Markdown of a public share on one long line of raw-HTML-like text, at
// n and 4n bytes, beside a control line of the same sizes without the
// pattern (plain words). Each benchmark times all four documents in every
// iteration and reports, in one run, the times (ms) and the ratios
// 4n / n for the pattern and for the control: a cost linear in the input
// gives about 4 for both, a quadratic one about 16 for the pattern. Each
// time is the fastest of five iterations.
// Documents are imported from their Markdown outside the timing.
// ORVO_SHARE_BENCH_BYTES sets n (default 65536).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/markdown/markdown_import.h"
#include "core/model/document.h"
#include "core/share/public_share_markdown.h"

namespace {

using orvo::core::model::Document;

std::size_t base_bytes() {
  const char* text = std::getenv("ORVO_SHARE_BENCH_BYTES");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 65536;
}

// `head` and then `unit` repeated to `bytes` bytes, one line.
std::string line_of(std::string_view head, std::string_view unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 1);
  text.append(head);
  const std::size_t units = (bytes - head.size()) / unit.size();
  for (std::size_t i = 0; i < units; ++i) text.append(unit);
  text.resize(bytes, 'x');
  text.push_back('\n');
  return text;
}

Document document_of(const std::string& markdown) {
  Document document;
  document.title.push_back('T');
  auto blocks = orvo::core::markdown::parse_markdown(markdown);
  if (blocks) document.blocks = *std::move(blocks);
  return document;
}

double milliseconds_of(const Document& document) {
  const auto start = std::chrono::steady_clock::now();
  const std::string out = orvo::core::share::public_share_markdown(document);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShareMarkdownCost(benchmark::State& state, std::string_view head, std::string_view unit) {
  const std::size_t n = base_bytes();
  const Document pattern_n = document_of(line_of(head, unit, n));
  const Document pattern_4n = document_of(line_of(head, unit, 4 * n));
  const Document control_n = document_of(line_of("x ", "word ", n));
  const Document control_4n = document_of(line_of("x ", "word ", 4 * n));
  // The fastest of the iterations for each: the machine's other work only
  // ever adds time.
  double times[4] = {1e300, 1e300, 1e300, 1e300};
  for (auto _ : state) {
    times[0] = std::min(times[0], milliseconds_of(pattern_n));
    times[1] = std::min(times[1], milliseconds_of(pattern_4n));
    times[2] = std::min(times[2], milliseconds_of(control_n));
    times[3] = std::min(times[3], milliseconds_of(control_4n));
  }
  state.counters["n_ms"] = times[0];
  state.counters["4n_ms"] = times[1];
  state.counters["ratio"] = times[1] / times[0];
  state.counters["ctl_n_ms"] = times[2];
  state.counters["ctl_4n_ms"] = times[3];
  state.counters["ctl_ratio"] = times[3] / times[2];
  state.counters["vs_ctl_4n"] = times[1] / times[3];
}

// "<" before a letter, many times on one line of a paragraph.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, lt_letter, "x ", "<b")->Unit(benchmark::kMillisecond)->Iterations(5);
// Anchors that never close.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, unclosed_anchors, "x ", "<a href=")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Minified markup: an HTML block, and inline HTML in a paragraph.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, minified_block, "<div>", "<div><span class=\"c\">word</span></div>")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, minified_inline, "x ", "<span class=\"c\">word</span> ")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// The constructs a browser skips, each read once: comments holding links,
// a comment block that never ends, style elements and style attributes.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, comments, "x ", "<!-- <a href=\"https://e.org/\">w</a> --> ")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, open_comments, "<!--", "<!--<a href=")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, style_elements, "<style>", "<style>p{background:url(https://e.org/)}")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, style_attributes, "x ",
                  "<b style=\"color:red;a:url(https://e.org/)\">")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
