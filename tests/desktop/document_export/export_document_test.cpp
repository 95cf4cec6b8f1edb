/*
 * Checks the export command from the request to the file on disk: the suggested name, the
 * extension, the temporary path, the questions put to the person and the guard that admits one
 * export at a time. The fixture opens a real application state in a temporary folder and answers
 * the dialogs from a script, so a test queues its answers before it calls run. A run that gets
 * that far sends its snapshot event and then opens the dialog. Refusals are told apart by error
 * code, and by what they left untouched: events, dialogs, files and the guard.
 */
#include "desktop/document_export/export_document.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/file_creation_mask.h"
#include "desktop/state/app_state.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_export {
namespace {

namespace fs = std::filesystem;

// The cases fix the order of the steps: outer white space is trimmed first, forbidden characters
// become underscores, then dots and underscores are stripped from the ends. "  a/b:c?  " turns
// into "a_b_c_" and then "a_b_c", while "_ x _" keeps its inner spaces because white space is not
// trimmed again. A name with nothing left gets the fallback title. The limit counts characters,
// not bytes: 100 of these take 300 bytes.
TEST(ExportDocument, SanitizedFileStems) {
  struct Case {
    std::string title;
    std::string stem;
  };
  std::string chinese_150;
  for (int i = 0; i < 150; ++i) chinese_150 += "文";
  std::string chinese_100;
  for (int i = 0; i < 100; ++i) chinese_100 += "文";
  const Case cases[] = {
      {"  a/b:c?  ", "a_b_c"},
      {"._._", "未命名文档"},
      {"", "未命名文档"},
      {"Plan\x01"
       "A",
       "Plan_A"},
      {"_ x _", " x "},
      {"a\u3000", "a"},
      {chinese_150, chinese_100},
      {"Report \"Q1\" <draft>|*", "Report _Q1_ _draft"},
  };
  for (const Case& item : cases) EXPECT_EQ(sanitize_file_stem(item.title), item.stem) << item.title;
}

TEST(ExportDocument, ChosenPathsGetTheFormatsExtension) {
  struct Case {
    std::string chosen;
    std::string_view extension;
    std::string path;
  };
  // Only the last extension is replaced, so "a.b.docx" stays whole, and the new one is written in
  // lower case. An extension that is not valid UTF-8 is replaced like any other.
  const Case cases[] = {
      {"/d/Report", "pdf", "/d/Report.pdf"},    {"/d/Report.DOCX", "docx", "/d/Report.docx"},
      {"/d/Plan.txt", "docx", "/d/Plan.docx"},  {"/d/Plan.PDF", "pdf", "/d/Plan.pdf"},
      {"/d/Plan.docx", "docx", "/d/Plan.docx"}, {"/d/a.b.docx", "docx", "/d/a.b.docx"},
      {"/d/Plan.\xFF", "docx", "/d/Plan.docx"},
  };
  for (const Case& item : cases)
    EXPECT_EQ(with_export_extension(item.chosen, item.extension).string(), item.path) << item.chosen;
}

TEST(ExportDocument, TheTemporaryFileIsAHiddenSiblingOfTheDestination) {
  auto temp = temp_path_for("/d/Plan.docx");
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(temp->parent_path(), fs::path("/d"));
  std::string name = temp->filename().string();
  EXPECT_TRUE(name.starts_with(".Plan.docx.orvo-export-")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // For Plan.docx this is 23 characters up to the marker's last hyphen, 36 for the part that
  // varies, and 4 for ".tmp", 63 in all.
  EXPECT_EQ(name.size(), std::string(".Plan.docx.orvo-export-").size() + 36 + 4);
  // A bare file name has no parent folder to put the sibling in, so it is refused.
  EXPECT_EQ(temp_path_for("Plan.docx").error().code(), "EXPORT_PATH_INVALID");
}

// Lists the temporary files still in the folder itself, found by the marker that temp_path_for
// puts into their names. Subfolders are not searched.
std::vector<fs::path> export_leftovers(const fs::path& directory) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().find(".orvo-export-") != std::string::npos)
      found.push_back(entry.path());
  return found;
}

// Holds what has to last across several calls of run in one test: the dialogs' script, the
// recorded events and the guard in `exports`. Each call builds a new environment around these same
// objects.
class ExportFlow : public ::testing::Test {
 protected:
  ExportFlow() : state(testing::open_test_state(m_directory.path())) {
    std::filesystem::create_directories(out());
    std::optional<storage::ProfileStore>& store = **state::lock(state->repository(), "document repository");
    // This copy is taken once. Its id and revision feed the requests, so a test gets a stale
    // request by adding 1 to the revision.
    document = *store->get_document(store->bootstrap_state().inbox_document_id);
  }

  CommandResult<ExportResult> run(ExportFormat format, std::int64_t revision,
                                  std::string_view window = "main") {
    ExportEnvironment environment{window,
                                  *state,
                                  exports,
                                  dialogs,
                                  [this](std::string_view event, std::string_view payload) {
                                    // The name and the payload are joined by one space, the form
                                    // the tests compare against.
                                    events.push_back(std::string(event) + " " + std::string(payload));
                                  },
                                  nullptr,
                                  {}};
    return export_document(environment, ExportRequest{document.id, revision, format, {}});
  }

  fs::path out() const { return m_directory.path() / "out"; }

  // Declared before the state because the state is opened inside this folder, and so also removed
  // after the state has been destroyed.
  orvo::testing::TempDirectory m_directory;
  std::shared_ptr<state::AppState> state;
  core::model::Document document;
  PdfExportState exports;
  platform::ScriptedDialogs dialogs;
  std::vector<std::string> events;
};

// The process keeps its own files private (mask 077), yet an export is made
// to be handed on: it takes the mode the person's starting mask gives.
TEST_F(ExportFlow, AnExportTakesThePersonsFileModeWhileTheProcessStaysPrivate) {
  // The mask belongs to the whole process, so the old one is kept to be put back. 022 plays the
  // part of the person's starting mask and must be set before the process makes itself private.
  const mode_t before = ::umask(022);
  platform::make_created_files_private();
  dialogs.push_answer((out() / "Shared").string());
  auto result = run(ExportFormat::Docx, document.revision);
  // One call both reads the mask in force after the export and restores the first one. It stands
  // before the assertions so that a failing one cannot leave the mask changed for later tests.
  const mode_t during = ::umask(before);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(during, 077u);
  struct stat info {};
  ASSERT_EQ(::stat((out() / "Shared.docx").c_str(), &info), 0);
  // New files ask for 0666; less 022 that is 0644, while the private mask 077 would have given
  // 0600. The 0777 removes the file type bits from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_TRUE(export_leftovers(out()).empty());
}

TEST_F(ExportFlow, ADocxIsWrittenUnderTheChosenNameAfterTheSnapshotEvent) {
  dialogs.push_answer((out() / "Notes").string());
  auto result = run(ExportFormat::Docx, document.revision);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->saved);
  // The answer had no extension, so the reported name shows the one that was added.
  EXPECT_EQ(result->file_name, "Notes.docx");
  EXPECT_EQ(export_result_json(*result), R"({"status":"saved","fileName":"Notes.docx"})");
  EXPECT_TRUE(fs::is_regular_file(out() / "Notes.docx"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "document-export-snapshot-ready {\"documentId\":\"" + document.id +
                           "\",\"revision\":" + std::to_string(document.revision) + "}");
  ASSERT_EQ(dialogs.requests().size(), 1u);
  EXPECT_EQ(dialogs.requests()[0].filters[0].name, "Word 文档");
  EXPECT_TRUE(export_leftovers(out()).empty());
  EXPECT_FALSE(exports.export_in_progress.load());
}

TEST_F(ExportFlow, AStaleRevisionSendsNoEventAndOpensNoDialog) {
  // Revision plus 1 is one the store does not have. The check comes before the event and the
  // dialog, and the guard is free again after the refusal.
  auto result = run(ExportFormat::Docx, document.revision + 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "REVISION_CONFLICT");
  EXPECT_EQ(result.error().message(), "文档已发生变化，请重试导出。");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(dialogs.requests().empty());
  EXPECT_FALSE(exports.export_in_progress.load());
}

TEST_F(ExportFlow, ASecondExportDuringTheDialogIsRefusedAndAdmittedAfterTheCancel) {
  std::optional<CommandResult<ExportResult>> nested;
  // The hook runs while the first export waits in its dialog, which is when the guard is held. The
  // nested export is refused before it reaches a dialog of its own, so it does not enter this hook
  // again.
  dialogs.set_before_answer([&] {
    if (!nested) nested = run(ExportFormat::Pdf, document.revision);
  });
  dialogs.push_answer("");  // cancel
  auto first = run(ExportFormat::Docx, document.revision);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->saved);
  EXPECT_EQ(export_result_json(*first), R"({"status":"cancelled"})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->error().code(), "EXPORT_ALREADY_RUNNING");
  EXPECT_EQ(events.size(), 1u);  // sent before the dialog, also when it is cancelled
  // The hook refers to a local variable of this test, whereas the dialogs belong to the fixture
  // and outlive it, so it is removed once it has served.
  dialogs.set_before_answer(nullptr);
  dialogs.push_answer((out() / "Again.docx").string());
  EXPECT_TRUE(run(ExportFormat::Docx, document.revision).has_value());
}

TEST_F(ExportFlow, OtherWindowsAreRefusedWithoutTouchingTheGuard) {
  // The guard is set by hand as if another export were running. The window error, not the one for
  // a running export, shows that the window is checked first, and a refused call must not clear a
  // guard it never took.
  exports.export_in_progress = true;
  EXPECT_EQ(run(ExportFormat::Docx, document.revision, "quick-capture").error().code(),
            "EXPORT_WINDOW_FORBIDDEN");
  EXPECT_TRUE(exports.export_in_progress.load());
}

TEST_F(ExportFlow, APdfWithoutAnExportWindowFailsAndFreesTheGuard) {
  dialogs.push_answer((out() / "Plan.PDF").string());
  // The dialog is answered and the failure comes later, when the PDF view is needed. The empty
  // folder shows that neither a destination nor a temporary file is left behind.
  auto result = run(ExportFormat::Pdf, document.revision);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PDF_EXPORT_WINDOW_FAILED");
  EXPECT_FALSE(exports.export_in_progress.load());
  EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(ExportFlow, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path destination = out() / "Plan.docx";
  const std::string old_bytes = "the old file";
  { std::ofstream(destination, std::ios::binary) << old_bytes; }
  dialogs.push_answer(destination.string());
  // The destination exists, so without this yes the export would end at the question and never
  // reach the write.
  dialogs.push_replace_answer(true);
  // Files of this process may not grow past a few bytes: the package write fails.
  std::signal(SIGXFSZ, SIG_IGN);
  // Going past the limit normally ends the process by SIGXFSZ; with the signal ignored, the write
  // returns an error instead.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = run(ExportFormat::Docx, document.revision);
  // Restored before the result is looked at, because the limit applies to all files of the process
  // and a failed assertion would leave the test early.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "EXPORT_WRITE_FAILED");
  std::ifstream in(destination, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), old_bytes);
  EXPECT_TRUE(export_leftovers(out()).empty());
  EXPECT_FALSE(exports.export_in_progress.load());
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The name asked about is the one written, after its extension: the save
// dialog checked only the name as typed. A no replaces nothing and shows the
// dialog again in that folder under that name; a yes replaces that file only.
TEST_F(ExportFlow, AnExistingFileUnderTheFinalNameIsReplacedOnlyAfterAYes) {
  struct Case {
    std::string typed;
    std::vector<std::string> existing;
    bool replace;
    std::string asked;  // empty: no question
    bool saved;
  };
  // The question concerns the final name. "Notes.txt" with both files present asks about
  // Notes.docx alone, and with just Notes.txt present there is nothing to replace, so no question
  // is asked. "Report.DOCX" is brought to lower case first and then meets Report.docx.
  const Case cases[] = {
      {"Plan", {"Plan.docx"}, false, "Plan.docx", false},
      {"Plan", {"Plan.docx"}, true, "Plan.docx", true},
      {"Notes.txt", {"Notes.txt", "Notes.docx"}, true, "Notes.docx", true},
      {"Notes.txt", {"Notes.txt"}, false, "", true},
      {"Report.DOCX", {"Report.docx"}, false, "Report.docx", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.typed + (item.replace ? " yes" : " no"));
    // The folder is emptied for each case, since a file left by the case before could cause a
    // question that is not expected.
    fs::remove_all(out());
    fs::create_directories(out());
    for (const std::string& name : item.existing)
      std::ofstream(out() / name, std::ios::binary) << "old " << name;
    // A fresh script for each case keeps the counts of questions and requests from adding up and
    // drops answers that were not used.
    platform::ScriptedDialogs asked;
    asked.push_answer((out() / item.typed).string());
    asked.push_answer("");  // the dialog shown again after a no is cancelled
    asked.push_replace_answer(item.replace);
    auto result = export_destination(asked, document.title, ExportFormat::Docx);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The call succeeds in both outcomes; an empty inner value means that the person cancelled.
    EXPECT_EQ(result->has_value(), item.saved);
    if (item.asked.empty()) {
      EXPECT_TRUE(asked.replace_questions().empty());
    } else {
      ASSERT_EQ(asked.replace_questions().size(), 1u);
      EXPECT_EQ(asked.replace_questions()[0], out() / item.asked);
    }
    if (!item.saved) {
      ASSERT_EQ(asked.requests().size(), 2u);
      // The second dialog opens with the final name, extension included, and not with the name as
      // it was typed.
      EXPECT_EQ(asked.requests()[1].folder, out());
      EXPECT_EQ(asked.requests()[1].default_name, item.asked);
    }
  }
  // Through the whole export: after a no nothing is written and the old file stays.
  fs::remove_all(out());
  fs::create_directories(out());
  { std::ofstream(out() / "Plan.docx", std::ios::binary) << "the old plan"; }
  dialogs.push_answer((out() / "Plan").string());
  // One path is queued, so the dialog shown again after this no has no further answer and the
  // export ends unsaved.
  dialogs.push_replace_answer(false);
  auto kept = run(ExportFormat::Docx, document.revision);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->saved);
  EXPECT_EQ(file_text(out() / "Plan.docx"), "the old plan");
  EXPECT_TRUE(export_leftovers(out()).empty());
  dialogs.push_answer((out() / "Plan").string());
  dialogs.push_replace_answer(true);
  auto replaced = run(ExportFormat::Docx, document.revision);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->saved);
  EXPECT_NE(file_text(out() / "Plan.docx"), "the old plan");
}

TEST(ExportDialogs, FileUrlsConvertToLocalPaths) {
  // Percent escapes are decoded, and an empty host or localhost means this machine. Another host
  // or scheme gives no path, and neither does an escaped zero byte, which would end the path early
  // in system calls that take C strings.
  EXPECT_EQ(platform::local_path_of_url("file:///tmp/a%20b.docx"), fs::path("/tmp/a b.docx"));
  EXPECT_EQ(platform::local_path_of_url("file://localhost/tmp/x"), fs::path("/tmp/x"));
  EXPECT_FALSE(platform::local_path_of_url("file://host/tmp/x").has_value());
  EXPECT_FALSE(platform::local_path_of_url("https://example.com/x").has_value());
  EXPECT_FALSE(platform::local_path_of_url("file:///tmp/%00x").has_value());
}

}  // namespace
}  // namespace orvo::desktop::document_export
