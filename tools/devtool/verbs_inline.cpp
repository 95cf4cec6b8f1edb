// The inline parser from the shell: inline Markdown in, node-list JSON out.

#include <string>

#include "core/rich_text/inline_markdown.h"
#include "core/text/utf8.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using core::rich_text::MarkdownDialect;

// Parses inline Markdown into node-list JSON with a dialect chosen by flags. The defaults here are
// what a call without flags uses, and the option reader changes only what a flag names. The verb
// then checks the encoding, parses with those options and prints the nodes, stopping at the first
// step that fails.
struct InlineOptions {
  MarkdownDialect dialect = core::rich_text::kSystemMarkdownDialect;
  core::rich_text::LeadingDefinitions definitions = core::rich_text::LeadingDefinitions::Read;
};

std::expected<InlineOptions, std::string> inline_options(std::span<const std::string_view> args) {
  InlineOptions options;
  // Each flag sets one fixed value, so order and repetition make no difference. The first unknown
  // flag ends the reading with an error.
  for (const std::string_view arg : args) {
    if (arg == "--no-strikethrough") {
      options.dialect.strikethrough = false;
    } else if (arg == "--math") {
      options.dialect.math = true;
    } else if (arg == "--no-definitions") {
      options.definitions = core::rich_text::LeadingDefinitions::Text;
    } else {
      return std::unexpected("unknown option " + std::string(arg) +
                             ", expected --no-strikethrough, --math or --no-definitions");
    }
  }
  return options;
}

// Prints the JSON text alone, without a final line feed.
const VerbRegistration kInline{
    {"inline", "[--no-strikethrough] [--math] [--no-definitions]",
     "inline Markdown in (a block's text), node-list JSON out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       auto options = inline_options(args);
       if (!options) return std::unexpected(options.error());
       // Checked before parsing, so bad bytes are reported as an encoding error and never reach
       // the parser.
       if (!core::text::is_valid_utf8(input)) return std::unexpected(std::string("input is not valid UTF-8"));
       auto nodes = core::rich_text::parse_inline_markdown(input, options->dialect, options->definitions);
       if (!nodes) return std::unexpected(nodes.error().message());
       out = core::rich_text::inline_nodes_json(*nodes);
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
