// "update_block" per block kind on a real store file: the replacement is
// rebuilt from the text by the block's current kind, its properties are
// kept, and a stale hash changes nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model/document.h"
#include "desktop/workspace_commands/block_update.h"
#include "tests/desktop/support/workspace_shell.h"

namespace orvo::desktop {
namespace {

using nlohmann::json;
using testing::WorkspaceShell;

// A document of a code block, a table and a paragraph, imported.
json imported(WorkspaceShell& app) {
  // The Markdown gives three blocks in a fixed order: index 0 is the fenced code with language py,
  // index 1 the table, index 2 the paragraph "plain". The tests below address the blocks by these
  // indexes, so a block added here belongs at the end.
  return app.ok("import_markdown",
                {{"title", "Kinds"},
                 {"markdown", "```py\nx = 1\n```\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nplain\n"}});
}

// The expected hash is taken from the document passed in, so it is as old as that document:
// passing one read before an edit of the block sends a stale hash. The index must exist, because
// the const operator[] of nlohmann::json does not check bounds.
json update(const json& document, std::size_t index, std::string_view content) {
  const json& block = document["blocks"][index];
  return {{"documentId", document["id"]},
          {"blockId", block["id"]},
          {"content", content},
          {"expectedHash", block["contentHash"]}};
}

TEST(UpdateBlock, ACodeBlockKeepsItsTextVerbatim) {
  WorkspaceShell app;
  const json document = imported(app);
  ASSERT_EQ(document["blocks"][0]["kind"], "codeBlock");
  // The text carries Markdown markers on purpose. Here they must come back in both content and
  // markdownSource, whereas a paragraph drops them from content, as the paragraph test shows.
  const json answer = app.ok("update_block", update(document, 0, "**not bold** `x`"));
  EXPECT_FALSE(answer.contains("focusBlockId"));
  const json& block = answer["document"]["blocks"][0];
  EXPECT_EQ(block["kind"], "codeBlock");
  EXPECT_EQ(block["content"], "**not bold** `x`");
  EXPECT_EQ(block["markdownSource"], "**not bold** `x`");
  EXPECT_EQ(block["properties"], document["blocks"][0]["properties"]);
  EXPECT_EQ(block["body"]["text"], "**not bold** `x`") << block["body"];
  // The request holds no language, so "py" has to come from the properties the block already had.
  EXPECT_EQ(block["body"]["language"], "py") << block["body"];
}

TEST(UpdateBlock, TheCodeLanguageComesFromAStringPropertyOnly) {
  // The store refuses a code block whose "language" is not a string, so a
  // stored one never has such a property; the rule still holds for the
  // content the command builds.
  struct Case {
    nlohmann::json properties;
    std::string language;
  };
  // Empty properties are spelled json::object() because empty braces would make a JSON null
  // instead of an object.
  const Case cases[] = {
      {{{"language", "rust"}}, "rust"},
      {{{"language", 5}}, ""},
      {{{"language", nullptr}}, ""},
      {nlohmann::json::object(), ""},
  };
  for (const Case& c : cases) {
    core::model::Block block;
    block.kind = core::model::BlockKind::CodeBlock;
    block.properties = core::model::BlockProperties(c.properties);
    auto content = workspace_commands::update_block_replacement(block, "let x = 1;");
    ASSERT_TRUE(content.has_value()) << c.properties;
    // std::get_if gives null when the body holds another kind of content, so the assert must come
    // before code is read.
    const auto* code = std::get_if<core::rich_text::CodeContent>(&*content->body);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->language, c.language) << c.properties;
    EXPECT_EQ(code->text, "let x = 1;");
    EXPECT_EQ(content->properties, block.properties);
  }
}

TEST(UpdateBlock, ATableTakesExactlyOneTable) {
  WorkspaceShell app;
  const json document = imported(app);
  ASSERT_EQ(document["blocks"][1]["kind"], "table");
  struct Case {
    const char* text;
    const char* code;
  };
  // One text holds two complete tables, the other none; both get the same code and message.
  const Case refused[] = {
      {"| a |\n| --- |\n| 1 |\n\n| b |\n| --- |\n| 2 |\n", "INVALID_MARKDOWN_TABLE"},
      {"just words", "INVALID_MARKDOWN_TABLE"},
  };
  for (const Case& c : refused) {
    const json error = app.error("update_block", update(document, 1, c.text));
    EXPECT_EQ(error["code"], c.code) << c.text;
    EXPECT_EQ(error["message"], "表格结构不完整，请检查分隔行和列数");
  }
  // An unchanged revision shows that neither refusal stored anything. It also means the hash in
  // document is still current for the accepted update that follows.
  EXPECT_EQ(app.ok("get_document", {{"documentId", document["id"]}})["revision"], document["revision"]);
  const json answer = app.ok("update_block", update(document, 1, "| x | y |\n| --- | --- |\n| 3 | 4 |\n"));
  const json& block = answer["document"]["blocks"][1];
  EXPECT_EQ(block["kind"], "table");
  EXPECT_FALSE(block.contains("originalMarkdown"));
  EXPECT_EQ(block["properties"], document["blocks"][1]["properties"]);
}

TEST(UpdateBlock, AParagraphIsInlineMarkdownAndAStaleHashChangesNothing) {
  WorkspaceShell app;
  const json document = imported(app);
  // The request is kept in a variable so that the very same hash can be sent twice: the first edit
  // changes the block, which makes the second sending stale.
  const json request = update(document, 2, "now **bold**");
  const json answer = app.ok("update_block", request);
  const json& block = answer["document"]["blocks"][2];
  EXPECT_EQ(block["kind"], "paragraph");
  EXPECT_EQ(block["content"], "now bold");
  EXPECT_EQ(block["markdownSource"], "now **bold**");
  const json revision = answer["document"]["revision"];

  const json again = app.error("update_block", request);  // the hash it carries is stale now
  EXPECT_EQ(again["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.ok("get_document", {{"documentId", document["id"]}})["revision"], revision);

  // This is one byte past the limit. The request is built from the answer's document, so its hash
  // is current and the INVALID_CHANGE can't come from staleness, which answers the same code.
  const std::string too_long(core::model::kMaxBlockContentBytes + 1, 'a');
  EXPECT_EQ(app.error("update_block", update(answer["document"], 2, too_long))["code"], "INVALID_CHANGE");
}

TEST(UpdateBlock, AnUnknownBlockIsRefusedBeforeAnyParsing) {
  WorkspaceShell app;
  const json document = imported(app);
  // Block 1 is the table, for which this text would answer INVALID_MARKDOWN_TABLE. Getting
  // BLOCK_NOT_FOUND instead shows that the block is looked up before the text is parsed.
  json request = update(document, 1, "not a table");
  request["blockId"] = "nobody";
  const json error = app.error("update_block", request);
  EXPECT_EQ(error["code"], "BLOCK_NOT_FOUND");
  EXPECT_EQ(error["message"], "目标段落不存在");
  // Both ids are unknown now, and the answer is about the document: it is looked up before the
  // block.
  request["documentId"] = "nobody";
  EXPECT_EQ(app.error("update_block", request)["code"], "NOT_FOUND");
}

}  // namespace
}  // namespace orvo::desktop
