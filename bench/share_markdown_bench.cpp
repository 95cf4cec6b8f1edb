// The Markdown of a public share on one long line of raw-HTML-like text, at
// n and 4n bytes, beside a control line of the same sizes without the
// pattern (plain words), timed in one run with the counters of
// bench_growth.h: a cost linear in the input gives a growth of about 4 like
// the control's, a quadratic one about 16. Each time is the fastest of five
// iterations. Documents are imported from their Markdown outside the timing.
// ORVO_SHARE_BENCH_BYTES sets n (default 65536).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "bench/bench_growth.h"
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

void BM_ShareMarkdownCost(benchmark::State& state, std::string_view head, std::string_view unit) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<Document> documents{
      .pattern_n = document_of(line_of(head, unit, n)),
      .control_n = document_of(line_of("x ", "word ", n)),
      .pattern_4n = document_of(line_of(head, unit, 4 * n)),
      .control_4n = document_of(line_of("x ", "word ", 4 * n)),
  };
  orvo::bench::measure_growth(
      state, documents,
      [](const Document& document) { return orvo::core::share::public_share_markdown(document); }, n);
}

// "<" before a letter, many times on one line of a paragraph.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, lt_letter, "x ", "<b")->Iterations(5)->UseManualTime();
// Anchors that never close.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, unclosed_anchors, "x ", "<a href=")->Iterations(5)->UseManualTime();
// Minified markup: an HTML block, and inline HTML in a paragraph.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, minified_block, "<div>", "<div><span class=\"c\">word</span></div>")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, minified_inline, "x ", "<span class=\"c\">word</span> ")
    ->Iterations(5)
    ->UseManualTime();
// The constructs a browser skips, each read once: comments holding links,
// a comment block that never ends, style elements and style attributes.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, comments, "x ", "<!-- <a href=\"https://e.org/\">w</a> --> ")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, open_comments, "<!--", "<!--<a href=")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, style_elements, "<style>", "<style>p{background:url(https://e.org/)}")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, style_attributes, "x ",
                  "<b style=\"color:red;a:url(https://e.org/)\">")
    ->Iterations(5)
    ->UseManualTime();

}  // namespace
