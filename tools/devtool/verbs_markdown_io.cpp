// Markdown import and export from the shell: `md-import` reads Markdown and
// prints the blocks as a JSON array; `md-export` reads such an array and
// prints the Markdown.

#include <string>

#include "core/json/json_reader.h"
#include "core/markdown/markdown_export.h"
#include "core/markdown/markdown_import.h"
#include "core/model/block.h"
#include "core/text/utf8.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

// Prints the JSON text alone, without a final line feed.
const VerbRegistration kMdImport{
    {"md-import", "", "Markdown in, blocks JSON out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (!args.empty()) return std::unexpected(std::string("md-import takes no arguments"));
       if (!core::text::is_valid_utf8(input)) return std::unexpected(std::string("input is not valid UTF-8"));
       auto blocks = core::markdown::parse_markdown(input);
       if (!blocks) return std::unexpected(blocks.error().message());
       out = core::model::blocks_json(*blocks);
       return {};
     }}};

const VerbRegistration kMdExport{
    {"md-export", "[--reuse-original]", "blocks JSON in, Markdown out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       bool reuse = false;
       for (const std::string_view arg : args) {
         if (arg != "--reuse-original") {
           return std::unexpected("unknown option " + std::string(arg) + ", expected --reuse-original");
         }
         reuse = true;
       }
       auto node = core::json::parse(input);
       if (!node) return std::unexpected(node.error().message);
       auto blocks = core::model::read_blocks(*node);
       if (!blocks) return std::unexpected(blocks.error().message);
       out = reuse ? core::markdown::serialize_markdown(*blocks, true)
                   : core::markdown::serialize_document_markdown(*blocks);
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
