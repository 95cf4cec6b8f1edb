// The inline parser from the shell: inline Markdown in, node-list JSON out.

#include <string>

#include "core/rich_text/inline_markdown.h"
#include "core/text/utf8.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using core::rich_text::MarkdownDialect;

std::expected<MarkdownDialect, std::string> inline_dialect(std::span<const std::string_view> args) {
  MarkdownDialect dialect = core::rich_text::kSystemMarkdownDialect;
  for (const std::string_view arg : args) {
    if (arg == "--no-strikethrough") {
      dialect.strikethrough = false;
    } else if (arg == "--math") {
      dialect.math = true;
    } else {
      return std::unexpected("unknown option " + std::string(arg) +
                             ", expected --no-strikethrough or --math");
    }
  }
  return dialect;
}

// Prints the JSON text alone, without a final line feed.
const VerbRegistration kInline{
    {"inline", "[--no-strikethrough] [--math]", "inline Markdown in, node-list JSON out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       auto dialect = inline_dialect(args);
       if (!dialect) return std::unexpected(dialect.error());
       if (!core::text::is_valid_utf8(input)) return std::unexpected(std::string("input is not valid UTF-8"));
       auto nodes = core::rich_text::parse_inline_markdown(input, *dialect);
       if (!nodes) return std::unexpected(nodes.error().message());
       out = core::rich_text::inline_nodes_json(*nodes);
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
