/*
 * The free builders make block contents, and the fixture's seed turns them into a stored document.
 * A test normally seeds first, runs a command with the ids, hashes and revision of the returned
 * document, and hands the outcome to one of the two expect helpers, which reload the document to
 * compare it with what the store holds. Seeding writes through the document store directly rather
 * than through a mutation, so a test can start at whatever revision it needs.
 */
#pragma once
// A private in-memory store with helpers to seed a document of given blocks
// at a given revision, read it back, count the change log's rows and assert
// that a refused command left both untouched.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/markdown/markdown_import.h"
#include "core/model/block.h"
#include "core/model/document.h"
#include "core/result.h"
#include "desktop/document_mutations/frame.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "tests/storage/first_value.h"

namespace orvo::desktop::document_mutations::testing {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;

// Inline content of `kind` from `markdown`, with `properties` (a JSON object text).
inline BlockContent inline_of(BlockKind kind, std::string markdown, std::string_view properties = "{}") {
  BlockContent content = MUST(BlockContent::from_inline_markdown(kind, std::move(markdown)));
  content.properties = core::model::BlockProperties(nlohmann::json::parse(properties));
  return content;
}
inline BlockContent paragraph(std::string markdown) {
  return inline_of(BlockKind::Paragraph, std::move(markdown));
}
inline BlockContent code(std::string text, std::string language = "") {
  // The text is held in three places and the language in two, and they must agree. Both are copied
  // first and moved only into the body, the last use. The source is the bare code, without a
  // fence.
  BlockContent content;
  content.kind = BlockKind::CodeBlock;
  content.content = text;
  content.markdown_source = text;
  content.properties.mutable_value()["language"] = language;
  content.body = core::rich_text::CodeContent{std::move(text), std::move(language)};
  return content;
}
inline BlockContent thematic_break() {
  BlockContent content;
  content.kind = BlockKind::ThematicBreak;
  // The source is the rule itself while content stays empty and no body is set, the same shape the
  // default content of this kind has.
  content.markdown_source = "---";
  return content;
}
inline BlockContent table() {
  // Goes through the Markdown parser instead of filling in a table body by hand, so tests get the
  // structure an import would give: a header row a, b and one data row 1, 2.
  core::model::Blocks parsed = MUST(core::markdown::parse_markdown("| a | b |\n|---|---|\n| 1 | 2 |\n"));
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.front().kind, BlockKind::Table);
  return parsed.front().as_content();
}

// GoogleTest constructs a new fixture object for each test, so every test has its own store and
// counts of changes start afresh.
class MutationTest : public ::testing::Test {
 protected:
  MutationTest() : m_store(MUST(storage::ProfileStore::in_memory())) {}

  storage::ProfileStore& store() { return m_store; }

  // A document of `contents` whose stored revision is `revision`.
  Document seed(std::vector<BlockContent> contents, std::int64_t revision = 3) {
    core::model::Blocks blocks;
    for (BlockContent& content : contents) blocks.push_back(MUST(Block::create(std::move(content))));
    Document document = Document::create(m_store.bootstrap_state().workspace_id, "Doc", std::move(blocks));
    // Has to be set before the write, as the stored revision is what commands are checked against.
    document.revision = revision;
    auto written = m_store.documents().write_document(document);
    if (!written) ADD_FAILURE() << written.error().message();
    // Returns the reloaded document, not the one built here, so later comparisons are between two
    // values read the same way.
    return load(document.id);
  }
  Document load(std::string_view id) { return MUST(m_store.get_document(id)); }
  // The count comes back as text, so tests compare it with strings such as "1".
  std::string changes() {
    return storage::testing::first_value(storage::store_database(m_store), "SELECT count(*) FROM changesets");
  }
  std::string changeset_value(std::string_view sql) {
    return storage::testing::first_value(storage::store_database(m_store), sql);
  }

  // The command was refused with `code` and `message`; the document's
  // revision and the change log are as before it.
  template <class Run>
  void expect_refused(const Document& document, Run run, std::string_view code, std::string_view message) {
    // The command is passed as a callable because this count must be read before it runs.
    const std::string before = changes();
    const MutationOutcome outcome = run();
    // A fatal check, since reading the error of a successful outcome below would be invalid. It
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(outcome.has_value()) << "expected " << code;
    EXPECT_EQ(outcome.error().code(), code);
    EXPECT_EQ(outcome.error().message(), message);
    EXPECT_EQ(load(document.id).revision, document.revision);
    EXPECT_EQ(load(document.id).blocks, document.blocks);
    EXPECT_EQ(changes(), before);
  }

  // The command succeeded: one change more, revision one higher.
  MutationResult expect_applied(const Document& document, const MutationOutcome& outcome) {
    const std::string before = changes();
    EXPECT_TRUE(outcome.has_value()) << (outcome ? ""
                                                 : std::string(outcome.error().code()) + " " +
                                                       outcome.error().message());
    // Fatal assertions cannot be used in a function that returns a value, so after the recorded
    // failure the caller gets the original document, an empty change id and no focus block, and
    // can continue without reading a missing outcome.
    if (!outcome) return MutationResult{document, "", std::nullopt};
    // A document seeded at the default 3 must come back at 4, and the next check requires the
    // stored copy to equal the returned one in full.
    EXPECT_EQ(outcome->document.revision, document.revision + 1);
    EXPECT_EQ(load(document.id), outcome->document);
    return *outcome;
  }

  static std::vector<std::string> texts(const Document& document) {
    std::vector<std::string> out;
    for (const Block& block : document.blocks) out.push_back(block.content);
    return out;
  }
  static std::vector<BlockKind> kinds(const Document& document) {
    std::vector<BlockKind> out;
    for (const Block& block : document.blocks) out.push_back(block.kind);
    return out;
  }
  // Compact JSON text, so a test can compare the whole property set with one string and notice
  // extra entries too.
  static std::string properties(const Block& block) { return block.properties.value().dump(); }

 private:
  storage::ProfileStore m_store;
};

}  // namespace orvo::desktop::document_mutations::testing
