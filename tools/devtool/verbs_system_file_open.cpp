// `markdown-paths-from-urls`: the local Markdown paths the application takes
// from file URLs (one URL per input line), one path per output line, so that
// URLs written by other programs can be checked against the files they name.

#include <string>

#include "desktop/system_file_open/markdown_paths.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

VerbResult markdown_paths_from_urls(std::span<const std::string_view> args, std::string_view input,
                                    std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("markdown-paths-from-urls takes no arguments"));
  std::vector<std::string> urls;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    if (end > start) urls.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& path : desktop::system_file_open::markdown_paths_from_urls(std::move(urls)))
    out += path.native() + "\n";
  return {};
}

const VerbRegistration kMarkdownPathsFromUrls{{"markdown-paths-from-urls", "",
                                               "the local Markdown paths of file URLs, one per line (stdin)",
                                               markdown_paths_from_urls}};

}  // namespace
}  // namespace orvo::devtool
