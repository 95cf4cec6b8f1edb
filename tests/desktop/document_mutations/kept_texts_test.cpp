// The texts the windows hand over as the application ends: struck off as the
// store takes each, the rest written beside the profile's store once the
// application has ended, and stored where each belongs when the workspace
// next opens ("bootstrap_workspace"), once; while another process holds the
// store's write lock they stay in the file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/document_mutations/kept_texts.h"
#include "storage/sqlite/database.h"
#include "tests/desktop/support/workspace_shell.h"

namespace orvo::desktop {
namespace {

using document_mutations::decode_kept_texts;
using document_mutations::encode_kept_texts;
using document_mutations::kKeptTextsFileName;
using document_mutations::read_kept_texts;
using document_mutations::store_kept_texts;
using document_mutations::write_kept_texts;
using nlohmann::json;
using state::KeptBlockText;
using state::KeptCapture;
using state::KeptTexts;
using state::KeptTitle;
using testing::WorkspaceShell;

json imported(WorkspaceShell& app, std::string_view title, std::string_view markdown) {
  return app.ok("import_markdown", {{"title", title}, {"markdown", markdown}});
}

// Each block's kind and text, in order.
std::vector<std::pair<std::string, std::string>> rows(WorkspaceShell& app, const json& document) {
  const json read = app.ok("get_document", {{"documentId", document["id"]}});
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& block : read["blocks"]) {
    out.emplace_back(block["kind"].get<std::string>(), block.contains("markdownSource")
                                                           ? block["markdownSource"].get<std::string>()
                                                           : block["content"].get<std::string>());
  }
  return out;
}

// The texts of the inbox (where quick captures go).
std::vector<std::string> inbox(WorkspaceShell& app) {
  const json bootstrap = app.ok("bootstrap_workspace", json::object());
  const json document = app.ok("get_document", {{"documentId", bootstrap["inboxDocumentId"]}});
  std::vector<std::string> texts;
  for (const json& block : document["blocks"])
    if (!block["content"].get<std::string>().empty()) texts.push_back(block["content"]);
  return texts;
}

std::filesystem::path kept_file(const WorkspaceShell& app) { return app.directory() / kKeptTextsFileName; }

TEST(TextsKeptAtExit, WhatTheStoreTakesIsStruckOffAndTheRestIsLeftPerWindow) {
  WorkspaceShell app;
  const json document = imported(app, "Doc", "first\n\nsecond\n");
  const json& first = document["blocks"][0];
  const json& second = document["blocks"][1];
  const json handed{
      {"blocks",
       {{{"documentId", document["id"]},
         {"blockId", first["id"]},
         {"kind", "paragraph"},
         {"baseHash", first["contentHash"]},
         {"text", "first typed"}},
        {{"documentId", document["id"]},
         {"blockId", second["id"]},
         {"afterBlockId", first["id"]},
         {"kind", "paragraph"},
         {"baseHash", second["contentHash"]},
         {"text", "second typed"}}}},
      {"titles", {{{"documentId", document["id"]}, {"title", "新标题"}}}},
  };
  EXPECT_EQ(app.ok("keep_unsaved_texts", handed), nullptr);
  // The quick-capture panel's capture is kept beside the main window's texts.
  const platform::shell::IpcAnswer capture =
      app.shell()
          .invoke("quick-capture", "keep_unsaved_texts",
                  json{{"captures",
                        {{{"captureId", "cap-1"},
                          {"kind", "todo"},
                          {"content", "call back"},
                          {"capturedAt", "2026-12-01T00:00:00.000Z"}}}}}
                      .dump())
          .get();
  ASSERT_TRUE(capture.ok) << capture.json;
  EXPECT_EQ(app.state->kept_at_exit().size(), 4u);

  // The first block's text and the title land; a text the store changed otherwise stays.
  app.ok("update_block", {{"documentId", document["id"]},
                          {"blockId", first["id"]},
                          {"content", "first typed"},
                          {"expectedHash", first["contentHash"]}});
  app.ok("rename_document", {{"documentId", document["id"]}, {"title", "新标题"}});
  app.ok("update_block", {{"documentId", document["id"]},
                          {"blockId", second["id"]},
                          {"content", "second, not what was handed over"},
                          {"expectedHash", second["contentHash"]}});
  EXPECT_EQ(app.state->kept_at_exit().size(), 2u);

  // A window's later hand-over replaces its earlier one.
  const json again{{"blocks",
                    {{{"documentId", document["id"]},
                      {"blockId", second["id"]},
                      {"kind", "paragraph"},
                      {"text", "second typed again"}}}}};
  app.ok("keep_unsaved_texts", again);
  auto left = app.state->kept_at_exit().take();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, app.directory());
  ASSERT_EQ(left[0].second.blocks.size(), 1u);
  EXPECT_EQ(left[0].second.blocks[0].text, "second typed again");
  EXPECT_EQ(left[0].second.blocks[0].base_hash, std::nullopt);
  EXPECT_TRUE(left[0].second.titles.empty());
  ASSERT_EQ(left[0].second.captures.size(), 1u);
  EXPECT_EQ(left[0].second.captures[0].capture_id, "cap-1");
  EXPECT_EQ(app.state->kept_at_exit().size(), 0u);

  // A record of another shape is refused and changes nothing.
  const json wrong{{"blocks", {{{"documentId", document["id"]}, {"kind", "paragraph"}}}}};
  const json refused = app.error("keep_unsaved_texts", wrong);
  EXPECT_TRUE(refused.is_string()) << refused;
  EXPECT_EQ(app.state->kept_at_exit().size(), 0u);
}

TEST(TextsKeptAtExit, TheFileHoldsTheTextsAsWrittenAndAddsLaterOnes) {
  orvo::testing::TempDirectory directory;
  KeptTexts texts;
  texts.blocks.push_back(KeptBlockText{"d", "b", std::nullopt, "codeBlock", "h", "x = 1\n\"quoted\" 中文"});
  texts.blocks.push_back(KeptBlockText{"d", std::nullopt, "a", "paragraph", std::nullopt, "kept"});
  texts.titles.push_back(KeptTitle{"d", "标题", "旧标题"});
  ASSERT_TRUE(write_kept_texts(directory.path(), texts));
  KeptTexts later;
  later.captures.push_back(KeptCapture{"c", "paragraph", "later", "2026-12-01T00:00:00.000Z"});
  ASSERT_TRUE(write_kept_texts(directory.path(), later));
  const KeptTexts read = read_kept_texts(directory.path());
  ASSERT_EQ(read.blocks.size(), 2u);
  EXPECT_EQ(read.blocks[0].text, "x = 1\n\"quoted\" 中文");
  EXPECT_EQ(read.blocks[0].after_block_id, std::nullopt);
  EXPECT_EQ(read.blocks[1].block_id, std::nullopt);
  EXPECT_EQ(read.blocks[1].after_block_id, "a");
  ASSERT_EQ(read.titles.size(), 1u);
  EXPECT_EQ(read.titles[0].base_title, "旧标题");
  ASSERT_EQ(read.captures.size(), 1u);
  EXPECT_EQ(read.captures[0].content, "later");
  EXPECT_EQ(
      std::filesystem::status(directory / kKeptTextsFileName).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Text of another shape is no set of texts.
  for (const std::string_view text : {"", "[]", "{\"blocks\": {}}", "{\"blocks\": [{\"documentId\": 1}]}",
                                      "{\"titles\": [{\"documentId\": \"d\"}]}",
                                      "{\"blocks\": [{\"documentId\": "
                                      "\"d\", \"kind\": \"p\", \"text\": "
                                      "\"t\", \"blockId\": 5}]}"}) {
    EXPECT_FALSE(decode_kept_texts(text).has_value()) << text;
  }
  EXPECT_TRUE(decode_kept_texts("{}").has_value());
  EXPECT_EQ(decode_kept_texts(encode_kept_texts(read))->blocks[0].text, read.blocks[0].text);
}

TEST(TextsKeptAtExit, TheNextOpeningStoresEachTextWhereItBelongsOnce) {
  WorkspaceShell app;
  const json document = imported(app, "Doc", "one\n\ntwo\n\nthree\n\n```\nx\n```\n");
  const json archived = imported(app, "Old", "old\n");
  app.ok("archive_document", {{"documentId", archived["id"]}});
  const json& blocks = document["blocks"];
  const std::string id = document["id"];
  auto block_text = [&](int index, std::optional<std::string> base, std::string text) {
    return KeptBlockText{id,
                         blocks[index]["id"].get<std::string>(),
                         std::nullopt,
                         blocks[index]["kind"].get<std::string>(),
                         std::move(base),
                         std::move(text)};
  };
  KeptTexts texts;
  // Typed over the stored text: replaces it.
  texts.blocks.push_back(block_text(0, blocks[0]["contentHash"].get<std::string>(), "one typed"));
  // Its block changed meanwhile: kept as a paragraph of its own after it.
  texts.blocks.push_back(block_text(1, "stale", "two mine"));
  // Stored already (its save landed before the end): left.
  texts.blocks.push_back(block_text(2, "stale", "three"));
  // Code typed over the stored code: replaces it verbatim.
  texts.blocks.push_back(block_text(3, blocks[3]["contentHash"].get<std::string>(), "y = *2*"));
  // A text kept as a paragraph of its own, after the first block.
  texts.blocks.push_back(KeptBlockText{id, std::nullopt, blocks[0]["id"].get<std::string>(), "paragraph",
                                       std::nullopt, "kept para"});
  // Its block gone, and the block it followed too: at the end.
  texts.blocks.push_back(KeptBlockText{id, "gone", "gone too", "paragraph", "h", "orphan"});
  // In a document no longer active: to the inbox.
  texts.blocks.push_back(KeptBlockText{
      archived["id"].get<std::string>(), archived["blocks"][0]["id"].get<std::string>(), std::nullopt,
      "paragraph", archived["blocks"][0]["contentHash"].get<std::string>(), "archived words"});
  texts.titles.push_back(KeptTitle{id, "新标题", std::nullopt});
  texts.captures.push_back(KeptCapture{"cap-1", "paragraph", "captured words", "2026-12-01T00:00:00.000Z"});
  ASSERT_TRUE(write_kept_texts(app.directory(), texts));

  const json opened = app.ok("bootstrap_workspace", json::object());
  EXPECT_FALSE(std::filesystem::exists(kept_file(app)));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"paragraph", "one typed"}, {"paragraph", "kept para"}, {"paragraph", "two"},
      {"paragraph", "two mine"},  {"paragraph", "three"},     {"codeBlock", "y = *2*"},
      {"paragraph", "orphan"},
  };
  EXPECT_EQ(rows(app, document), expected);
  EXPECT_EQ(app.ok("get_document", {{"documentId", id}})["title"], "新标题");
  EXPECT_EQ(inbox(app), (std::vector<std::string>{"archived words", "captured words"}));
  EXPECT_EQ(rows(app, archived), (std::vector<std::pair<std::string, std::string>>{{"paragraph", "old"}}));

  // The same texts kept again (a file written again after a crash): nothing is stored twice.
  ASSERT_TRUE(write_kept_texts(app.directory(), texts));
  EXPECT_EQ(store_kept_texts(*app.state), texts.blocks.size() + 2);
  EXPECT_EQ(rows(app, document), expected);
  EXPECT_EQ(inbox(app), (std::vector<std::string>{"archived words", "captured words"}));
  EXPECT_FALSE(std::filesystem::exists(kept_file(app)));
  (void)opened;
}

// A title kept at the end is given to its document only over the title it was
// typed from: one given elsewhere meanwhile stays, and the typed one is kept as
// a paragraph at the document's start that reads back as typed (once).
TEST(TextsKeptAtExit, ATitleGivenElsewhereMeanwhileStaysAndTheTypedOneIsAParagraph) {
  WorkspaceShell app;
  const json typedOver = imported(app, "Doc", "one\n");
  const json renamedElsewhere = imported(app, "Plan", "two\n");
  app.ok("rename_document", {{"documentId", renamedElsewhere["id"]}, {"title", "别处的标题"}});
  KeptTexts texts;
  texts.titles.push_back(KeptTitle{typedOver["id"], "新标题", "Doc"});
  texts.titles.push_back(KeptTitle{renamedElsewhere["id"], "# 1. *我的* 标题", "Plan"});
  ASSERT_TRUE(write_kept_texts(app.directory(), texts));
  for (int opening = 0; opening < 2; ++opening) {
    if (opening == 1) {
      ASSERT_TRUE(write_kept_texts(app.directory(), texts));
    }
    EXPECT_EQ(store_kept_texts(*app.state), 2u);
    EXPECT_EQ(app.ok("get_document", {{"documentId", typedOver["id"]}})["title"], "新标题");
    const json kept = app.ok("get_document", {{"documentId", renamedElsewhere["id"]}});
    EXPECT_EQ(kept["title"], "别处的标题");
    EXPECT_EQ(rows(app, renamedElsewhere),
              (std::vector<std::pair<std::string, std::string>>{{"paragraph", "\\# 1. \\*我的\\* 标题"},
                                                                {"paragraph", "two"}}));
    EXPECT_EQ(kept["blocks"][0]["content"], "# 1. *我的* 标题");
  }
}

TEST(TextsKeptAtExit, WhileAnotherProcessHoldsTheWriteLockTheTextsStayForTheNextOpening) {
  WorkspaceShell app;
  const json document = imported(app, "Doc", "one\n");
  KeptTexts texts;
  const std::string id = document["id"];
  const json& block = document["blocks"][0];
  texts.blocks.push_back(KeptBlockText{id, block["id"].get<std::string>(), std::nullopt, "paragraph",
                                       block["contentHash"].get<std::string>(), "one typed"});
  texts.titles.push_back(KeptTitle{id, "新标题", std::nullopt});
  ASSERT_TRUE(write_kept_texts(app.directory(), texts));
  storage::Database holder = MUST(storage::Database::open(app.database()));
  std::optional<storage::Transaction> held = MUST(holder.begin_immediate());
  // The opening does not wait for the lock: the texts wait for the next one.
  EXPECT_EQ(store_kept_texts(*app.state), 0u);
  const KeptTexts left = read_kept_texts(app.directory());
  EXPECT_EQ(left.blocks.size(), 1u);
  EXPECT_EQ(left.titles.size(), 1u);
  held.reset();
  // The lock released, the next opening stores them.
  app.ok("bootstrap_workspace", json::object());
  EXPECT_FALSE(std::filesystem::exists(kept_file(app)));
  const json stored = app.ok("get_document", {{"documentId", id}});
  EXPECT_EQ(stored["title"], "新标题");
  EXPECT_EQ(stored["blocks"][0]["content"], "one typed");
}

}  // namespace
}  // namespace orvo::desktop
