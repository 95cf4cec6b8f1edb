/*
 * Pins how command-line arguments and file URLs become local Markdown paths: arguments are
 * resolved against a working directory, URLs are percent-decoded, and entries that do not name a
 * local Markdown file drop out without an error.
 */
#include "desktop/system_file_open/markdown_paths.h"

#include <gtest/gtest.h>

namespace orvo::desktop::system_file_open {
namespace {

TEST(MarkdownPaths, ArgumentsBecomeAbsoluteMarkdownPathsInOrder) {
  // The suffix test ignores case, non-UTF-8 bytes survive and repeats stay. A bare ".md" drops
  // out; std::filesystem likewise gives such a name no extension.
  std::vector<std::string> arguments{"orvo-plen", "a.MD",        "b.markdown", "c",   "--automation",
                                     "/abs/d.md", "\xff\xfe.md", ".md",        "a.MD"};
  auto paths = markdown_paths_from_arguments(arguments, "/work");
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/work/a.MD", "/work/b.markdown", "/abs/d.md",
                                                       "/work/\xff\xfe.md", "/work/a.MD"}));
  // An empty working directory leaves a relative argument relative.
  EXPECT_EQ(markdown_paths_from_arguments({"orvo-plen", "x.md"}, ""),
            (std::vector<std::filesystem::path>{"x.md"}));
}

TEST(MarkdownPaths, FileUrlsMapToLocalMarkdownPaths) {
  struct Case {
    const char* url;
    std::optional<std::filesystem::path> path;
  };
  // A broken escape (%2.) or a decoded NUL refuses the whole URL, while %ff becomes a raw byte; a
  // named host other than localhost is not local.
  const Case cases[] = {
      {"file:///home/a/b.md", "/home/a/b.md"},
      {"FILE:///home/a/b.md", "/home/a/b.md"},
      {"file://localhost/home/a/b.md", "/home/a/b.md"},
      {"file:/home/a/b.md", "/home/a/b.md"},
      {"file:///home/a/two%20words.md", "/home/a/two words.md"},
      {"file:///home/%E7%AC%94%E8%AE%B0.md", "/home/\xe7\xac\x94\xe8\xae\xb0.md"},
      {"file:///home/a/b.md#part", "/home/a/b.md"},
      {"file:///home/%ff.md", "/home/\xff.md"},
      {"file://server/share/b.md", std::nullopt},
      {"file:///home/%2.md", std::nullopt},
      {"file:///home/%00.md", std::nullopt},
      {"file:b.md", std::nullopt},
      {"https://example.com/b.md", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url_path(c.url), c.path) << c.url;
  EXPECT_EQ(
      markdown_paths_from_urls({"file:///a.md", "file:///a.txt", "http://x/a.md", "file:///b.MARKDOWN"}),
      (std::vector<std::filesystem::path>{"/a.md", "/b.MARKDOWN"}));
  // URLs among the arguments are decoded too, without using /work.
  EXPECT_EQ(
      markdown_paths_from_arguments({"orvo-plen", "file:///docs/x%20y.md", "file:///docs/z.txt"}, "/work"),
      (std::vector<std::filesystem::path>{"/docs/x y.md"}));
}

}  // namespace
}  // namespace orvo::desktop::system_file_open
