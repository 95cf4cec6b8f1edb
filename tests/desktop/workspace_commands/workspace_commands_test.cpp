// The workspace commands through the real invoke path on a real store file:
// argument decoding before any body runs, the answer shapes, block text per
// kind, undo, batches, poisoned locks and the read-only share state.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/markdown/markdown_import.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/documents/document_store.h"
#include "storage/sqlite/database.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/result_assertions.h"
#include "tests/support/waiting.h"

namespace orvo::desktop {
namespace {

using nlohmann::json;
using testing::WorkspaceShell;

// Leaves the mutex poisoned: the exception unwinds through the scope that holds the guard, so the
// lock is given up while a failure is in flight. The exception is swallowed here so that the test
// can go on and call commands against the poisoned store.
void poison(state::StateMutex<std::optional<storage::ProfileStore>>& mutex) {
  try {
    // The guard needs a name so that it lives until the throw; a temporary would release the lock
    // on this line and nothing would fail while it is held.
    auto guard = state::lock(mutex, state::kDocumentRepositoryLockName);
    throw std::runtime_error("a command failed while holding the store");
  } catch (const std::runtime_error&) {
  }
}

// Builds the raw answer of a failed decoding, which is a bare JSON string and not an object with a
// code. Going through dump() adds the outer quotes and escapes inner ones, so a reason containing
// "10" in quotes compares equal to the answer's text.
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return json("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: " + std::string(reason))
      .dump();
}

// The key appears twice in the result, in the prefix and in the reason: for blockId and
// update_block it reads: invalid args `blockId` for command `update_block`: command update_block
// missing required key blockId.
std::string missing(std::string_view key, std::string_view command) {
  return argument_error(key, command,
                        "command " + std::string(command) + " missing required key " + std::string(key));
}

// The undo tests expect a document to return to the default title "Doc", so changing the default
// here breaks them.
json new_document(WorkspaceShell& app, std::string_view title = "Doc") {
  return app.ok("create_document", {{"title", title}});
}

TEST(WorkspaceCommands, SearchLimitAbsentNullAndThirtyAnswerAlikeAndBadLimitsNeverReachTheBody) {
  WorkspaceShell app;
  // There are 35 matches, five more than the default limit, so 30 results can only come from the
  // limit and not from running out of documents.
  for (int i = 0; i < 35; ++i) (void)new_document(app, "Plan " + std::to_string(i));
  const json by_default = app.ok("search_workspace", {{"query", "plan"}});
  EXPECT_EQ(by_default.size(), 30u);
  // Whole answers are compared, so the order of the results has to agree too, not just their
  // number.
  EXPECT_EQ(app.ok("search_workspace", {{"query", "plan"}, {"limit", nullptr}}), by_default);
  EXPECT_EQ(app.ok("search_workspace", {{"query", "plan"}, {"limit", 30}}), by_default);

  struct Case {
    const char* arguments;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"query":"plan","limit":-1})",
       argument_error("limit", "search_workspace", "invalid value: integer `-1`, expected usize")},
      {R"({"query":"plan","limit":2.5})",
       argument_error("limit", "search_workspace", "invalid type: floating point `2.5`, expected usize")},
      {R"({"query":"plan","limit":"10"})",
       argument_error("limit", "search_workspace", "invalid type: string \"10\", expected usize")},
  };
  for (const Case& c : cases) {
    // A poisoned store would answer any body call with LOCAL_STATE_UNAVAILABLE:
    // the argument error shows the body never ran.
    auto answer = app.call("search_workspace", c.arguments);
    EXPECT_FALSE(answer.ok);
    // The raw text is compared because an argument error is a bare JSON string, with no code field
    // to look up.
    EXPECT_EQ(answer.json, c.expected) << c.arguments;
  }
}

TEST(WorkspaceCommands, DecodingStopsAtTheFirstBadArgumentInOrder) {
  // Declared before the shell, so it is in place when the shell starts and is destroyed after it.
  testing::RecordingDiagnostics diagnostics;
  WorkspaceShell app;
  poison(app.state->repository());  // any body that ran would answer LOCAL_STATE_UNAVAILABLE
  struct Case {
    const char* command;
    const char* arguments;
    std::string expected;
  };
  // The update_block body lacks both blockId and content, and blockId is the one named, which pins
  // the decoding order. An array body such as [1,2] has no keys, so it answers like a missing key.
  // A null for a required string is a type error, unlike the null limit of a search, which counts
  // as absent.
  const Case cases[] = {
      {"update_block", R"({"documentId":"d","expectedHash":"h"})", missing("blockId", "update_block")},
      {"set_document_favorite", R"({"documentId":"d","favorite":"true"})",
       argument_error("favorite", "set_document_favorite",
                      "invalid type: string \"true\", expected a boolean")},
      {"delete_documents", R"({})", missing("documentIds", "delete_documents")},
      {"purge_documents", R"([1,2])", missing("documentIds", "purge_documents")},
      {"get_document", R"({"documentId":null})",
       argument_error("documentId", "get_document", "invalid type: null, expected a string")},
  };
  for (const Case& c : cases) {
    auto answer = app.call(c.command, c.arguments);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.expected) << c.command;
  }
  // A body that met the poisoned store would have answered with a diagnostic id, as the poisoned
  // mutex test shows. No records means that refused arguments leave no diagnostic behind.
  EXPECT_TRUE(diagnostics.records().empty());
}

TEST(WorkspaceCommands, ARawBodyNamesTheFirstArgumentYetBootstrapAnswers) {
  WorkspaceShell app;
  // A bytes payload has no keys to look up, so decoding fails at the first argument the command
  // needs.
  auto refused = app.call_raw("get_document", "bytes");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            argument_error("documentId", "get_document",
                           "command get_document expected a value for key documentId but the IPC "
                           "call used a bytes payload"));
  // Elsewhere this command is called with an empty object: it needs no argument, so the same
  // payload gives decoding nothing to refuse.
  auto bootstrap = app.call_raw("bootstrap_workspace", "bytes");
  ASSERT_TRUE(bootstrap.ok) << bootstrap.json;
  EXPECT_TRUE(json::parse(bootstrap.json).contains("activeDocument"));
}

TEST(WorkspaceCommands, EmptyDocumentListsReachTheBody) {
  WorkspaceShell app;
  for (const char* command :
       {"archive_documents", "delete_documents", "restore_documents", "purge_documents"}) {
    // The error is an object with a code, not the bare string of an argument error, so an empty
    // list decodes well and it is the command itself that refuses it.
    EXPECT_EQ(app.error(command, {{"documentIds", json::array()}})["code"], "INVALID_CHANGE") << command;
  }
}

TEST(WorkspaceCommands, SingleDocumentChangesAnswerExactlyDocumentAndChangeId) {
  WorkspaceShell app;
  const json document = new_document(app);
  const std::string id = document["id"];
  // The spaces around the title are there to be trimmed: "  New  " is stored as "New".
  const json renamed = app.ok("rename_document", {{"documentId", id}, {"title", "  New  "}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : renamed.items()) keys.push_back(key);
  // nlohmann::json iterates an object in sorted key order, so the expected list is sorted as well
  // and says nothing about the order in the answer's text.
  EXPECT_EQ(keys, (std::vector<std::string>{"changeId", "document"}));
  EXPECT_EQ(renamed["document"]["title"], "New");

  const json deleted = app.ok("delete_document", {{"documentId", id}});
  EXPECT_EQ(deleted["document"]["status"], "deleted");
  EXPECT_NE(deleted["changeId"], renamed["changeId"]);
  // The document still exists but is already deleted, so this is an invalid change and not
  // NOT_FOUND. The restore that follows shows that the refusal left it restorable.
  EXPECT_EQ(app.error("delete_document", {{"documentId", id}})["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.ok("restore_document", {{"documentId", id}})["document"]["status"], "active");
  EXPECT_EQ(app.error("get_document", {{"documentId", "nobody"}})["code"], "NOT_FOUND");
  EXPECT_EQ(app.error("open_document", {{"documentId", "nobody"}})["code"], "NOT_FOUND");
}

// "expectedTitle" is the title a typed one began from: stored while it is still the title, refused
// once the title is another; absent or null, the stored title is taken as before.
TEST(WorkspaceCommands, RenameFromAnOlderTitleIsRefusedAndChangesNothing) {
  WorkspaceShell app;
  const json document = new_document(app);
  const std::string id = document["id"];
  const std::string first = document["title"];
  // This makes the remembered title out of date: the title goes from "Doc" to "Elsewhere", so a
  // rename that expects "Doc" must be refused, while one that expects "Elsewhere" passes.
  app.ok("rename_document", {{"documentId", id}, {"title", "Elsewhere"}});
  const json refused =
      app.error("rename_document", {{"documentId", id}, {"title", "Here"}, {"expectedTitle", first}});
  EXPECT_EQ(refused["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.ok("get_document", {{"documentId", id}})["title"], "Elsewhere");
  EXPECT_EQ(
      app.ok("rename_document",
             {{"documentId", id}, {"title", "Here"}, {"expectedTitle", "Elsewhere"}})["document"]["title"],
      "Here");
  EXPECT_EQ(app.ok("rename_document",
                   {{"documentId", id}, {"title", "Again"}, {"expectedTitle", nullptr}})["document"]["title"],
            "Again");
}

TEST(WorkspaceCommands, FavoriteToTheCurrentValueIsRefusedAndChangesNothing) {
  WorkspaceShell app;
  const json document = new_document(app);
  // A new document is not a favorite, so setting false changes nothing and is refused instead of
  // being stored as an empty change.
  const json refused =
      app.error("set_document_favorite", {{"documentId", document["id"]}, {"favorite", false}});
  EXPECT_EQ(refused["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.ok("get_document", {{"documentId", document["id"]}})["revision"], document["revision"]);
}

// Inputs past their bounds answer what they are, with nothing stored: a title
// of more than 1,000 characters (create, rename, import), a NUL in a title, a
// search query of more than 512 bytes.
TEST(WorkspaceCommands, OversizedTitlesAndQueriesAreRefusedAsSuch) {
  WorkspaceShell app;
  const json document = new_document(app);
  const std::string id = document["id"];
  const std::string too_long(100'000, 't');
  struct Case {
    std::string command;
    json arguments;
    std::string code;
    std::string message;
  };
  const std::string title_message = "文档标题过长，请缩短到 1000 个字符以内。";
  // Counted after the one document above was created and before the refused calls. The same count
  // afterwards shows that neither the refused create nor the refused import left a document.
  const std::size_t documents = app.ok("bootstrap_workspace", json::object())["documents"].size();
  // The title with a NUL is built with an explicit length of 3, because a string made from the
  // bare literal would end at the NUL and be just "a". The last query is 33 bytes, far below 512,
  // yet it is refused too: it holds 17 separate words, so the byte bound is not the only one.
  const std::vector<Case> cases{
      {"create_document", {{"title", too_long}}, "DOCUMENT_TITLE_TOO_LONG", title_message},
      {"rename_document",
       {{"documentId", id}, {"title", too_long}},
       "DOCUMENT_TITLE_TOO_LONG",
       title_message},
      {"import_markdown",
       {{"title", too_long}, {"markdown", "text"}},
       "DOCUMENT_TITLE_TOO_LONG",
       title_message},
      {"rename_document",
       {{"documentId", id}, {"title", std::string("a\0b", 3)}},
       "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
      {"search_workspace",
       {{"query", std::string(513, 'q')}},
       "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
      {"search_workspace",
       {{"query", std::string(900'000, 'q')}},
       "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
      {"search_workspace",
       {{"query", "a b c d e f g h i j k l m n o p q"}},
       "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
  };
  for (const Case& c : cases) {
    const json error = app.error(c.command, c.arguments);
    EXPECT_EQ(error["code"], c.code) << c.command;
    EXPECT_EQ(error["message"], c.message) << c.command;
    // These are refusals of the input and carry no diagnostic id, unlike the storage failures
    // tested further down.
    EXPECT_FALSE(error.contains("diagnosticId")) << c.command;
  }
  // This has to run before the rename at the bound below, which is accepted and really changes the
  // document.
  EXPECT_EQ(app.ok("get_document", {{"documentId", id}})["revision"], document["revision"]);
  EXPECT_EQ(app.ok("bootstrap_workspace", json::object())["documents"].size(), documents);
  // At the bounds they pass.
  EXPECT_TRUE(app.ok("rename_document", {{"documentId", id}, {"title", std::string(1000, 't')}}).is_object());
  // One byte less than the refused query of 513, so the two together fix the bound at 512.
  EXPECT_TRUE(app.ok("search_workspace", {{"query", std::string(512, 'q')}}).is_array());
}

TEST(WorkspaceCommands, CreateDocumentWithoutNotebookAbsentOrNullAndBlankTitles) {
  WorkspaceShell app;
  // A missing notebookId and a null one both mean no notebook, and the answer then leaves the key
  // out instead of giving null.
  for (const json& arguments : {json{{"title", "A"}}, json{{"title", "B"}, {"notebookId", nullptr}}}) {
    EXPECT_FALSE(app.ok("create_document", arguments).contains("notebookId")) << arguments;
  }
  EXPECT_EQ(app.error("create_document", {{"title", "   "}})["code"], "INVALID_CHANGE");
  // The notebook is created and then deleted so that its id once was real. Creating a document in
  // it is an invalid change, not NOT_FOUND.
  const json notebook = app.ok("create_notebook", {{"name", "Trip"}});
  (void)app.ok("delete_notebook", {{"notebookId", notebook["id"]}});
  EXPECT_EQ(app.error("create_document", {{"title", "C"}, {"notebookId", notebook["id"]}})["code"],
            "INVALID_CHANGE");
}

TEST(WorkspaceCommands, UndoAnswersANewChangeAndNeverUndoesTwice) {
  WorkspaceShell app;
  const json document = new_document(app);
  const json renamed = app.ok("rename_document", {{"documentId", document["id"]}, {"title", "Other"}});
  const json undone =
      app.ok("undo_change", {{"documentId", document["id"]}, {"changeId", renamed["changeId"]}});
  // An undo is recorded as a change with its own id, so the caller must not go on using the id of
  // the change it undid.
  EXPECT_NE(undone["changeId"], renamed["changeId"]);
  EXPECT_EQ(undone["document"]["title"], "Doc");
  const std::string again =
      app.error("undo_change", {{"documentId", document["id"]}, {"changeId", renamed["changeId"]}})["code"];
  // Either code is accepted, since what matters here is that one change can't be undone a second
  // time.
  EXPECT_TRUE(again == "NOT_LATEST_CHANGE" || again == "NOTHING_TO_UNDO") << again;
}

TEST(WorkspaceCommands, UndoWalksBackThroughTheStoresEarlierChangesOnlyNewestFirst) {
  WorkspaceShell app;
  const json document = new_document(app);
  const json id = document["id"];
  const json first = app.ok("rename_document", {{"documentId", id}, {"title", "One"}});
  const json second = app.ok("rename_document", {{"documentId", id}, {"title", "Two"}});
  // The titles run Doc, One, Two. While the second rename is the newest change, undoing the first
  // would skip over it, so it is refused.
  EXPECT_EQ(app.error("undo_change", {{"documentId", id}, {"changeId", first["changeId"]}})["code"],
            "NOT_LATEST_CHANGE");
  (void)app.ok("undo_change", {{"documentId", id}, {"changeId", second["changeId"]}});
  // Undoing the second rename made the first one the newest again. If the undo itself counted as
  // the newest change, this call would answer NOT_LATEST_CHANGE.
  const json undone = app.ok("undo_change", {{"documentId", id}, {"changeId", first["changeId"]}});
  EXPECT_EQ(undone["document"]["title"], "Doc");
  // Creating the document left no change of its own: nothing is left to undo.
  EXPECT_EQ(app.error("undo_change", {{"documentId", id}, {"changeId", first["changeId"]}})["code"],
            "NOTHING_TO_UNDO");
}

TEST(WorkspaceCommands, BatchesAreAllOrNothingAndKeepTheRequestOrder) {
  WorkspaceShell app;
  const std::string a = new_document(app, "A")["id"];
  const std::string b = new_document(app, "B")["id"];
  // The ids are sent as b, a although a was created first, so results in the order b, a follow the
  // request and not the age of the documents.
  const json deleted = app.ok("delete_documents", {{"documentIds", {b, a}}});
  ASSERT_EQ(deleted["results"].size(), 2u);
  EXPECT_EQ(deleted["results"][0]["document"]["id"], b);
  EXPECT_EQ(deleted["results"][1]["document"]["id"], a);
  EXPECT_NE(deleted["results"][0]["changeId"], deleted["results"][1]["changeId"]);
  EXPECT_FALSE(deleted["results"][0].contains("focusBlockId"));

  (void)app.ok("restore_documents", {{"documentIds", {a}}});
  // At this point a is active and b is still deleted. Status and revision of a are the reference
  // for the failing batch below.
  const json revision_before = app.ok("get_document", {{"documentId", a}})["revision"];
  // a alone could be archived, and it comes first in the list; b is what fails. With a still
  // active at its old revision, no part of the batch was kept.
  EXPECT_EQ(app.error("archive_documents", {{"documentIds", {a, b}}})["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.ok("get_document", {{"documentId", a}})["status"], "active");
  EXPECT_EQ(app.ok("get_document", {{"documentId", a}})["revision"], revision_before);
  // a is active, so one deletion of it would be valid. The repeated id is what gets the batch
  // refused.
  EXPECT_EQ(app.error("delete_documents", {{"documentIds", {a, a}}})["code"], "INVALID_CHANGE");
  (void)app.ok("archive_documents", {{"documentIds", {a}}});
  // The two start from different states, a archived and b deleted, and one restore batch brings
  // both back to active.
  const json restored = app.ok("restore_documents", {{"documentIds", {a, b}}});
  EXPECT_EQ(restored["results"][0]["document"]["status"], "active");
  EXPECT_EQ(restored["results"][1]["document"]["status"], "active");
}

TEST(WorkspaceCommands, NotebookCommandsAnswerTheirRecords) {
  WorkspaceShell app;
  const json notebook = app.ok("create_notebook", {{"name", " Trip "}});
  EXPECT_EQ(notebook["name"], "Trip");
  EXPECT_EQ(app.ok("rename_notebook", {{"notebookId", notebook["id"]}, {"name", "Travel"}})["name"],
            "Travel");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(new_document(app)["id"]);
  const json moved =
      app.ok("move_documents_to_notebook", {{"documentIds", ids}, {"notebookId", notebook["id"]}});
  EXPECT_EQ(moved["documents"].size(), 3u);
  const json deleted = app.ok("delete_notebook", {{"notebookId", notebook["id"]}});
  // The count covers the three documents moved in above, so the move has to come before the
  // deletion.
  EXPECT_EQ(deleted["affectedDocumentCount"], 3);
  EXPECT_EQ(app.error("delete_notebook", {{"notebookId", "nobody"}})["code"], "NOT_FOUND");
  // One id more than a thousand.
  std::vector<std::string> too_many(1001, "x");
  // Makes the ids distinct, x0 to x1000, because a batch with a repeated id can be refused with
  // the same code, which would hide the check on the size.
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] += std::to_string(i);
  EXPECT_EQ(app.error("move_documents_to_notebook", {{"documentIds", too_many}})["code"], "INVALID_CHANGE");
}

TEST(WorkspaceCommands, APoisonedStoreMutexAnswersLocalStateUnavailableWithANewDiagnosticEachTime) {
  testing::RecordingDiagnostics diagnostics;
  WorkspaceShell app;
  poison(app.state->repository());
  std::set<std::string> ids;
  for (const char* command :
       {"bootstrap_workspace", "create_document", "search_workspace", "get_document_share"}) {
    // One set of arguments serves all four commands, since keys a command doesn't use are ignored.
    // Leaving out one that is needed would end in an argument error before the body reaches the
    // poisoned mutex.
    const json error = app.error(command, {{"title", "T"}, {"query", "q"}, {"documentId", "d"}});
    EXPECT_EQ(error["code"], "LOCAL_STATE_UNAVAILABLE") << command;
    EXPECT_TRUE(std::string(error["message"]).starts_with("document repository is unavailable")) << error;
    // Collected in a set, so a repeated id would be dropped: four entries at the end mean that
    // each call got its own.
    ids.insert(error["diagnosticId"]);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST(WorkspaceCommands, ImportMarkdownMakesOneEmptyParagraphOfNothing) {
  WorkspaceShell app;
  const json document = app.ok("import_markdown", {{"title", "Empty"}, {"markdown", ""}});
  // A document made from empty text still has one block to edit, not an empty list.
  ASSERT_EQ(document["blocks"].size(), 1u);
  EXPECT_EQ(document["blocks"][0]["kind"], "paragraph");
  EXPECT_EQ(document["blocks"][0]["content"], "");
  // The Markdown is valid here, so the blank title is what gets refused.
  EXPECT_EQ(app.error("import_markdown", {{"title", " "}, {"markdown", "# x"}})["code"], "INVALID_CHANGE");
}

// The answer of an import is written block by block as the blocks are
// stored, never from a loaded document: it must still be exactly the
// document the store then reads back, over many write batches and every
// kind of block. A text the parser refuses anywhere, even after thousands of
// good blocks, answers MARKDOWN_IMPORT_FAILED and stores nothing.
TEST(WorkspaceCommands, AnImportAnswersExactlyTheDocumentItStored) {
  WorkspaceShell app;
  // One unit mixes the block kinds with the awkward spots: a paragraph over two lines, a nested
  // item, a table with an aligned column, and CR LF line ends after LF ones.
  const std::string unit =
      "# Heading *one*\n\nA paragraph with **strong** text and a [link](https://example.com)\nover two "
      "lines.\n\n"
      "- item\n  - nested item\n1. first\n- [x] done\n> quoted\n\n```js\nlet x = 1;\n```\n\n"
      "| a | b |\n|---|--:|\n| 1 | 2 |\n\n---\n\r\nCR LF paragraph\r\n\r\n";
  std::string markdown;
  // The check below asks for more than 1000 blocks, so a unit has to give at least nine: 120 times
  // 9 is 1080, while 120 times 8 is just 960. Shortening the unit may call for more repeats.
  for (int i = 0; i < 120; ++i) markdown += unit;
  const std::size_t documents_before = app.ok("bootstrap_workspace", json::object())["documents"].size();

  // Uses call instead of ok to keep the answer's raw text, which is compared further down.
  const platform::shell::IpcAnswer imported =
      app.call("import_markdown", json{{"title", " Long "}, {"markdown", markdown}}.dump());
  ASSERT_TRUE(imported.ok) << imported.json.substr(0, 400);
  const json document = json::parse(imported.json);
  EXPECT_EQ(document["title"], "Long");
  // Parsing the same text directly gives the expected number of blocks without relying on the
  // import or the store.
  const auto parsed = core::markdown::parse_markdown(markdown);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(document["blocks"].size(), parsed->size());
  EXPECT_GT(parsed->size(), 1000u);
  const platform::shell::IpcAnswer stored =
      app.call("get_document", json{{"documentId", document["id"]}}.dump());
  ASSERT_TRUE(stored.ok) << stored.json;
  // Comparing text and not parsed JSON is the stricter check: key order, number format and
  // left-out fields must agree between the answer written during the import and the one read back.
  EXPECT_EQ(imported.json, stored.json);

  // The bad byte stands behind all the good units, so the parser meets it late. The length 12
  // counts the NUL inside the literal, which would otherwise cut the string after "tail ".
  const json refused = app.error(
      "import_markdown", json{{"title", "Bad"}, {"markdown", markdown + std::string("tail \0 byte\n", 12)}});
  EXPECT_EQ(refused["code"], "MARKDOWN_IMPORT_FAILED");
  EXPECT_EQ(refused["message"], "Markdown 内容无法导入，请检查格式后重试");
  // Exactly one more than at the start: the good import counts, the refused one adds nothing.
  EXPECT_EQ(app.ok("bootstrap_workspace", json::object())["documents"].size(), documents_before + 1);
}

// A store failure of an import that a person can act on says what it is;
// every other one stays the general storage error. Each carries a diagnostic.
TEST(WorkspaceCommands, AnImportsStoreFailureSaysWhatHappened) {
  struct Case {
    int sqlite_code;
    std::string_view code;
  };
  const Case cases[] = {
      {13, "LOCAL_STORAGE_FULL"},        // SQLITE_FULL
      {5, "LOCAL_STORAGE_BUSY"},         // SQLITE_BUSY
      {7, "MARKDOWN_IMPORT_TOO_LARGE"},  // SQLITE_NOMEM
      {1, "LOCAL_STORAGE_ERROR"},        // SQLITE_ERROR
  };
  for (const Case& c : cases) {
    // The mapping is called directly with a made-up failure, so no full disk or locked file is
    // needed. The same number fills both code fields of the failure.
    const CommandError error = workspace_commands::import_storage_error(
        storage::StorageError::sqlite(storage::SqliteFailure{c.sqlite_code, c.sqlite_code, "failed"}));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_NE(error.message().find("诊断编号"), std::string::npos) << error.message();
    EXPECT_TRUE(error.diagnostic_id().has_value());
  }
}

// An import runs beside the dispatch thread: while it waits for the store
// (held here, as a long write would hold it), another command is answered;
// once the store is free the import finishes.
TEST(WorkspaceCommands, AnImportWaitingForTheStoreLeavesOtherCommandsAnswered) {
  using namespace std::chrono_literals;
  WorkspaceShell app;
  // Declared outside the inner scope because the import is started while the lock is held but
  // finishes after the lock is gone.
  std::future<platform::shell::IpcAnswer> imported;
  {
    // Released at the end of the inner scope, and the import can't finish before that. A command
    // that needs the store must not be waited for inside this scope, since the thread that would
    // wait is the one holding the lock.
    auto held = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
    ASSERT_TRUE(held.has_value());
    imported =
        app.shell().invoke("main", "import_markdown", R"({"title":"Notes","markdown":"# Notes\n\nText"})");
    // This command must not need the store mutex, or it would wait like the import and prove
    // nothing about the dispatch thread.
    auto other = app.shell().invoke("main", "performance_sampler_status", "{}");
    ASSERT_EQ(other.wait_for(::orvo::testing::scaled(60s)), std::future_status::ready);
    // Checked after the other command has answered, so the import was still waiting at that time
    // and the answer didn't just come after it.
    EXPECT_EQ(imported.wait_for(0s), std::future_status::timeout);
  }
  ASSERT_EQ(imported.wait_for(::orvo::testing::scaled(60s)), std::future_status::ready);
  const platform::shell::IpcAnswer answer = imported.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  const json document = json::parse(answer.json);
  EXPECT_EQ(document["title"], "Notes");
  // The heading and the paragraph "Text".
  EXPECT_EQ(document["blocks"].size(), 2u);
}

// While another process holds the store's write lock, a write of this
// process waits for it holding the store mutex, and a save sent meanwhile
// waits on the dispatch thread behind that write. The reads that show a
// document (the document, a search, its share state, its sources) answer all
// the same, while both writes still wait; once the lock is released both are
// stored.
TEST(WorkspaceCommands, ReadsAnswerWhileWritesWaitForAnotherProcesssWriteLock) {
  using namespace std::chrono_literals;
  WorkspaceShell app;
  const json document = app.ok("import_markdown", {{"title", "Held"}, {"markdown", "first words"}});
  const std::string id = document["id"];
  const json block = document["blocks"][0];

  // A second connection to the same file plays the other process, as SQLite's write lock works
  // between connections whether or not they share a process.
  storage::Database other =
      VALUE_OR_FAIL(storage::Database::open(app.database(), storage::OpenMode::ReadWrite));
  // An immediate transaction takes the write lock at once, without writing anything. It is kept in
  // an optional so that it can be destroyed before the test ends.
  std::optional<storage::Transaction> held = VALUE_OR_FAIL(other.begin_immediate());
  std::promise<void> inside;
  std::atomic<bool> renamed{false};
  // The thread refers to the promise and the flag, so both are declared before it. A jthread joins
  // when it goes out of scope, so an early return from a failed assert can't leave it running with
  // dangling references.
  std::jthread writer([&] {
    const auto result = workspace_commands::with_repository(
        *app.state, [&](storage::ProfileStore& store) -> CommandResult<bool> {
          // Signalled before the rename, because the rename blocks on the write lock. From here on
          // the store mutex is known to be held.
          inside.set_value();
          TRY(store.documents().rename_document(id, "Renamed"));
          return true;
        });
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // Set after the repository access has returned, so as long as it is false the rename is still
    // waiting.
    renamed = true;
  });
  // Without this wait the save could be sent first and reach the store ahead of the rename, and
  // the order the test is about would be left to chance.
  inside.get_future().wait();
  // Uses invoke, which hands back a future, because waiting for the answer here would block until
  // the lock is released further down in this same thread.
  std::future<platform::shell::IpcAnswer> saved =
      app.shell().invoke("main", "update_block",
                         json{{"documentId", id},
                              {"blockId", block["id"]},
                              {"content", "first words typed"},
                              {"expectedHash", block["contentHash"]}}
                             .dump());

  // Each entry is a JSON array of two, the command's name and its arguments, read as read[0] and
  // read[1] below.
  const json reads[] = {
      {"get_document", {{"documentId", id}}},
      {"search_workspace", {{"query", "words"}}},
      {"get_document_share", {{"documentId", id}}},
      {"list_document_source_files", {{"documentId", id}}},
  };
  for (const json& read : reads) {
    const std::string command = read[0];
    std::future<platform::shell::IpcAnswer> answer = app.shell().invoke("main", command, read[1].dump());
    ASSERT_EQ(answer.wait_for(::orvo::testing::scaled(20s)), std::future_status::ready) << command;
    const platform::shell::IpcAnswer got = answer.get();
    EXPECT_TRUE(got.ok) << command << ": " << got.json;
    // Checked after each answer: if either write were done by now, the read might have waited for
    // it, and its success would show nothing.
    EXPECT_FALSE(renamed.load()) << command << " waited for the write";
    EXPECT_EQ(saved.wait_for(0s), std::future_status::timeout) << command << " waited for the save";
    if (command == "get_document") {
      // Neither write is committed yet, so the read must show the content from before them.
      EXPECT_EQ(json::parse(got.json)["blocks"][0]["content"], "first words");
    }
  }

  // Ends the transaction and frees the write lock, which lets the waiting rename go on and the
  // save after it.
  ASSERT_OK(held->rollback());
  held.reset();
  // The join makes sure the rename is finished before its flag is checked.
  writer.join();
  EXPECT_TRUE(renamed.load());
  ASSERT_EQ(saved.wait_for(::orvo::testing::scaled(20s)), std::future_status::ready);
  const platform::shell::IpcAnswer save = saved.get();
  EXPECT_TRUE(save.ok) << save.json;
  const json stored = app.ok("get_document", {{"documentId", id}});
  // Both writes are kept. The rename goes in first, and the save's expected hash still matches,
  // because it belongs to the block and not to the title.
  EXPECT_EQ(stored["title"], "Renamed");
  EXPECT_EQ(stored["blocks"][0]["content"], "first words typed");
}

// Each command's body cap fits its largest legitimate body: a command that
// carries ids or a title refuses 2 MiB of numbers before decoding them, a
// batch of ids may be larger, and a block edit larger still.
TEST(WorkspaceCommands, BodyCapsFitWhatEachCommandCarries) {
  WorkspaceShell app;
  const std::string too_large = R"({"code":"IPC_BODY_TOO_LARGE","message":"请求内容超过本地上限。"})";
  // Pads a valid JSON body to the wanted size. The start is 29 bytes and each step adds 2, so for
  // an even size such as 2097152 the loop stops at 2097149, and the closing 3 bytes make it exact.
  // The last 1 is needed because the list would otherwise end in a comma.
  const auto numbers = [](std::size_t bytes) {
    std::string body = R"({"documentId":"d","padding":[)";
    while (body.size() + 4 < bytes) body += "1,";
    return body + "1]}";
  };
  struct Case {
    const char* command;
    std::size_t bytes;
    bool refused;
  };
  // The two sizes place the cap of archive_documents between 2 and 5 MiB, that of the
  // single-document commands at less than 2 MiB and that of update_block at 5 MiB or more.
  const Case cases[] = {
      {"get_document", 2 * 1024 * 1024, true},       {"rename_document", 2 * 1024 * 1024, true},
      {"archive_documents", 2 * 1024 * 1024, false}, {"archive_documents", 5 * 1024 * 1024, true},
      {"update_block", 5 * 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.bytes));
    const platform::shell::IpcAnswer answer = app.call(c.command, numbers(c.bytes));
    // Bodies within the cap fail as well, since they lack arguments such as documentIds or
    // blockId. What tells the cases apart is the text of the error, not the failure.
    EXPECT_FALSE(answer.ok);
    if (c.refused) {
      EXPECT_EQ(answer.json, too_large);
    } else {
      EXPECT_NE(answer.json, too_large);
    }
  }
}

TEST(WorkspaceCommands, GetDocumentShareIsNullForANeverSharedDocumentAndNotFoundForAMissingOne) {
  WorkspaceShell app;
  const json document = new_document(app);
  // Null is a successful answer, so a caller tells a document that was not shared from one that
  // doesn't exist by the error alone.
  EXPECT_TRUE(app.ok("get_document_share", {{"documentId", document["id"]}}).is_null());
  EXPECT_EQ(app.error("get_document_share", {{"documentId", "nobody"}})["code"], "NOT_FOUND");
}

}  // namespace
}  // namespace orvo::desktop
