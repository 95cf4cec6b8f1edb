#include <fnmatch.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop/platform/dialogs/dialogs.h"

namespace orvo::desktop::platform {
namespace {

// A filter's glob lists a file whatever the case of its extension, as
// cameras and scanners write it, and nothing that only resembles it. The
// globs are matched by the C library's fnmatch, whose bracket expressions
// GTK's matcher shares.
TEST(FileFilter, ExtensionGlobsListPicturesWhateverTheirCase) {
  EXPECT_EQ(extension_glob("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(extension_glob("Mp4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_glob("a*?["), "*.[aA][*][?][[]");

  struct Case {
    std::string_view extension;
    std::string_view name;
    bool listed;
  };
  const Case cases[] = {
      {"jpg", "IMG_0001.JPG", true}, {"png", "SCAN.PNG", true},      {"jpeg", "lower.jpeg", true},
      {"png", "lower.png", true},    {"jpeg", "Mixed.JpEg", true},   {"pdf", "报告.PDF", true},
      {"docx", "notes.DocX", true},  {"png", "SCAN.PNG.txt", false}, {"jpg", "IMG_0001.JPEG", false},
      {"png", "png", false},         {"png", "SCANPNG", false},      {"md", "notes.mdx", false},
      {"a*?[", "x.A*?[", true},      {"a*?[", "x.Abcd", false},
  };
  for (const Case& c : cases) {
    const std::string glob = extension_glob(c.extension);
    EXPECT_EQ(::fnmatch(glob.c_str(), std::string(c.name).c_str(), 0) == 0, c.listed)
        << glob << " " << c.name;
  }
}

}  // namespace
}  // namespace orvo::desktop::platform
