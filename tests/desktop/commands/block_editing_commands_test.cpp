// The block-editing handlers through the in-process shell: the order in
// which arguments are decoded (the first failing key is the one answered,
// and the body is not called), the readers of the tagged records, and the
// MutationResult answer of a call that reaches its body.

#include "desktop/commands/block_editing/block_editing_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/guest_startup.h"
#include "storage/documents/document_store.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::commands::block_editing {
namespace {

using nlohmann::json;

// Runs the block-editing commands against a guest workspace in a temporary directory and checks
// the answers and what the store then holds. The fixture shares one state object with the
// in-process shell and writes a three-paragraph document straight to the store. Tests send JSON
// through the shell and read back through the same repository, which shows whether a refusal left
// the revision alone. The directory and state pointer are declared before the shell because its
// setup callback uses both. A last test, outside the fixture, covers a shell with no usable state.
class BlockEditingCommands : public ::testing::Test {
 protected:
  BlockEditingCommands()
      : m_shell({}, [this](platform::shell::Shell& shell) {
          auto guest = workspace_profiles::open_guest_workspace(m_dir.path());
          if (!guest) {
            ADD_FAILURE() << "guest workspace did not open";
            return;
          }
          // The fixture and the shell share this object, so the helpers below see the same
          // repository that the commands write to.
          m_state = std::make_shared<state::AppState>(std::move(*guest));
          shell.manage(m_state);
        }) {
    auto store = MUST(state::lock(m_state->repository(), "document repository"));
    core::model::Blocks blocks;
    // Tests address these paragraphs by position: 0 is "A", 1 is "B", 2 is "C". The cut test
    // builds its expected text from "B" at index 1.
    for (const char* text : {"A", "B", "C"}) {
      core::model::BlockContent content =
          MUST(core::model::BlockContent::from_inline_markdown(core::model::BlockKind::Paragraph, text));
      blocks.push_back(MUST(core::model::Block::create(std::move(content))));
    }
    // The document has to belong to the workspace the store was opened with, so its id comes from
    // the bootstrap state and is not made up here.
    m_document =
        core::model::Document::create((*store)->bootstrap_state().workspace_id, "Doc", std::move(blocks));
    // Written without going through a command, so the stored revision is still 0, the value the
    // first call of a test must send as `expectedRevision`. From here on `m_document` is a
    // snapshot that later edits do not update.
    MUST((*store)->documents().write_document(m_document));
  }

  platform::shell::IpcAnswer call(std::string_view command, const json& arguments) {
    return m_shell.call(command, arguments.dump());
  }
  // The text of an argument error (a JSON string answer).
  std::string argument_error(std::string_view command, const json& arguments) {
    const platform::shell::IpcAnswer answer = call(command, arguments);
    EXPECT_FALSE(answer.ok) << answer.json;
    const json value = json::parse(answer.json);
    EXPECT_TRUE(value.is_string()) << answer.json;
    // An answer that is not a string is handed back as raw JSON. The caller's comparison then
    // prints what really came, where `get<std::string>()` would have thrown.
    return value.is_string() ? value.get<std::string>() : answer.json;
  }
  // Reads the store and not `m_document`, whose revision stays as it was at creation. The
  // repository handle is local to the function and is gone before the caller sends its next
  // command.
  std::int64_t revision() {
    auto store = MUST(state::lock(m_state->repository(), "document repository"));
    return MUST((*store)->get_document(m_document.id)).revision;
  }
  // Returns a copy, because the document it is taken from is a temporary. Use it where an earlier
  // command may have changed the block: its hash is the current one, while `block()` gives the
  // hash from the start of the test.
  core::model::Block stored_block(std::size_t index) {
    auto store = MUST(state::lock(m_state->repository(), "document repository"));
    return MUST((*store)->get_document(m_document.id)).blocks[index];
  }
  const core::model::Block& block(std::size_t index) const { return m_document.blocks[index]; }
  // The innermost braces are three key and value pairs, which the JSON library turns into an
  // object, so the result is an array holding one record with all the required fields. A case that
  // wants a broken selection has to spell out its own.
  json selection_of(std::size_t index) const {
    return json::array({{{"blockId", block(index).id},
                         {"expectedHash", block(index).content_hash},
                         {"markdownSource", "x"}}});
  }

  orvo::testing::TempDirectory m_dir;
  std::shared_ptr<state::AppState> m_state;
  testing::CommandShell m_shell;
  core::model::Document m_document;
};

// Some cases carry several bad arguments, to prove that decoding stops at the first one. With
// `documentId` 5 and `expectedRevision` "seven", only `documentId` is named.
TEST_F(BlockEditingCommands, ArgumentErrorsNameTheFirstFailingKeyAndChangeNothing) {
  const std::string id = m_document.id;
  const json good_selection = selection_of(0);
  struct Case {
    std::string_view command;
    json arguments;
    std::string error;
  };
  // Errors inside the tagged record are still reported under the outer key `editorCommand`, so the
  // three cases that break the record share this text.
  const std::string prefix_editor = "invalid args `editorCommand` for command `apply_editor_command`: ";
  // The number cases separate range from type: 200 is an integer above the i8 maximum of 127 and
  // gives "invalid value", while 1.5 is no integer at all and gives "invalid type". A top-level
  // key that is absent is worded with the command name and "missing required key"; a field absent
  // inside a record is only "missing field".
  const Case cases[] = {
      {"apply_editor_command",
       {{"documentId", id},
        {"selection", good_selection},
        {"editorCommand", {{"command", "indentList"}, {"delta", 200}}},
        {"expectedRevision", 0}},
       prefix_editor + "invalid value: integer `200`, expected i8"},
      {"apply_editor_command",
       {{"documentId", id},
        {"selection", good_selection},
        {"editorCommand", {{"command", "SetBlockKind"}, {"blockKind", "quote"}}},
        {"expectedRevision", 0}},
       prefix_editor + "unknown variant `SetBlockKind`, expected one of `setBlockKind`, "
                       "`replaceMarkdownSources`, `indentList`, "
                       "`setImageLayout`, `mergeAsCodeBlock`"},
      {"apply_editor_command",
       {{"documentId", id},
        {"selection", good_selection},
        {"editorCommand", {{"blockKind", "quote"}}},
        {"expectedRevision", 0}},
       prefix_editor + "missing field `command`"},
      {"apply_editor_command",
       {{"documentId", id},
        {"selection", json::array({{{"blockId", "b"}, {"expectedHash", "h"}}})},
        {"editorCommand", {{"command", "nope"}}},
        {"expectedRevision", "x"}},
       "invalid args `selection` for command `apply_editor_command`: missing field `markdownSource`"},
      {"move_block",
       {{"documentId", id},
        {"blockId", block(0).id},
        {"expectedHash", block(0).content_hash},
        {"targetIndex", -1},
        {"expectedRevision", 0}},
       "invalid args `targetIndex` for command `move_block`: invalid value: integer `-1`, expected usize"},
      {"move_block",
       {{"documentId", id},
        {"blockId", block(0).id},
        {"expectedHash", block(0).content_hash},
        {"targetIndex", 1.5},
        {"expectedRevision", 0}},
       "invalid args `targetIndex` for command `move_block`: invalid type: floating point `1.5`, expected "
       "usize"},
      {"cut_blocks",
       {{"documentId", id},
        {"selectedBlockIds", {block(0).id}},
        {"selectedExpectedHashes", {block(0).content_hash}},
        {"beforeContent", ""},
        {"afterContent", ""},
        {"replacement", {{"kind", "inlineText"}}},
        {"expectedRevision", 0}},
       "invalid args `replacement` for command `cut_blocks`: missing field `text`"},
      {"cut_blocks",
       {{"documentId", 5},
        {"selectedBlockIds", {block(0).id}},
        {"selectedExpectedHashes", {block(0).content_hash}},
        {"beforeContent", ""},
        {"afterContent", ""},
        {"expectedRevision", "seven"}},
       "invalid args `documentId` for command `cut_blocks`: invalid type: integer `5`, expected a string"},
      {"split_block",
       {{"documentId", id},
        {"blockId", block(0).id},
        {"beforeContent", ""},
        {"afterContent", "A"},
        {"expectedHash", block(0).content_hash},
        {"expectedRevision", 0.5}},
       "invalid args `expectedRevision` for command `split_block`: invalid type: floating point `0.5`, "
       "expected i64"},
      {"set_todo_checked",
       {{"documentId", id}, {"content", "t"}, {"expectedHash", "h"}, {"expectedRevision", 0}},
       "invalid args `blockId` for command `set_todo_checked`: command set_todo_checked missing required key "
       "blockId"},
      {"insert_block",
       {{"documentId", id}, {"afterBlockId", 3}, {"expectedRevision", 0}, {"kind", "Todo"}},
       "invalid args `afterBlockId` for command `insert_block`: invalid type: integer `3`, expected a "
       "string"},
      {"insert_mermaid_block",
       {{"documentId", id}, {"expectedAfterHash", block(0).content_hash}, {"expectedRevision", 0}},
       "invalid args `afterBlockId` for command `insert_mermaid_block`: command insert_mermaid_block missing "
       "required "
       "key afterBlockId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(argument_error(c.command, c.arguments), c.error);
  }
  // `afterBlockId` is left out here and the error is about `kind`, so `insert_block` accepts its
  // absence, unlike `insert_mermaid_block` above. Only the start of the text is compared, which
  // leaves the list of kinds free to grow.
  const std::string kind_error =
      argument_error("insert_block", {{"documentId", id}, {"expectedRevision", 0}, {"kind", "Todo"}});
  EXPECT_TRUE(
      kind_error.starts_with("invalid args `kind` for command `insert_block`: unknown variant `Todo`, "
                             "expected one of `paragraph`, "))
      << kind_error;
  // Most cases send the real document id, so a body that ran by mistake could have raised this
  // number.
  EXPECT_EQ(revision(), 0);
}

TEST_F(BlockEditingCommands, ACallThatDecodesReachesItsBodyAndAnswersTheMutation) {
  // A null `afterBlockId` means no block to insert after: the new block is expected at index 0,
  // ahead of "A".
  const platform::shell::IpcAnswer answer = call(
      "insert_block",
      {{"documentId", m_document.id}, {"afterBlockId", nullptr}, {"expectedRevision", 0}, {"kind", "todo"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  // Exactly `document`, `focusBlockId` and `changeId`; a field added to the answer has to be added
  // here too.
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result["document"]["revision"], 1);
  EXPECT_EQ(result["document"]["blocks"][0]["kind"], "todo");
  EXPECT_EQ(result["focusBlockId"], result["document"]["blocks"][0]["id"]);
  EXPECT_TRUE(result["changeId"].is_string());

  // Body refusals come back as the command error object.
  const platform::shell::IpcAnswer stale =
      call("apply_editor_command", {{"documentId", m_document.id},
                                    {"selection", json::array()},
                                    {"editorCommand", {{"command", "mergeAsCodeBlock"}, {"extra", 1}}},
                                    {"expectedRevision", 0}});
  // The call decodes although `editorCommand` has an unknown field `extra`, so the refusal comes
  // from the body. Its revision 0 is out of date as well, the insert having made it 1, yet the
  // empty selection is what gets answered.
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(json::parse(stale.json),
            json({{"code", "INVALID_EDITOR_SELECTION"}, {"message", "没有可修改的所选内容"}}));
  EXPECT_EQ(revision(), 1);
}

TEST_F(BlockEditingCommands, AnAbsentAndANullReplacementAreTheSame) {
  // The two rounds build on each other. The first turns "B" into "B+" and the second turns that
  // into "B++", each raising the revision that the next round sends.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    // Read again in each round, since the previous cut changed both the content and the hash that
    // must match.
    const core::model::Block current = stored_block(1);
    json arguments = {{"documentId", m_document.id},
                      {"selectedBlockIds", {current.id}},
                      {"selectedExpectedHashes", {current.content_hash}},
                      {"beforeContent", current.content},
                      {"afterContent", "+"},
                      {"expectedRevision", revision()}};
    // Adds the key with a JSON null; in the other round the key does not exist at all.
    if (present) arguments["replacement"] = nullptr;
    const platform::shell::IpcAnswer answer = call("cut_blocks", arguments);
    ASSERT_TRUE(answer.ok) << answer.json;
    const json result = json::parse(answer.json);
    // With no replacement, the text before and the text after the cut are joined in the same
    // block, so the block count and the focused id stay as they were.
    EXPECT_EQ(result["document"]["blocks"][1]["content"], current.content + "+");
    EXPECT_EQ(result["document"]["blocks"].size(), 3u);
    EXPECT_EQ(result["focusBlockId"], current.id);
  }
  // Holds "B++" by now. The call below cuts nothing out of it: "B" and "++" are the two halves
  // around the paragraph break.
  const core::model::Block current = stored_block(1);
  const platform::shell::IpcAnswer split =
      call("cut_blocks", {{"documentId", m_document.id},
                          {"selectedBlockIds", {current.id}},
                          {"selectedExpectedHashes", {current.content_hash}},
                          {"beforeContent", "B"},
                          {"afterContent", "++"},
                          {"replacement", {{"kind", "paragraphBreak"}}},
                          {"expectedRevision", revision()}});
  ASSERT_TRUE(split.ok) << split.json;
  const json result = json::parse(split.json);
  // The break makes a fourth block right after the cut one. It takes the text after the cut and
  // also the focus, so the caret continues in the new paragraph.
  EXPECT_EQ(result["document"]["blocks"].size(), 4u);
  EXPECT_EQ(result["document"]["blocks"][2]["content"], "++");
  EXPECT_EQ(result["focusBlockId"], result["document"]["blocks"][2]["id"]);
}

TEST(BlockEditingWithoutStore, AnswersStateErrors) {
  // All four arguments decode, so the two failures below can only come from the state.
  const json arguments = {
      {"documentId", "d"}, {"blockId", "b"}, {"expectedHash", "h"}, {"expectedRevision", 0}};
  {
    // No setup callback, so no state is registered with this shell. That is answered as a plain
    // string, like an argument error.
    testing::CommandShell shell({});
    const platform::shell::IpcAnswer answer = shell.call("delete_block", arguments.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(json::parse(answer.json)
                    .get<std::string>()
                    .starts_with("state not managed for field `state` on command `delete_block`."))
        << answer.json;
  }
  // Here a state is registered but was never given a repository. The command gets further, and the
  // answer is the error object with a code in place of a string.
  testing::CommandShell shell(
      {}, [](platform::shell::Shell& s) { s.manage(std::make_shared<state::AppState>()); });
  const platform::shell::IpcAnswer answer = shell.call("delete_block", arguments.dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json),
            json({{"code", "LOCAL_STATE_UNAVAILABLE"}, {"message", "document repository is unavailable"}}));
}

}  // namespace
}  // namespace orvo::desktop::commands::block_editing
