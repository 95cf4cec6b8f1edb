// drop_repeated_entries on PDFs assembled here: what it drops, what it keeps,
// and that every offset stays true (the file keeps its length, and qpdf reads
// the result without a warning).

#include "desktop/platform/pdf/repeated_entries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/desktop/platform/pdf/drawn_pdf.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::platform::pdf {
namespace {

using ::orvo::testing::assembled_pdf;
using ::orvo::testing::stream_object;

// A page whose resources are `resources` (object 4) and whose content draws
// nothing.
std::string page_with_resources(const std::string& resources) {
  return assembled_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page % 1\n   /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 4 0 R /Contents 5 0 R >>",
      resources,
      stream_object("", "q Q"),
      stream_object(
          "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
          "x"),
      stream_object(
          "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
          "y"),
  });
}

// The text of object `number`, from "N 0 obj" to "endobj".
std::string object_text(const std::string& pdf, int number) {
  std::string head = "\n" + std::to_string(number) + " 0 obj\n";
  std::size_t begin = pdf.find(head);
  std::size_t end = pdf.find("endobj", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return pdf.substr(begin + head.size(), end - begin - head.size());
}

std::string squeezed_text(const std::string& text) {
  std::string one = std::regex_replace(text, std::regex("\\s+"), " ");
  while (!one.empty() && one.back() == ' ') one.pop_back();
  return one;
}

struct EntriesCase {
  const char* name;
  std::string resources;  // object 4
  std::size_t dropped;
  std::string expected;  // object 4 afterwards, whitespace squeezed
};

class DropRepeatedEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(DropRepeatedEntries, DropsAnEntryThatRepeatsItsDictionarysEarlierOneInPlace) {
  const EntriesCase& c = GetParam();
  std::string pdf = page_with_resources(c.resources);
  std::size_t length = pdf.size();
  EXPECT_EQ(drop_repeated_entries(pdf), c.dropped);
  EXPECT_EQ(pdf.size(), length);
  EXPECT_EQ(squeezed_text(object_text(pdf, 4)), c.expected);
  if (c.dropped == 0) return;
  orvo::testing::TempDirectory directory;
  std::filesystem::path file = directory.path() / "dropped.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  auto check =
      orvo::testing::run_command("qpdf --check " + orvo::testing::shell_quote(file.string()) + " 2>&1");
  EXPECT_EQ(check.exit_code, 0) << check.out;
}

INSTANTIATE_TEST_SUITE_P(
    Dictionaries, DropRepeatedEntries,
    ::testing::Values(
        // What cairo writes for a picture drawn twice on a page.
        EntriesCase{"picture_named_twice",
                    "<<\n   /ExtGState <<\n      /a0 << /CA 1 /ca 1 >>\n   >>\n   /XObject << /x6 6 0 R /x6 "
                    "6 0 R >>\n>>",
                    1, "<< /ExtGState << /a0 << /CA 1 /ca 1 >> >> /XObject << /x6 6 0 R >> >>"},
        EntriesCase{"three_times_among_others",
                    "<< /XObject << /x6 6 0 R /x7 7 0 R /x6 6  0 R /x7 7 0 R /x6 6 0 R >> >>", 3,
                    "<< /XObject << /x6 6 0 R /x7 7 0 R >> >>"},
        EntriesCase{"nested_in_an_array",
                    "<< /Array [ 1 << /A 1 /A 1 >> (s) <0a> ] /XObject << /x6 6 0 R >> >>", 1,
                    "<< /Array [ 1 << /A 1 >> (s) <0a> ] /XObject << /x6 6 0 R >> >>"},
        EntriesCase{"strings_and_comments_hold_no_entries",
                    "<< /T (a >> /x6 6 0 R \\) (nested)) % /x6 6 0 R >>\n /XObject << /x6 6 0 R >> >>", 0,
                    "<< /T (a >> /x6 6 0 R \\) (nested)) % /x6 6 0 R >> /XObject << /x6 6 0 R >> >>"},
        // Which of two values a reader takes is not ours to decide.
        EntriesCase{"same_key_another_value", "<< /XObject << /x6 6 0 R /x6 7 0 R >> >>", 0,
                    "<< /XObject << /x6 6 0 R /x6 7 0 R >> >>"},
        EntriesCase{"an_unfinished_dictionary_is_left", "<< /XObject << /x6 6 0 R /x6 6 0 R >>", 0,
                    "<< /XObject << /x6 6 0 R /x6 6 0 R >>"}),
    [](const ::testing::TestParamInfo<EntriesCase>& row) { return std::string(row.param.name); });

TEST(DropRepeatedEntries, ReadsAStreamsDictionaryButNeverItsData) {
  std::string data = "<< /x6 6 0 R /x6 6 0 R >>";
  std::string pdf = assembled_pdf({"<< /Type /Catalog >>", stream_object("/Kind /K /Kind /K", data)});
  EXPECT_EQ(drop_repeated_entries(pdf), 1U);
  EXPECT_NE(pdf.find("stream\n" + data + "\nendstream"), std::string::npos) << pdf;
  EXPECT_EQ(squeezed_text(object_text(pdf, 2)).substr(0, 20), "<< /Kind /K /Length ");
}

TEST(DropRepeatedEntries, LeavesAFileWithoutACrossReferenceTable) {
  std::string pdf = page_with_resources("<< /XObject << /x6 6 0 R /x6 6 0 R >> >>");
  std::size_t table = pdf.rfind("xref\n0 ");
  ASSERT_NE(table, std::string::npos);
  pdf.replace(table, 4, "XREF");
  std::string before = pdf;
  EXPECT_EQ(drop_repeated_entries(pdf), 0U);
  EXPECT_EQ(pdf, before);
  std::string nothing = "not a PDF";
  EXPECT_EQ(drop_repeated_entries(nothing), 0U);
}

}  // namespace
}  // namespace orvo::desktop::platform::pdf
