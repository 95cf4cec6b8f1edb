#include "desktop/document_export/docx_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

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
  out.id = content;
  out.kind = kind;
  out.content = std::move(content);
  out.properties = core::model::BlockProperties(std::move(properties));
  return out;
}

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

TEST(DocxExport, OrderedItemsGetAnInstanceEachWithTheirStart) {
  core::model::Document doc;
  doc.blocks = {block(BlockKind::OrderedListItem, "one", {{"ordinal", 1}}),
                block(BlockKind::OrderedListItem, "two", {{"ordinal", 2}}),
                block(BlockKind::OrderedListItem, "seven", {{"ordinal", 7}, {"indent", 9}}),
                block(BlockKind::OrderedListItem, "none", {{"indent", "2"}}),
                block(BlockKind::UnorderedListItem, "bullet", {{"indent", 2}})};
  docx::Document out = docx_document(doc, {}, {});
  ASSERT_EQ(out.numbering_instances.size(), 6u);
  EXPECT_EQ(out.numbering_instances[2].id, 3);
  EXPECT_EQ(out.numbering_instances[4].overrides[0].start, 7);
  EXPECT_EQ(out.numbering_instances[4].overrides[0].level, 6);
  EXPECT_EQ(out.numbering_instances[5].overrides[0].start, 1);
  EXPECT_EQ(out.numbering_instances[5].overrides[0].level, 0);
  const auto& bullet = std::get<docx::Paragraph>(out.body.back());
  EXPECT_EQ(bullet.numbering->id, 1);
  EXPECT_EQ(bullet.numbering->level, 2);
}

TEST(DocxExport, TextRunsSplitLinesAndTodosAndCodeKeepTheirForms) {
  core::model::Document doc;
  doc.blocks = {block(BlockKind::Paragraph, "a\r\nb\rc"), block(BlockKind::CodeBlock, "a\r\nb\rc"),
                block(BlockKind::Todo, "done", {{"checked", true}, {"indent", 2}}),
                block(BlockKind::Todo, "open", {{"checked", "yes"}})};
  docx::Document out = docx_document(doc, {}, {});
  EXPECT_EQ(run_texts(std::get<docx::Paragraph>(out.body[1])), "a|b|c");
  EXPECT_EQ(run_texts(std::get<docx::Paragraph>(out.body[2])), "a\r|b\rc");
  const auto& done = std::get<docx::Paragraph>(out.body[3]);
  EXPECT_EQ(run_texts(done), "\u2612 done");
  EXPECT_EQ(done.left_indent, 1080);
  EXPECT_TRUE(std::get<docx::Run>(done.items[1]).format.strike);
  const auto& open = std::get<docx::Paragraph>(out.body[4]);
  EXPECT_EQ(run_texts(open), "\u2610 open");
  EXPECT_EQ(open.left_indent, 360);
}

TEST(DocxExport, XmlSafeTextDropsForbiddenCharacters) {
  EXPECT_EQ(docx::xml_safe("a\x01"
                           "b\tc\n\x1F\xEF\xBF\xBF"
                           "d"),
            "ab\tc\nd");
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
  EXPECT_TRUE(write_docx(doc, directory.path() / "new.docx", {}, {}).has_value());
}

}  // namespace
}  // namespace orvo::desktop::document_export
