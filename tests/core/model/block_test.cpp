#include "core/model/block.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/id/new_id.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::model {
namespace {

BlockContent paragraph(std::string text) {
  BlockContent c;
  c.content = std::move(text);
  return c;
}

TEST(Block, CreateValidatesHashesAndDrawsAnId) {
  auto a = Block::create(paragraph("same"));
  auto b = Block::create(paragraph("same"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(is_uuid_text(a->id));
  EXPECT_EQ(a->content_hash, b->content_hash);
  EXPECT_EQ(a->version, 1);

  BlockContent bad = paragraph("x");
  bad.kind = BlockKind::Todo;
  bad.properties = BlockProperties(nlohmann::json{{"checked", 1}});
  auto refused = Block::create(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainError::invalid_block("todo.checked must be a boolean"));
  EXPECT_EQ(Block::with_id("", bad).error(), refused.error());

  auto empty_id = Block::with_id("", paragraph("x"));
  ASSERT_OK(empty_id);
  EXPECT_EQ(empty_id->id, "");
}

TEST(Block, ContentCopyAndHashRecomputation) {
  auto crlf = Block::create(paragraph("a\r\nb"));
  auto lf = Block::create(paragraph("a\nb"));
  ASSERT_OK(crlf);
  ASSERT_OK(lf);
  EXPECT_EQ(crlf->content, "a\r\nb");
  EXPECT_EQ(crlf->content_hash, lf->content_hash);

  auto again = Block::create(crlf->as_content());
  ASSERT_OK(again);
  EXPECT_NE(again->id, crlf->id);
  EXPECT_EQ(again->content_hash, crlf->content_hash);
  EXPECT_EQ(again->as_content(), crlf->as_content());

  Block edited = *crlf;
  edited.version = 4;
  edited.content = "changed";
  edited.recompute_hash();
  EXPECT_EQ(edited.content_hash, paragraph("changed").content_hash());
  EXPECT_EQ(edited.version, 4);
  const std::string before = edited.content_hash;
  edited.original_markdown = "# changed";
  edited.recompute_hash();
  EXPECT_EQ(edited.content_hash, before);
}

TEST(BlockJson, FormAndReader) {
  auto block = Block::with_id("b1", paragraph("x"));
  ASSERT_OK(block);
  const std::string text = block_json(*block);
  EXPECT_EQ(text,
            R"({"id":"b1","kind":"paragraph","content":"x","properties":{},"version":1,"contentHash":")" +
                block->content_hash + "\"}");
  auto back = parse_block(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, *block);

  auto empty_markdown = parse_block(
      R"({"id":"b","kind":"quote","content":"","version":0,"contentHash":"stale","originalMarkdown":"","markdownSource":null})");
  ASSERT_OK(empty_markdown);
  EXPECT_EQ(empty_markdown->original_markdown, std::optional<std::string>(""));
  EXPECT_FALSE(empty_markdown->markdown_source);
  EXPECT_EQ(empty_markdown->content_hash, "stale");
  EXPECT_EQ(
      block_json(*empty_markdown),
      R"({"id":"b","kind":"quote","content":"","properties":{},"version":0,"contentHash":"stale","originalMarkdown":""})");

  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"b","kind":"quote","content":"","version":-3,"contentHash":"h","x":{}})", ""},
      {R"({"id":"b","kind":"quote","content":"","version":1.0,"contentHash":"h"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"b","id":"c","kind":"quote","content":"","version":1,"contentHash":"h"})",
       "duplicate field `id`"},
      {R"({"id":"b","kind":"quote","content":"","version":1,"contentHash":"h","properties":null})",
       "invalid type: null, expected a map"},
      {R"({"id":"b","kind":"quote","content":"","version":1})", "missing field `contentHash`"},
      {R"([])", "invalid type: sequence, expected struct Block"},
  };
  for (const Case& c : cases) {
    auto read = parse_block(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.json << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(Block, EqualityCoversVersion) {
  auto block = Block::create(paragraph("x"));
  ASSERT_OK(block);
  Block other = *block;
  other.version = 2;
  EXPECT_NE(other, *block);
}

}  // namespace
}  // namespace orvo::core::model
