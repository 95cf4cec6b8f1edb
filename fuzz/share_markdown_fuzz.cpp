// Fuzz target for the Markdown of a public share: any bytes, read as a title
// (the first line) and a document's Markdown, must give a share text that a
// CommonMark reader reads without raw HTML and without a link or image to
// anything but a public host. The seeds hold raw HTML with private targets
// in every construct a browser skips.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/commonmark/commonmark_parser.h"
#include "core/markdown/markdown_import.h"
#include "core/model/document.h"
#include "core/share/public_share_markdown.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& out) {
  std::fprintf(stderr, "%s in share text:\n%s\n", what, out.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = std::min(input.find('\n'), input.size());
  auto blocks = markdown::parse_markdown(input.substr(std::min(line_end + 1, input.size())));
  if (!blocks) return 0;
  model::Document document;
  document.title = std::string(input.substr(0, line_end));
  document.blocks = *std::move(blocks);
  const std::string out = share::public_share_markdown(document);
  if (!out.starts_with("# ") || !out.ends_with("\n")) fail("no title line", out);
  const markdown::CommonMarkTree tree = markdown::parse_commonmark(out);
  for (markdown::NodeId id = 0; id < tree.node_count(); ++id) {
    const markdown::NodeKind kind = tree.kind(id);
    if (kind == markdown::NodeKind::HtmlInline || kind == markdown::NodeKind::HtmlBlock)
      fail("raw HTML", out);
    if ((kind == markdown::NodeKind::Link || kind == markdown::NodeKind::Image) &&
        !share::is_public_http_destination(tree.destination(id)))
      fail("a private link", out);
  }
  return 0;
}
