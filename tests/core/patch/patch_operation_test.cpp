/*
 * Checks how patch operations are written to and read from JSON, and which block ids an operation
 * reports. A JSON operation is either an object tagged by its operation key or an array with the
 * tag first. Single operations are read through a local helper that parses and then converts,
 * while writing goes through the list writer. Further tests cover whole lists, equality, and the
 * two id queries, which treat an inserted block differently from blocks that already exist.
 */
#include "core/patch/patch_operation.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::patch {
namespace {

// A syntax error is handed on unchanged, so callers get parse failures and conversion failures
// through one result type.
json::JsonResult<PatchOperation> read_one(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  return read_patch_operation(*node);
}

model::BlockContent paragraph_content(std::string text) {
  model::BlockContent c;
  c.content = std::move(text);
  return c;
}

TEST(PatchOperationJson, WrittenFormsAndRoundTrips) {
  model::Block block = model::Block::with_id("b9", paragraph_content("hi")).value();
  struct Case {
    PatchOperation op;
    std::string json;
  };
  // Unset optional ids are left out, so MoveDocument{} writes only its tag, while a false boolean
  // is still written.
  const Case cases[] = {
      {DeleteBlock{"b1", "h1"}, R"({"operation":"delete_block","block_id":"b1","expected_hash":"h1"})"},
      {ReplaceBlock{"b1", "h1", paragraph_content("x")},
       R"({"operation":"replace_block","block_id":"b1","expected_hash":"h1","replacement":{"kind":"paragraph","content":"x","properties":{}}})"},
      {InsertBlock{std::nullopt, std::nullopt, block},
       R"({"operation":"insert_block","block":)" + model::block_json(block) + "}"},
      {MoveBlock{"b1", "h1", "b2", std::nullopt},
       R"({"operation":"move_block","block_id":"b1","expected_hash":"h1","after_block_id":"b2"})"},
      {RenameDocument{"a", "b"}, R"({"operation":"rename_document","expected_title":"a","title":"b"})"},
      {SetDocumentFavorite{false, true},
       R"({"operation":"set_document_favorite","expected_favorite":false,"favorite":true})"},
      {SetDocumentStatus{model::DocumentStatus::Active, model::DocumentStatus::Deleted},
       R"({"operation":"set_document_status","expected_status":"active","status":"deleted"})"},
      {MoveDocument{std::nullopt, "p"}, R"({"operation":"move_document","parent_document_id":"p"})"},
      {MoveDocument{}, R"({"operation":"move_document"})"},
  };
  for (const Case& c : cases) {
    // The writer takes a list, so the expected object is wrapped in brackets; the reader gets the
    // bare object.
    EXPECT_EQ(patch_operations_json({c.op}), "[" + c.json + "]");
    auto back = read_one(c.json);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.op) << c.json;
  }
}

TEST(PatchOperationJson, ReaderRules) {
  const std::string tags =
      "expected one of `replace_block`, `insert_block`, `delete_block`, `move_block`, `rename_document`, "
      "`set_document_favorite`, `set_document_status`, `move_document`";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // The tag may stand after the fields, and unknown keys are skipped. An object may omit optional
  // fields, but an array must hold a place for each: move_block needs four values after the tag,
  // with null for an unset one. Lengths in the errors leave the tag out, so ["delete_block","b"]
  // has length 1. When both expected_hash and replacement are missing, expected_hash is the one
  // reported.
  const Case cases[] = {
      {R"({"block_id":"b","expected_hash":"h","operation":"delete_block"})", ""},
      {R"({"operation":"delete_block","block_id":"b","expected_hash":"h","note":"x"})", ""},
      {R"({"operation":"insert_block","after_block_id":null,"block":{"id":"b","kind":"paragraph","content":"","version":1,"contentHash":"h"}})",
       ""},
      {R"({"operation":"move_document"})", ""},
      {R"(["delete_block","b","h"])", ""},
      {R"(["move_document"])", ""},
      {R"(["move_block","b","h",null,null])", ""},
      {R"({"operation":"replace_block","block_id":"b","expected_hash":"h"})", "missing field `replacement`"},
      {R"({"operation":"replace_block","block_id":"b"})", "missing field `expected_hash`"},
      {R"({"operation":"replaceBlock"})", "unknown variant `replaceBlock`, " + tags},
      {R"({"operation":"Delete_Block"})", "unknown variant `Delete_Block`, " + tags},
      {R"({"operation":"delete_block","operation":"delete_block","block_id":"b","expected_hash":"h"})",
       "duplicate field `operation`"},
      {R"({"operation":"delete_block","block_id":"b","block_id":"c","expected_hash":"h"})",
       "duplicate field `block_id`"},
      {R"({"block_id":"b"})", "missing field `operation`"},
      {R"({"operation":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"("delete_block")",
       "invalid type: string \"delete_block\", expected internally tagged enum PatchOperation"},
      {R"({"operation":"delete_block","block_id":null,"expected_hash":"h"})",
       "invalid type: null, expected a string"},
      {R"({"operation":"set_document_favorite","expected_favorite":"yes","favorite":true})",
       "invalid type: string \"yes\", expected a boolean"},
      // A type error met while scanning wins over a field missing at the end.
      {R"({"operation":"delete_block","expected_hash":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "missing field `operation`"},
      {R"(["delete_block","b"])",
       "invalid length 1, expected struct variant PatchOperation::DeleteBlock with 2 elements"},
      {R"(["delete_block","b","h","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["move_block","b","h"])",
       "invalid length 2, expected struct variant PatchOperation::MoveBlock with 4 elements"},
  };
  for (const Case& c : cases) {
    auto op = read_one(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(op) << c.json << ": " << op.error().message;
    } else {
      // Stops the test on an unexpected success, because the next line needs an error to read.
      ASSERT_FALSE(op) << c.json;
      EXPECT_EQ(op.error().message, c.error) << c.json;
    }
  }
  auto extra = read_one(R"({"operation":"delete_block","block_id":"b","expected_hash":"h","note":"x"})");
  ASSERT_OK(extra);
  // The note key was accepted on reading but is not kept, so it is gone from the written text.
  EXPECT_EQ(patch_operations_json({*extra}),
            R"([{"operation":"delete_block","block_id":"b","expected_hash":"h"}])");
}

TEST(PatchOperationJson, Lists) {
  // Object and array forms may be mixed in one list, and whitespace may follow it; other trailing
  // text is an error.
  ASSERT_OK(parse_patch_operations("[{\"operation\":\"move_document\"},[\"move_document\"]] \n"));
  EXPECT_FALSE(parse_patch_operations("[{\"operation\":\"move_document\"}] x"));
  // The order of operations counts in equality.
  EXPECT_NE(PatchOperations({DeleteBlock{"a", "h"}, DeleteBlock{"b", "h"}}),
            PatchOperations({DeleteBlock{"b", "h"}, DeleteBlock{"a", "h"}}));
  model::BlockContent with_source = paragraph_content("x");
  with_source.markdown_source = "x";
  // A Markdown source equal to the content still differs from no source at all.
  EXPECT_NE(PatchOperation(ReplaceBlock{"b", "h", paragraph_content("x")}),
            PatchOperation(ReplaceBlock{"b", "h", with_source}));
}

TEST(PatchOperation, BlockIds) {
  model::Block block = model::Block::with_id("new", paragraph_content("x")).value();
  // For an insert this is the id of the new block, not of the anchor a.
  EXPECT_EQ(operation_block_id(InsertBlock{"a", "h", block}), std::optional<std::string_view>("new"));
  EXPECT_EQ(operation_block_id(RenameDocument{"a", "b"}), std::nullopt);
  using Ids = std::vector<std::string_view>;
  // Here the anchor is what counts, since the inserted block is not yet in the document. Moves
  // list the moved block first and then its anchor, and an id that fills both roles appears once.
  EXPECT_EQ(existing_block_ids(InsertBlock{"a", "h", block}), Ids{"a"});
  EXPECT_EQ(existing_block_ids(InsertBlock{std::nullopt, std::nullopt, block}), Ids{});
  EXPECT_EQ(existing_block_ids(MoveBlock{"m", "h", "a", "h"}), (Ids{"m", "a"}));
  EXPECT_EQ(existing_block_ids(MoveBlock{"m", "h", "m", "h"}), Ids{"m"});
  EXPECT_EQ(existing_block_ids(ReplaceBlock{"r", "h", paragraph_content("")}), Ids{"r"});
  EXPECT_EQ(existing_block_ids(SetDocumentFavorite{}), Ids{});
}

}  // namespace
}  // namespace orvo::core::patch
