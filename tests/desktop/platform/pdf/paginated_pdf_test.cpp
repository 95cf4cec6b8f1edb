// write_paginated_pdf on one-page PDFs drawn here with cairo, read back with
// poppler's pdfinfo and pdftotext and checked by qpdf.

#include "desktop/platform/pdf/paginated_pdf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include "tests/desktop/platform/pdf/drawn_pdf.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::platform::pdf {
namespace {

namespace fs = std::filesystem;

using Page = ::orvo::testing::DrawnPage;
using ::orvo::testing::drawn_pdf;

// Runs the command through the shell and gathers what it prints on standard output; the error
// stream is included only where the command adds 2>&1. The exit status is dropped and a pipe that
// cannot be opened gives an empty string, so callers must judge by the text. Paths are put between
// single quotes by the callers and must hold none themselves.
std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  std::array<char, 4096> buffer{};
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), got);
  ::pclose(pipe);
  return text;
}

// pdftotext ends each page with a form feed, so "P1\n\f" becomes "P1" and a blank page becomes "".
// Only the end is trimmed; leading white space would still fail a comparison.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' ')) text.pop_back();
  return text;
}

// One input and its outcome. When error is set, the test returns before it reads written_pages or
// second_page, so refused rows give 0 and "" there.
struct Case {
  const char* name;
  std::vector<Page> pages;
  std::string error;  // empty: written
  int written_pages;
  std::string second_page = "P2";  // its text
};

class WritePaginatedPdf : public ::testing::TestWithParam<Case> {};

// Each A4 column is 595 points wide, so on a 1190-point page "P1" at x 100 falls in the first
// column and "P2" at x 700 in the second. Finding each text alone on its own output page shows
// that the cut clips as well as shifts.
TEST_P(WritePaginatedPdf, CutsOnePageIntoA4PagesOrRefusesWithItsText) {
  const Case& c = GetParam();
  orvo::testing::TempDirectory directory;
  std::string data = drawn_pdf(directory.path() / "printed.pdf", c.pages);
  fs::path out = directory.path() / "out.pdf";
  auto written = write_paginated_pdf(data, out);
  if (!c.error.empty()) {
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    return;
  }
  ASSERT_TRUE(written.has_value()) << written.error();
  std::string info = output_of("pdfinfo '" + out.string() + "'");
  // The run of spaces follows pdfinfo's aligned columns and must match exactly. The closing line
  // break keeps an expected 2 from matching a count such as 20.
  EXPECT_NE(info.find("Pages:           " + std::to_string(c.written_pages) + "\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("Page size:       595 x 842 pts"), std::string::npos) << info;
  EXPECT_EQ(trimmed(output_of("pdftotext -f 1 -l 1 '" + out.string() + "' -")), "P1");
  EXPECT_EQ(trimmed(output_of("pdftotext -f 2 -l 2 '" + out.string() + "' -")), c.second_page);
  EXPECT_NE(output_of("qpdf --check '" + out.string() + "' 2>&1").find("No syntax or stream encoding errors"),
            std::string::npos);
}

// The rows sit close to the limits. A 600-point page needs a second column, which stays blank
// because "P2" at x 700 lies off the page. A height of 842.5 is accepted and 844 refused, so the
// tolerance ends somewhere between them. Two input pages are refused although each is A4, and so
// is a page 2049 columns wide.
INSTANTIATE_TEST_SUITE_P(
    Inputs, WritePaginatedPdf,
    ::testing::Values(Case{"two_columns", {{1190, 842}}, "", 2, "P2"},
                      Case{"a_little_over_one_column", {{600, 842}}, "", 2, ""},
                      Case{"half_a_point_taller", {{1190, 842.5}}, "", 2, "P2"},
                      Case{"taller_than_a4", {{595, 844}}, "PDF renderer exceeded the A4 page height", 0, ""},
                      Case{"two_input_pages",
                           {{595, 842}, {595, 842}},
                           "WKWebView returned an unexpected PDF page count",
                           0,
                           ""},
                      Case{"too_many_columns",
                           {{2049 * 595.0, 842}},
                           "PDF page count is outside the supported range",
                           0,
                           ""}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// The cut pages name a picture drawn twice on one page once in their
// resources, and every drawing stays.
TEST(WritePaginatedPdf, APictureDrawnTwiceOnAPageGivesValidResources) {
  // The pictures start at x 50, 300 and 700 and are 100 points wide, so the cut at 595 leaves two
  // whole ones on page 1 and one on page 2, with none split across the edge.
  orvo::testing::TempDirectory directory;
  fs::path out = directory.path() / "out.pdf";
  auto written = write_paginated_pdf(::orvo::testing::picture_twice_pdf(), out);
  ASSERT_TRUE(written.has_value()) << written.error();
  // qpdf answers 3 when it warns (a duplicated key), 0 when the file is clean.
  auto check = orvo::testing::run_command("qpdf --check '" + out.string() + "' 2>&1");
  EXPECT_EQ(check.exit_code, 0) << check.out;
  // pdfimages lists each drawing: the page it is on, first.
  std::istringstream list(output_of("pdfimages -list '" + out.string() + "'"));
  std::vector<std::string> pages;
  for (std::string line; std::getline(list, line);) {
    std::istringstream row(line);
    std::string page;
    std::string number;
    std::string type;
    // The heading of the list has "type" in the third column and the dashed rule below it has too
    // few words, so both are skipped.
    if (row >> page >> number >> type && type == "image") pages.push_back(page);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"1", "1", "2"}));
}

// A refusal must also leave no output file behind.
TEST(WritePaginatedPdf, RefusesDataThatIsNoPdf) {
  orvo::testing::TempDirectory directory;
  auto written = write_paginated_pdf("not a PDF", directory.path() / "out.pdf");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "WKWebView returned malformed PDF data");
  EXPECT_FALSE(fs::exists(directory.path() / "out.pdf"));
}

TEST(WritePaginatedPdf, RefusesATemporaryPathThatIsNotUtf8) {
  orvo::testing::TempDirectory directory;
  std::string data = drawn_pdf(directory.path() / "printed.pdf", {{595, 842}});
  // The byte 0xff occurs in no valid UTF-8 text. The data is a proper one-page A4 PDF, so the path
  // alone causes the refusal.
  auto written = write_paginated_pdf(data, directory.path() / "bad\xff.pdf");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "PDF temporary path is not UTF-8");
}

// Exactly 595 is one page, while 595.5 / 595 is just over 1 and rounds up to 2. The quotient for
// 1e300 does not fit in a long, so the largest long is expected instead of an undefined
// conversion.
TEST(PageCountForWidth, RoundsUpAndSaturates) {
  EXPECT_EQ(page_count_for_width(595), 1);
  EXPECT_EQ(page_count_for_width(595.5), 2);
  EXPECT_EQ(page_count_for_width(1e300), std::numeric_limits<long>::max());
}

}  // namespace
}  // namespace orvo::desktop::platform::pdf
