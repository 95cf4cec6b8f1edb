// Verbs over the CommonMark engine.

#include <string>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/html_renderer.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using core::markdown::CommonMarkOptions;

// Renders Markdown to HTML with optional extensions. The flags start from the parser's own default
// options and can only switch an extension on; an unknown flag is refused before any input is
// parsed.
std::expected<CommonMarkOptions, std::string> markdown_options(std::span<const std::string_view> args) {
  CommonMarkOptions options;
  for (const std::string_view arg : args) {
    if (arg == "--strikethrough") {
      options.strikethrough = true;
    } else if (arg == "--math") {
      options.math = true;
    } else {
      return std::unexpected("unknown option " + std::string(arg) + ", expected --strikethrough or --math");
    }
  }
  return options;
}

const VerbRegistration kCmHtml{
    {"cm-html", "[--strikethrough] [--math]", "Markdown in, reference HTML out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       auto options = markdown_options(args);
       if (!options) return std::unexpected(options.error());
       // Parsing and rendering have no error path here, so once the flags are accepted the verb
       // succeeds, even on empty input.
       out = core::markdown::render_html(core::markdown::parse_commonmark(input, *options));
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
