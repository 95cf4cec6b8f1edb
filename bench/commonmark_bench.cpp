// The CommonMark parser on a 10 MiB document made of the conformance
// examples and the pathological inputs (written by scripts/bench-commonmark.sh,
// which also times Debian's cmark on the same file). The document's path comes
// from ORVO_COMMONMARK_DOC.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/html_renderer.h"

namespace {

const std::string& document() {
  static const std::string text = [] {
    const char* path = std::getenv("ORVO_COMMONMARK_DOC");
    if (path == nullptr) return std::string();
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
  }();
  return text;
}

void BM_CommonMarkParse(benchmark::State& state) {
  const std::string& text = document();
  if (text.empty()) {
    state.SkipWithError("set ORVO_COMMONMARK_DOC (scripts/bench-commonmark.sh does)");
    return;
  }
  for (auto _ : state) {
    auto tree = orvo::core::markdown::parse_commonmark(text, {.strikethrough = true});
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CommonMarkParse)->Unit(benchmark::kMillisecond);

// Parsing and rendering HTML: the same work as the cmark command line.
void BM_CommonMarkParseAndRender(benchmark::State& state) {
  const std::string& text = document();
  if (text.empty()) {
    state.SkipWithError("set ORVO_COMMONMARK_DOC (scripts/bench-commonmark.sh does)");
    return;
  }
  for (auto _ : state) {
    auto html = orvo::core::markdown::render_html(orvo::core::markdown::parse_commonmark(text));
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CommonMarkParseAndRender)->Unit(benchmark::kMillisecond);

}  // namespace
