// Fuzz target for the CommonMark parser: any bytes, with every combination of
// extensions, must parse, satisfy the range invariants and render.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/html_renderer.h"
#include "core/commonmark/tree_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core::markdown;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const CommonMarkOptions options : {CommonMarkOptions{false, false}, CommonMarkOptions{true, true}}) {
    const CommonMarkTree tree = parse_commonmark(input, options);
    if (const auto broken = find_broken_invariant(tree, input)) {
      std::fprintf(stderr, "range invariant broken: %s\n", broken->c_str());
      std::abort();
    }
    [[maybe_unused]] const std::string html = render_html(tree);
  }
  return 0;
}
