/*
 * Checks how a document model becomes a Word document: picture sizes, list numbering, line breaks,
 * to-do marks and text cleaning, and finally the writing of the package. Most tests build blocks
 * by hand, pass them to docx_document and inspect the resulting structure in memory, without
 * unpacking a file. In that structure the title paragraph comes first, so block i is found at body
 * index i + 1. Only the last test touches the disk.
 */
#include "desktop/document_export/docx_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "desktop/document_assets/image_codec.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_export {
namespace {

using core::model::Block;
using core::model::BlockKind;

TEST(DocxExport, PictureExtents) {
  struct Case {
    std::uint32_t width, height, size_percent;  // size_percent 0: a diagram
    Extent extent;
  };
  // A pixel is worth 9,525 units and the text is 6,120,130 wide. 800x600 would be 7,620,000 wide,
  // so it shrinks to the text width, and its height, 4,590,097.5, is cut to a whole number. At 82
  // percent the width is 5,018,506. The 500x3000 picture meets the height limit of 9,251,946
  // first, and its width follows as one sixth. A 1x1 picture keeps its natural size and is not
  // enlarged to 40 percent.
  const Case cases[] = {
      {800, 600, 0, {6'120'130, 4'590'097}},    {1000, 500, 82, {5'018'506, 2'509'253}},
      {500, 3000, 100, {1'541'991, 9'251'946}}, {1, 1, 40, {9'525, 9'525}},
      {4096, 1, 0, {6'120'130, 1'494}},
  };
  for (const Case& item : cases) {
    Extent extent = item.size_percent == 0 ? diagram_extent(item.width, item.height)
                                           : image_extent(item.width, item.height, item.size_percent);
    EXPECT_EQ(extent.cx, item.extent.cx) << item.width << "x" << item.height;
    EXPECT_EQ(extent.cy, item.extent.cy) << item.width << "x" << item.height;
  }
}

Block block(BlockKind kind, std::string content, nlohmann::json properties = nlohmann::json::object()) {
  Block out;
  // The id has to be copied before the content is moved away below. Blocks with equal content
  // therefore get equal ids.
  out.id = content;
  out.kind = kind;
  out.content = std::move(content);
  out.properties = core::model::BlockProperties(std::move(properties));
  return out;
}

// Joins the text of the paragraph's direct runs and shows each break as "|". Items that are not
// runs are skipped, so their text does not appear.
std::string run_texts(const docx::Paragraph& paragraph) {
  std::string out;
  for (const docx::ParagraphItem& item : paragraph.items) {
    const auto* run = std::get_if<docx::Run>(&item);
    if (run == nullptr) continue;
    for (const docx::RunItem& piece : run->items) {
      if (const auto* text = std::get_if<docx::RunText>(&piece)) out += text->text;
      if (std::holds_alternative<docx::RunBreak>(piece)) out += "|";
    }
  }
  return out;
}

// A run of ordered items is numbered as a Markdown reader numbers a list: it
// starts at its first item's ordinal and counts up, whatever the later items
// store (a new item stores 1), so its items share one numbering instance.
TEST(DocxExport, OrderedItemsAreNumberedByTheirRun) {
  core::model::Document doc;
  // The nested items do not end the outer run: "c" goes on with the instance of "a" and "b". Its
  // indent is a string, not a number, and counts as level 0, while the indent 9 of "nested" is
  // held to level 6.
  doc.blocks = {block(BlockKind::OrderedListItem, "a", {{"ordinal", 1}}),
                block(BlockKind::OrderedListItem, "b", {{"ordinal", 1}}),
                block(BlockKind::OrderedListItem, "nested", {{"ordinal", 7}, {"indent", 9}}),
                block(BlockKind::UnorderedListItem, "nested bullet", {{"indent", 1}}),
                block(BlockKind::OrderedListItem, "c", {{"ordinal", 1}, {"indent", "2"}}),
                block(BlockKind::Paragraph, "a paragraph ends the run"),
                block(BlockKind::OrderedListItem, "five", {{"ordinal", 5}}),
                block(BlockKind::OrderedListItem, "six", {{"ordinal", 1}}),
                block(BlockKind::UnorderedListItem, "a bullet of the same level ends it too"),
                block(BlockKind::OrderedListItem, "one", {{"ordinal", 1}}),
                block(BlockKind::Todo, "and so does a to-do"),
                block(BlockKind::OrderedListItem, "zero", {{"ordinal", 0}}),
                block(BlockKind::OrderedListItem, "none")};
  docx::Document out = docx_document(doc, {}, {});
  struct Instance {
    int id;
    int level;
    int start;
  };
  // Two fixed instances come first in the output, so the runs get ids from 3 on. The last run
  // starts at 0 because a stored 0 is kept, and "none", which stores no ordinal, simply continues
  // it.
  const std::vector<Instance> instances = {{3, 0, 1}, {4, 6, 7}, {5, 0, 5}, {6, 0, 1}, {7, 0, 0}};
  ASSERT_EQ(out.numbering_instances.size(), 2 + instances.size());
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const auto& instance = out.numbering_instances[2 + i];
    EXPECT_EQ(instance.id, instances[i].id) << i;
    // The runs share one abstract definition; what sets them apart is the single override with the
    // level and its start value.
    EXPECT_EQ(instance.abstract_id, 2) << i;
    ASSERT_EQ(instance.overrides.size(), 1u) << i;
    EXPECT_EQ(instance.overrides[0].level, instances[i].level) << i;
    EXPECT_EQ(instance.overrides[0].start, instances[i].start) << i;
  }
  // The paragraphs' numbering (instance, level) after the title; {0, 0} for none.
  const std::vector<std::pair<int, int>> numbering = {{3, 0}, {3, 0}, {4, 6}, {1, 1}, {3, 0}, {0, 0}, {5, 0},
                                                      {5, 0}, {1, 0}, {6, 0}, {0, 0}, {7, 0}, {7, 0}};
  ASSERT_EQ(out.body.size(), 1 + numbering.size());
  for (std::size_t i = 0; i < numbering.size(); ++i) {
    const auto& paragraph = std::get<docx::Paragraph>(out.body[1 + i]);
    // A paragraph without numbering is mapped to {0, 0}, which cannot be mistaken for a list item
    // because the ids expected for list items begin at 1.
    const std::pair<int, int> got = paragraph.numbering
                                        ? std::pair{paragraph.numbering->id, paragraph.numbering->level}
                                        : std::pair{0, 0};
    EXPECT_EQ(got, numbering[i]) << i;
  }
}

TEST(DocxExport, TextRunsSplitLinesAndTodosAndCodeKeepTheirForms) {
  core::model::Document doc;
  doc.blocks = {block(BlockKind::Paragraph, "a\r\nb\rc"), block(BlockKind::CodeBlock, "a\r\nb\rc"),
                block(BlockKind::Todo, "done", {{"checked", true}, {"indent", 2}}),
                block(BlockKind::Todo, "open", {{"checked", "yes"}})};
  docx::Document out = docx_document(doc, {}, {});
  // In a paragraph CRLF and a lone CR each become one break. In a code block only LF breaks the
  // line, and the CR characters stay in the text.
  EXPECT_EQ(run_texts(std::get<docx::Paragraph>(out.body[1])), "a|b|c");
  EXPECT_EQ(run_texts(std::get<docx::Paragraph>(out.body[2])), "a\r|b\rc");
  const auto& done = std::get<docx::Paragraph>(out.body[3]);
  EXPECT_EQ(run_texts(done), "\u2612 done");
  // The indent is 360 plus 360 for each level, so level 2 gives 1080 and level 0 gives the 360
  // expected further down.
  EXPECT_EQ(done.left_indent, 1080);
  EXPECT_TRUE(std::get<docx::Run>(done.items[1]).format.strike);
  // The stored "yes" is not a boolean true, so the box stays open.
  const auto& open = std::get<docx::Paragraph>(out.body[4]);
  EXPECT_EQ(run_texts(open), "\u2610 open");
  EXPECT_EQ(open.left_indent, 360);
}

TEST(DocxExport, XmlSafeTextDropsForbiddenCharacters) {
  // The literals are split because b and d are hex digits and would otherwise be read as part of
  // the escape before them. Tab and newline are allowed in XML and stay; the two control
  // characters and U+FFFF go.
  EXPECT_EQ(docx::xml_safe("a\x01"
                           "b\tc\n\x1F\xEF\xBF\xBF"
                           "d"),
            "ab\tc\nd");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, not dropped.
  EXPECT_EQ(docx::xml_safe("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(DocxExport, WriteRefusesAnExistingPathAndLeavesItAlone) {
  orvo::testing::TempDirectory directory;
  auto path = directory.path() / "exists.docx";
  { std::ofstream(path) << "old"; }
  core::model::Document doc;
  auto written = write_docx(doc, path, {}, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), "EXPORT_WRITE_FAILED");
  EXPECT_EQ(written.error().message(), "Word 文件写入失败。");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");
  // The same document goes to a fresh path, which shows that the refusal above was due to the
  // existing file.
  EXPECT_TRUE(write_docx(doc, directory.path() / "new.docx", {}, {}).has_value());
}

}  // namespace
}  // namespace orvo::desktop::document_export
