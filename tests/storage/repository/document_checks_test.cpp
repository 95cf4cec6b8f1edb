#include "storage/repository/document_checks.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;

Block make_block(std::string id, std::string content = "text") {
  return MUST(
      Block::with_id(std::move(id), BlockContent{BlockKind::Paragraph, std::move(content), {}, {}, {}, {}}));
}

TEST(DocumentChecks, ValidateIdRefusesOnlyBlankIds) {
  struct Case {
    std::string_view label;
    std::string_view id;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"workspace", "", "workspace ID cannot be empty"},
      {"block", " \t\u3000", "block ID cannot be empty"},
      {"document", " d1 ", ""},
      {"document", "d1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = validate_id(c.label, c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_EQ(result.error(), StorageError::invalid_data(c.error));
    }
  }
}

TEST(DocumentChecks, NormalizeTitleTrimsUnicodeWhitespace) {
  EXPECT_EQ(VALUE_OR_FAIL(normalize_title(" \tMy  title\u00a0 ")), "My  title");
  EXPECT_EQ(VALUE_OR_FAIL(normalize_title("标题")), "标题");
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    EXPECT_EQ(normalize_title(blank).error(), StorageError::invalid_data("document title cannot be empty"));
  }
}

TEST(DocumentChecks, ValidateBlocksReportsTheFirstFailingBlock) {
  Block stale = make_block("stale");
  stale.content = "changed";
  Block unversioned = make_block("v0");
  unversioned.version = 0;
  Block invalid = make_block("bad");
  invalid.content.assign(core::model::kMaxBlockContentBytes + 1, 'x');
  invalid.recompute_hash();
  struct Case {
    std::string_view name;
    core::model::Blocks blocks;
    StorageErrc code;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate",
       {make_block("a"), make_block("b"), make_block("a")},
       StorageErrc::InvalidData,
       "invalid local content: block ID a appears more than once"},
      {"version 0",
       {unversioned},
       StorageErrc::InvalidData,
       "invalid local content: block v0 has a non-positive version"},
      {"blank id",
       {make_block(" "), unversioned},
       StorageErrc::InvalidData,
       "invalid local content: block ID cannot be empty"},
      {"stale hash",
       {stale},
       StorageErrc::InvalidData,
       "invalid local content: block stale content hash does not match its content"},
      {"invalid content", {invalid}, StorageErrc::Domain, ""},
      {"first failure decides",
       {unversioned, make_block("x"), make_block("x")},
       StorageErrc::InvalidData,
       "invalid local content: block v0 has a non-positive version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_blocks(c.blocks);
    ASSERT_ERROR(result);
    EXPECT_EQ(result.error().code(), c.code) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  ASSERT_OK(validate_blocks({make_block("a"), make_block("b")}));
  ASSERT_OK(validate_blocks({}));
}

}  // namespace
}  // namespace orvo::storage
