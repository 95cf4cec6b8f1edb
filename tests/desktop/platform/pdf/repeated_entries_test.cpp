// drop_repeated_entries on PDFs assembled here: what it drops, what it keeps,
// and that every offset stays true (the file keeps its length, and qpdf reads
// the result without a warning). qpdf is the reference for what a repeat is:
// it reads every dictionary after the pass as it read it before (of a key
// given twice, qpdf takes the last value), so nothing that merely looks like
// a repeat is dropped.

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

using namespace std::string_literals;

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

// Object 4 as qpdf reads it.
std::string qpdf_reads(const std::filesystem::path& directory, const std::string& pdf) {
  std::filesystem::path file = directory / "read.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  return orvo::testing::run_command("qpdf --show-object=4 " + orvo::testing::shell_quote(file.string()) +
                                    " 2>/dev/null")
      .out;
}

TEST_P(DropRepeatedEntries, DropsAnEntryThatRepeatsItsDictionarysEarlierOneInPlace) {
  const EntriesCase& c = GetParam();
  std::string pdf = page_with_resources(c.resources);
  const std::string before = pdf;
  std::size_t length = pdf.size();
  EXPECT_EQ(drop_repeated_entries(pdf), c.dropped);
  EXPECT_EQ(pdf.size(), length);
  EXPECT_EQ(squeezed_text(object_text(pdf, 4)), c.expected);
  orvo::testing::TempDirectory directory;
  const std::string read_before = qpdf_reads(directory.path(), before);
  EXPECT_FALSE(read_before.empty());
  EXPECT_EQ(qpdf_reads(directory.path(), pdf), read_before);
  if (c.dropped == 0) return;
  std::filesystem::path file = directory.path() / "dropped.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  auto check =
      orvo::testing::run_command("qpdf --check " + orvo::testing::shell_quote(file.string()) + " 2>&1");
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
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
                    "<< /XObject << /x6 6 0 R /x6 6 0 R >>"},
        // A copy of one of two values is never dropped: a reader taking the
        // last would then read the other.
        EntriesCase{"a_copy_beside_another_value", "<< /XObject << /x6 6 0 R /x6 7 0 R /x6 6 0 R >> >>", 0,
                    "<< /XObject << /x6 6 0 R /x6 7 0 R /x6 6 0 R >> >>"},
        // White space between tokens is no part of a value; inside a string it is.
        EntriesCase{"white_space_between_tokens", "<< /K (a b) /K\t(a b)\n/L [ 6 0 R ] /L [6\r0\fR] >>", 2,
                    "<< /K (a b) /L [ 6 0 R ] >>"},
        EntriesCase{"two_spaces_in_a_string", "<< /K (a b) /K (a  b) >>", 0, "<< /K (a b) /K (a b) >>"},
        EntriesCase{"a_tab_in_a_string", "<< /K (a b) /K (a\tb) >>", 0, "<< /K (a b) /K (a b) >>"},
        EntriesCase{"a_line_break_in_a_string", "<< /K (a\nb) /K (a b) >>", 0, "<< /K (a b) /K (a b) >>"},
        EntriesCase{"a_nul_in_a_string", "<< /K (a b) /K (a"s + '\0' + "b) >>", 0,
                    "<< /K (a b) /K (a"s + '\0' + "b) >>"},
        EntriesCase{"white_space_in_a_hex_string", "<< /K <6162> /K <61 62> >>", 0,
                    "<< /K <6162> /K <61 62> >>"},
        // A comment is white space between tokens, and runs to the end of its line.
        EntriesCase{"a_comment_between_tokens", "<< /K [6 0 R % six\n 7 0 R] /K [6 0 R 7 0 R] >>", 1,
                    "<< /K [6 0 R % six 7 0 R] >>"},
        EntriesCase{"a_comment_that_hides_a_token", "<< /K [1 %\n2 ] /K [1 % 2\n] >>", 0,
                    "<< /K [1 % 2 ] /K [1 % 2 ] >>"},
        EntriesCase{"a_percent_sign_in_a_string", "<< /K (50% x) /K (50% y) >>", 0,
                    "<< /K (50% x) /K (50% y) >>"},
        // The same value in other encodings is kept: only the same tokens repeat.
        EntriesCase{"a_string_in_hex", "<< /K (a) /K <61> >>", 0, "<< /K (a) /K <61> >>"},
        EntriesCase{"an_escaped_character", "<< /K (a) /K (\\141) >>", 0, "<< /K (a) /K (\\141) >>"},
        EntriesCase{"a_number_written_otherwise", "<< /K 1 /K 1.0 /L 2 /L +2 >>", 0,
                    "<< /K 1 /K 1.0 /L 2 /L +2 >>"},
        EntriesCase{"a_name_value_with_an_escape", "<< /K /x6 /K /x#36 >>", 0, "<< /K /x6 /K /x#36 >>"},
        // A key is the name as read: "/x#36" is "/x6".
        EntriesCase{"a_key_with_an_escape", "<< /XObject << /x6 6 0 R /x#36 6 0 R >> >>", 1,
                    "<< /XObject << /x6 6 0 R >> >>"},
        EntriesCase{"an_escaped_key_with_another_value",
                    "<< /XObject << /x6 6 0 R /x#36 7 0 R /x6 6 0 R >> >>", 0,
                    "<< /XObject << /x6 6 0 R /x#36 7 0 R /x6 6 0 R >> >>"}),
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
