#include "desktop/system_file_open/markdown_paths.h"

#include <gtest/gtest.h>

namespace orvo::desktop::system_file_open {
namespace {

TEST(MarkdownPaths, ArgumentsBecomeAbsoluteMarkdownPathsInOrder) {
  std::vector<std::string> arguments{"orvo-plen", "a.MD",        "b.markdown", "c",   "--automation",
                                     "/abs/d.md", "\xff\xfe.md", ".md",        "a.MD"};
  auto paths = markdown_paths_from_arguments(arguments, "/work");
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/work/a.MD", "/work/b.markdown", "/abs/d.md",
                                                       "/work/\xff\xfe.md", "/work/a.MD"}));
  EXPECT_EQ(markdown_paths_from_arguments({"orvo-plen", "x.md"}, ""),
            (std::vector<std::filesystem::path>{"x.md"}));
}

}  // namespace
}  // namespace orvo::desktop::system_file_open
