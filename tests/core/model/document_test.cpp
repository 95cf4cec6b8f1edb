#include "core/model/document.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::core::model {
namespace {

Block block_with_id(std::string id, std::string text) {
  BlockContent c;
  c.content = std::move(text);
  return Block::with_id(std::move(id), std::move(c)).value();
}

TEST(Document, CreateAndLookups) {
  Document a = Document::create("w", "", {});
  Document b = Document::create("w", "", {});
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.revision, 0);
  EXPECT_EQ(a.status, DocumentStatus::Active);
  EXPECT_FALSE(a.is_favorite);
  EXPECT_FALSE(a.notebook_id);
  EXPECT_FALSE(a.parent_document_id);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_TRUE(a.blocks.empty());
  EXPECT_EQ(a.title, "");

  Document d = Document::create("w", "t", {block_with_id("x", "first"), block_with_id("x", "second")});
  ASSERT_NE(d.block("x"), nullptr);
  EXPECT_EQ(d.block("x")->content, "first");
  EXPECT_EQ(d.block("y"), nullptr);
}

TEST(DocumentJson, MinimalFormSummaryAndRoundTrip) {
  Document d = Document::create("w", "T", {});
  d.created_at = Timestamp::from_unix(1'714'979'287, 120'000'000);
  d.updated_at = Timestamp::from_unix(1'714'979'287, 123'456'000);
  EXPECT_EQ(
      document_json(d),
      R"({"id":")" + d.id +
          R"(","workspaceId":"w","title":"T","revision":0,"status":"active","isFavorite":false,"blocks":[],"createdAt":"2024-05-06T07:08:07.120Z","updatedAt":"2024-05-06T07:08:07.123456Z"})");
  const std::string summary = document_summary_json(d.summary());
  EXPECT_EQ(
      summary,
      R"({"id":")" + d.id +
          R"(","workspaceId":"w","title":"T","revision":0,"status":"active","isFavorite":false,"updatedAt":"2024-05-06T07:08:07.123456Z"})");

  d.notebook_id = "n";
  d.parent_document_id = "";
  d.blocks.push_back(block_with_id("b", "x"));
  auto back = parse_document(document_json(d));
  ASSERT_OK(back);
  EXPECT_EQ(*back, d);
  Document later = d;
  later.updated_at = Timestamp::from_unix(1);
  EXPECT_NE(later, d);
}

TEST(DocumentJson, ReaderRules) {
  const std::string base =
      R"("id":"d","workspaceId":"w","title":"t","revision":-5,"status":"archived","blocks":[],"createdAt":"2024-05-06T09:08:07+02:00","updatedAt":"2024-05-06T07:08:07Z")";
  auto read = parse_document("{" + base + "}");
  ASSERT_OK(read);
  EXPECT_FALSE(read->is_favorite);
  EXPECT_EQ(read->revision, -5);
  EXPECT_EQ(read->status, DocumentStatus::Archived);
  EXPECT_EQ(read->created_at.to_rfc3339(), "2024-05-06T07:08:07Z");

  auto null_parent = parse_document("{" + base + R"(,"parentDocumentId":null,"x":[1,2]})");
  ASSERT_OK(null_parent);
  EXPECT_FALSE(null_parent->parent_document_id);

  struct Case {
    std::string extra;
    std::string error;
  };
  const Case cases[] = {
      {R"(,"isFavorite":null)", "invalid type: null, expected a boolean"},
      {R"(,"title":"again")", "duplicate field `title`"},
      {R"(,"status":"Active")", "duplicate field `status`"},
  };
  for (const Case& c : cases) {
    auto failed = parse_document("{" + base + c.extra + "}");
    ASSERT_FALSE(failed) << c.extra;
    EXPECT_EQ(failed.error().message, c.error);
  }
  std::string bad_status = base;
  bad_status.replace(bad_status.find("archived"), 8, "Active");
  EXPECT_EQ(parse_document("{" + bad_status + "}").error().message,
            "unknown variant `Active`, expected one of `active`, `archived`, `deleted`");
  std::string float_revision = base;
  float_revision.replace(float_revision.find("-5"), 2, "1.0");
  EXPECT_FALSE(parse_document("{" + float_revision + "}"));
  EXPECT_EQ(parse_document("[]").error().message, "invalid type: sequence, expected struct Document");
}

TEST(DocumentStatus, StoredForm) {
  EXPECT_EQ(document_status_json(DocumentStatus::Deleted), "\"deleted\"");
  auto with_newline = parse_document_status("\"deleted\"\n");
  ASSERT_OK(with_newline);
  EXPECT_EQ(*with_newline, DocumentStatus::Deleted);
  EXPECT_FALSE(parse_document_status("\"deleted\","));
  EXPECT_EQ(document_status_name(DocumentStatus::Archived), "Archived");
}

}  // namespace
}  // namespace orvo::core::model
