// The Markdown of a public share on one long line of raw-HTML-like text (or
// of links, destinations and addresses), at
// n and 4n bytes, beside a control line of the same sizes without the
// pattern (plain words), timed in one run with the counters of
// bench_growth.h: a cost linear in the input gives a growth of about 4 like
// the control's, a quadratic one about 16. Each time is the fastest of five
// iterations. Documents are imported from their Markdown outside the timing.
// Documents of many paragraphs (a definition named from each, placeholders
// with words after them) are timed the same way beside paragraphs of plain
// words. ORVO_SHARE_BENCH_BYTES sets n (default 65536).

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

// `head`, then `unit` repeated, then `tail`: `bytes` bytes on one line.
std::string line_of(std::string_view head, std::string_view unit, std::size_t bytes,
                    std::string_view tail = {}) {
  std::string text;
  text.reserve(bytes + 1);
  text.append(head);
  const std::size_t units = (bytes - head.size() - tail.size()) / unit.size();
  for (std::size_t i = 0; i < units; ++i) text.append(unit);
  text.resize(bytes - tail.size(), 'x');
  text.append(tail);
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

void BM_ShareMarkdownCost(benchmark::State& state, std::string_view head, std::string_view unit,
                          std::string_view tail = {}) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<Document> documents{
      .pattern_n = document_of(line_of(head, unit, n, tail)),
      .control_n = document_of(line_of("x ", "word ", n)),
      .pattern_4n = document_of(line_of(head, unit, 4 * n, tail)),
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

// Links to a place that is not public without any "[" before them: each
// "](" once looked back to the start of the text for one.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, private_destinations, "x ", "x](a) ")->Iterations(5)->UseManualTime();
// Links whose parentheses never balance before the line's end: each
// destination once read on to the end of its paragraph.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, unbalanced_destinations, "x ", "[](((a)")
    ->Iterations(5)
    ->UseManualTime();
// "a:a:a:…" where addresses are looked for: an HTML comment block that
// never ends, an attribute's value, a minified style element.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, colons_in_comment, "<!-- ", "a:")->Iterations(5)->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, colons_in_attribute, "x <b title=\"", "a:", "\">")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, colons_in_style, "<style>", "a:")->Iterations(5)->UseManualTime();
// Addresses a reader with GFM's autolinks runs together up to one "<" far
// away, and addresses each before a tag.
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, joined_addresses, "x ", "http://e.org/www.e.org/")
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ShareMarkdownCost, addresses_before_tags, "x ", "https://e.org/<b> ")
    ->Iterations(5)
    ->UseManualTime();

// `unit` repeated as paragraphs of their own, `head` first: about `bytes`
// bytes in all.
std::string paragraphs_of(std::string_view head, std::string_view unit, std::size_t bytes) {
  std::string text(head);
  while (text.size() + unit.size() + 2 <= bytes) {
    text.append(unit);
    text.append("\n\n");
  }
  return text;
}

// A document of many paragraphs, beside a control of paragraphs of plain
// words of the same size.
void BM_ShareParagraphsCost(benchmark::State& state, std::string_view head, std::string_view unit) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<Document> documents{
      .pattern_n = document_of(paragraphs_of(head, unit, n)),
      .control_n = document_of(paragraphs_of("", "plain words here", n)),
      .pattern_4n = document_of(paragraphs_of(head, unit, 4 * n)),
      .control_4n = document_of(paragraphs_of("", "plain words here", 4 * n)),
  };
  orvo::bench::measure_growth(
      state, documents,
      [](const Document& document) { return orvo::core::share::public_share_markdown(document); }, n);
}

// One definition, its title a quarter of the document, named from every
// paragraph after it: each use was once written out with the whole title,
// and each paragraph read with the whole definition before it.
std::string long_definition(std::size_t bytes) {
  return "[r]: https://example.org/page \"" + std::string(bytes / 4, 't') + "\"\n\n";
}
void BM_ShareRepeatedReference(benchmark::State& state) {
  const std::size_t n = base_bytes();
  const orvo::bench::GrowthInputs<Document> documents{
      .pattern_n = document_of(paragraphs_of(long_definition(n), "see [x][r]", n)),
      .control_n = document_of(paragraphs_of("", "plain words here", n)),
      .pattern_4n = document_of(paragraphs_of(long_definition(4 * n), "see [x][r]", 4 * n)),
      .control_4n = document_of(paragraphs_of("", "plain words here", 4 * n)),
  };
  orvo::bench::measure_growth(
      state, documents,
      [](const Document& document) { return orvo::core::share::public_share_markdown(document); }, n);
}
BENCHMARK(BM_ShareRepeatedReference)->Iterations(5)->UseManualTime();
// The same with a short definition, named from every paragraph.
BENCHMARK_CAPTURE(BM_ShareParagraphsCost, named_definition, "[r]: https://example.org/page \"t\"\n\n",
                  "see [x][r]")
    ->Iterations(5)
    ->UseManualTime();
// Placeholders of private links and addresses, each with words right after.
BENCHMARK_CAPTURE(BM_ShareParagraphsCost, placeholders, "",
                  "a [x](orvo-doc:d1)(keepword) b **file:///p/q**next")
    ->Iterations(5)
    ->UseManualTime();
// Private anchors that never close, one a paragraph.
BENCHMARK_CAPTURE(BM_ShareParagraphsCost, unclosed_private_anchors, "", "a <a href=\"orvo-doc:d1\">words")
    ->Iterations(5)
    ->UseManualTime();

}  // namespace
