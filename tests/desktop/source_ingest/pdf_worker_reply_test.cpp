// The worker's reply for PDFs written here by hand (Helvetica text placed with
// text operators): the placement rule's line breaks and spaces over poppler's
// words in drawing order, a page without text, and inputs poppler cannot load.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "desktop/source_ingest/pdf_reply.h"
#include "desktop/source_ingest/pdf_worker.h"

namespace orvo::desktop::source_ingest {
namespace {

struct TestPage {
  std::string content;
  std::string attributes = "/MediaBox [0 0 300 200]";  // more of the page's dictionary
};

// A PDF of pages drawing their content with Helvetica as /F1, 300 × 200 pt
// unless told, with a correct cross-reference table.
std::string reply_test_pdf(const std::vector<TestPage>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const TestPage& test_page : pages) {
    const std::size_t page = objects.size() + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R " + test_page.attributes +
                      " /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(page + 1) +
                      " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(test_page.content.size()) + " >>\nstream\n" +
                      test_page.content + "\nendstream");
    kids += (kids.empty() ? "" : " ") + std::to_string(page) + " 0 R";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(PdfWorkerReply, PopplersWordsBecomeLinesSpacesAndBlankLines) {
  const std::string pdf = reply_test_pdf(
      {{"BT /F1 12 Tf 20 150 Td (Hello  world) Tj 0 -14 Td (second line) Tj 0 -40 Td (after a gap) Tj ET"},
       {""}});
  const PdfWorkerOutcome outcome = decode_pdf_worker_response(pdf_worker_reply(pdf));
  ASSERT_TRUE(std::holds_alternative<std::vector<ExtractedPdfPage>>(outcome));
  const auto& pages = std::get<std::vector<ExtractedPdfPage>>(outcome);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].number, 1u);
  // The first character follows the page start's "far right, top" position:
  // a lower line to the left, so a blank line; two spaces in one run are one
  // gap between two words; a line 40 pt down starts a paragraph.
  EXPECT_EQ(pages[0].text, "\n\nHello world\nsecond line\n\nafter a gap");
  EXPECT_EQ(pages[1].number, 2u);
  EXPECT_EQ(pages[1].text, "");
}

TEST(PdfWorkerReply, WordsComeInDrawingOrderAndAStepBackOnALineSeparates) {
  // A row whose last cells are drawn from right to left, then a line above
  // it drawn after it.
  const std::string pdf = reply_test_pdf(
      {{"BT /F1 12 Tf 20 100 Td (S11) Tj 180 0 Td (3.4) Tj -60 0 Td (35) Tj -60 0 Td (4.9) Tj ET "
        "BT /F1 12 Tf 20 130 Td (Above) Tj ET"}});
  const PdfWorkerOutcome outcome = decode_pdf_worker_response(pdf_worker_reply(pdf));
  ASSERT_TRUE(std::holds_alternative<std::vector<ExtractedPdfPage>>(outcome));
  const auto& pages = std::get<std::vector<ExtractedPdfPage>>(outcome);
  ASSERT_EQ(pages.size(), 1u);
  // "Above" is 30 pt (2.5 sizes) higher and to the left: a blank line.
  EXPECT_EQ(pages[0].text, "\n\nS11 3.4 35 4.9\n\nAbove");
}

// One page of two columns, turned by its rotation or drawn turned, reads as
// it does unturned: the same lines, the same paragraph break, the same words.
TEST(PdfWorkerReply, ATurnedPageReadsInTheLinesOfTheUnturnedPage) {
  const std::string content =
      "BT /F1 12 Tf 20 150 Td (Hello  world) Tj 0 -14 Td (second line) Tj 0 -40 Td (after a gap) Tj ET "
      "BT /F1 12 Tf 160 150 Td (Right column) Tj 0 -14 Td (goes on) Tj ET";
  // The content turned a quarter counter-clockwise onto a portrait page, so
  // its text runs up the page as shown.
  const std::string turned = "q 0 1 -1 0 200 0 cm " + content + " Q";
  struct Case {
    const char* name;
    TestPage page;
  };
  const Case cases[] = {
      {"turned by 90", {content, "/MediaBox [0 0 300 200] /Rotate 90"}},
      {"turned by 180", {content, "/MediaBox [0 0 300 200] /Rotate 180"}},
      {"turned by 270", {content, "/MediaBox [0 0 300 200] /Rotate 270"}},
      {"turned by -90", {content, "/MediaBox [0 0 300 200] /Rotate -90"}},
      {"a crop box inside the media box",
       {content, "/MediaBox [-50 -40 350 260] /CropBox [0 0 300 200] /Rotate 90"}},
      {"drawn turned", {turned, "/MediaBox [0 0 200 300]"}},
      {"drawn turned and turned back by the rotation", {turned, "/MediaBox [0 0 200 300] /Rotate 90"}},
      {"drawn turned and turned further", {turned, "/MediaBox [0 0 200 300] /Rotate 180"}},
  };
  const auto page_text = [](const TestPage& page) {
    const PdfWorkerOutcome outcome = decode_pdf_worker_response(pdf_worker_reply(reply_test_pdf({page})));
    EXPECT_TRUE(std::holds_alternative<std::vector<ExtractedPdfPage>>(outcome));
    if (!std::holds_alternative<std::vector<ExtractedPdfPage>>(outcome)) return std::string("<no pages>");
    return std::get<std::vector<ExtractedPdfPage>>(outcome).at(0).text;
  };
  const std::string unturned = page_text({content});
  // The right column starts above and to the right: a line break and a space.
  EXPECT_EQ(unturned, "\n\nHello world\nsecond line\n\nafter a gap\n Right column\ngoes on");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_text(c.page), unturned);
  }
}

TEST(PdfWorkerReply, InputsThatAreNoPdfGetTheReadersText) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"empty", "", "the PDF document could not be loaded"},
      {"shorter than a header and trailer", "%PDF-1.4", "the PDF document could not be loaded"},
      {"not a PDF", "plain text, not a PDF at all", "the PDF document could not be loaded: error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PdfWorkerOutcome outcome = decode_pdf_worker_response(pdf_worker_reply(c.input));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    const std::string& message = std::get<std::string>(outcome);
    EXPECT_EQ(message.substr(0, c.expected_prefix.size()), c.expected_prefix);
    if (c.input.size() < 10) {
      EXPECT_EQ(message, c.expected_prefix);  // refused before poppler, so no message of its own
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::source_ingest
