// Markdown files opened from the operating system, imported through the
// real commands on a real store: the queue limit and its summary entry, the
// batch kept until its acknowledgement, and each file's checks.

#include "desktop/system_file_open/markdown_import_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/app/run_events.h"
#include "storage/profile_store/profile_database.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/fault_vfs.h"

namespace orvo::desktop::system_file_open {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WorkspaceShell;

// Binary mode and an explicit length keep the bytes exactly as given, so byte order marks, invalid
// UTF-8 and NUL bytes reach the importer unchanged.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Hands the paths over through the application's own run event handler, made anew for each call
// and given only this one event.
void files_opened(WorkspaceShell& app, std::vector<fs::path> paths) {
  // Before the shell reports Ready the files are only queued.
  app::make_run_event_handler()(
      app.shell(), platform::shell::RunEvent{platform::shell::RunEventKind::FilesOpened, std::move(paths)});
}

// A null answer is still a successful call: it means that no batch was delivered, because nothing
// is queued, the workspace id does not match, or too many batches wait. A refused call fails the
// test inside ok().
json import_pending(WorkspaceShell& app, const std::string& workspace_id) {
  return app.ok("import_pending_markdown_files", {{"expectedWorkspaceId", workspace_id}});
}

// Tests compare this count with an earlier one, so they do not depend on what a new workspace
// already contains.
std::size_t document_count(WorkspaceShell& app) {
  return app.ok("bootstrap_workspace", json::object())["documents"].size();
}

TEST(MarkdownImportBatch, FortyFilesGiveThirtyTwoEntriesAndASummaryKeptUntilAcknowledged) {
  // Declared before the shell, so it is recording when the application starts and is removed only
  // after the shell has stopped.
  testing::RecordingDiagnostics diagnostics;
  WorkspaceShell app;
  const std::string workspace = app.workspace_id();
  const std::size_t before = document_count(app);
  std::vector<fs::path> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(app.directory() / ("note " + std::to_string(i) + ".md"));
    write_file(paths.back(), "# Note " + std::to_string(i) + "\n\ntext\n");
  }
  files_opened(app, paths);

  EXPECT_TRUE(import_pending(app, "another workspace").is_null());  // the queue is kept
  const json batch = import_pending(app, workspace);
  // 40 files opened with a limit of 32 give 32 entries of their own and one summary entry for the
  // other 8.
  ASSERT_EQ(batch["results"].size(), 33u);
  EXPECT_EQ(batch["workspaceId"], workspace);
  for (int i = 0; i < 32; ++i) {
    const json& entry = batch["results"][i];
    EXPECT_EQ(entry["fileName"], "note " + std::to_string(i) + ".md");
    // The title comes from the file name, not the heading: "note 0.md" holds "# Note 0" and
    // becomes "note 0".
    EXPECT_EQ(entry["document"]["title"], "note " + std::to_string(i));
    EXPECT_FALSE(entry.contains("error"));
  }
  EXPECT_EQ(batch["results"][32],
            (json{{"fileName", "其余 Markdown 文件"}, {"error", "一次最多打开 32 个文件，已跳过 8 个。"}}));
  EXPECT_EQ(document_count(app), before + 32);

  EXPECT_EQ(import_pending(app, workspace), batch);  // delivered again, nothing imported twice
  EXPECT_EQ(document_count(app), before + 32);
  const json acknowledge = {{"batchId", batch["batchId"]}, {"expectedWorkspaceId", workspace}};
  // An acknowledgement naming another workspace answers false and leaves the batch in place, which
  // is why the correct one after it still succeeds.
  EXPECT_EQ(app.ok("acknowledge_pending_markdown_files",
                   {{"batchId", batch["batchId"]}, {"expectedWorkspaceId", "x"}}),
            false);
  EXPECT_EQ(app.ok("acknowledge_pending_markdown_files", acknowledge), true);
  EXPECT_EQ(app.ok("acknowledge_pending_markdown_files", acknowledge), false);
  // Null here shows that the 8 skipped files were dropped for good and do not come back as a
  // second batch.
  EXPECT_TRUE(import_pending(app, workspace).is_null());
  const auto records = diagnostics.records();
  // One record covers the whole overflow, not one for each skipped file.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_code, "pending_queue_limit_reached");
}

TEST(MarkdownImportBatch, EachFileIsCheckedOnItsOwn) {
  WorkspaceShell app;
  const fs::path dir = app.directory();
  // UTF-16 as iconv (glibc) writes it: a byte order mark, then two bytes a character.
  write_file(dir / "utf8.txt", "# Title\n\nbody\n");
  const std::string iconv = "iconv -f UTF-8 -t UTF-16 '" + (dir / "utf8.txt").string() + "' > '" +
                            (dir / "utf16.md").string() + "'";
  ASSERT_EQ(std::system(iconv.c_str()), 0);
  write_file(dir / "bom.md", "\xEF\xBB\xBFHello");
  // Opening a FIFO for reading normally blocks until a writer appears, so an importer that opened
  // this one without care would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "p.md").c_str(), 0600), 0);
  write_file(dir / "  .md", "blank name");
  write_file(dir / "two words.md", "words");
  fs::create_directory(dir / "folder.md");
  write_file(dir / "gone.md", "soon gone");
  // link.md does not exist yet and gone.md still does. Both change after queueing, so their
  // results show that a path is examined at import and not when it is queued.
  files_opened(app, {dir / "utf16.md", dir / "bom.md", dir / "p.md", dir / "  .md", dir / "two words.md",
                     dir / "folder.md", dir / "gone.md", dir / "link.md"});
  fs::remove(dir / "gone.md");
  fs::create_symlink(dir / "two words.md", dir / "link.md");

  const json batch = import_pending(app, app.workspace_id());
  const json& results = batch["results"];
  ASSERT_EQ(results.size(), 8u);
  // A UTF-16 byte order mark contains the byte 0xFF, which can never occur in UTF-8.
  EXPECT_EQ(results[0]["error"], "Markdown 文件必须使用 UTF-8 编码。");
  EXPECT_EQ(results[1]["document"]["blocks"][0]["content"], "Hello");
  EXPECT_EQ(results[2]["error"], "只能打开普通 Markdown 文件。");
  EXPECT_EQ(results[3]["fileName"], "  .md");
  // The stem is two spaces, so trimming leaves nothing and the default title is used, while the
  // file name is shown untouched.
  EXPECT_EQ(results[3]["document"]["title"], "导入文档");
  EXPECT_EQ(results[4]["fileName"], "two words.md");
  EXPECT_EQ(results[4]["document"]["title"], "two words");
  EXPECT_EQ(results[5]["error"], "只能打开普通 Markdown 文件。");
  EXPECT_EQ(results[6]["error"], "文件已移动、删除或无法读取。");
  EXPECT_EQ(results[7]["document"]["title"], "link");  // a link to a regular file passes
}

TEST(MarkdownImportBatch, FileSizeLimitAndTheBudgetOfOneCall) {
  WorkspaceShell app;
  const fs::path dir = app.directory();
  const fs::path exact = dir / "exact.md";
  write_file(exact, "");
  // Growing the empty file fills it with zero bytes, which are valid UTF-8, so only the size can
  // decide the outcome. The budget passed below is the larger limit and does not interfere.
  fs::resize_file(exact, kMaxMarkdownFileBytes);
  const MarkdownRead read = read_markdown(exact, kMaxMarkdownImportBytes);
  ASSERT_TRUE(std::holds_alternative<std::string>(read.text_or_message));
  EXPECT_EQ(std::get<std::string>(read.text_or_message).size(), kMaxMarkdownFileBytes);
  EXPECT_EQ(read.bytes_read, kMaxMarkdownFileBytes);
  // One byte past the limit is refused, and zero bytes are reported as read.
  fs::resize_file(exact, kMaxMarkdownFileBytes + 1);
  const MarkdownRead over = read_markdown(exact, kMaxMarkdownImportBytes);
  EXPECT_EQ(std::get<std::string_view>(over.text_or_message), "Markdown 文件超过 50 MB，无法导入。");
  EXPECT_EQ(over.bytes_read, 0u);

  // 40 MiB that are read (and refused as not UTF-8), 40 MiB over the budget
  // left, and a small file still imported.
  const std::string forty_mib(40u * 1024 * 1024, '\xff');
  write_file(dir / "first.md", forty_mib);
  write_file(dir / "second.md", forty_mib);
  write_file(dir / "third.md", "small");
  files_opened(app, {dir / "first.md", dir / "second.md", dir / "third.md"});
  const json results = import_pending(app, app.workspace_id())["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["error"], "Markdown 文件必须使用 UTF-8 编码。");
  // The refused first file still used up its 40 MiB, leaving roughly 24 of the 64 MB, too little
  // for the second. Had it cost nothing, the second would have been read and refused for its
  // encoding instead. The third needs 5 bytes and fits.
  EXPECT_EQ(results[1]["error"], "本次打开的 Markdown 文件总计超过 64 MB，已跳过此文件。");
  EXPECT_EQ(results[2]["document"]["title"], "third");
}

TEST(MarkdownImportBatch, EightWaitingBatchesOfOtherPlacesBlockNewImports) {
  WorkspaceShell app;
  const std::string workspace = app.workspace_id();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    const std::string other = "workspace-" + std::to_string(i);
    ids.push_back("batch-" + std::to_string(i));
    // Each batch is stored under a profile and workspace other than the shell's own, so none of
    // them can be what import_pending delivers below.
    ASSERT_TRUE(app.pending->remember_completed({"profile", other}, {ids.back(), other, {}}).has_value());
  }
  write_file(app.directory() / "a.md", "a");
  files_opened(app, {app.directory() / "a.md"});
  EXPECT_TRUE(import_pending(app, workspace).is_null());
  // Acknowledging one of the eight frees a place. The file queued earlier was not lost while
  // blocked, so the next call imports it.
  ASSERT_EQ(app.pending->acknowledge_completed({"profile", "workspace-3"}, "batch-3"), true);
  EXPECT_EQ(import_pending(app, workspace)["results"].size(), 1u);
  // The key names workspace "w" but the batch names "other", and the batch is refused with an
  // error.
  auto refused = app.pending->remember_completed({"profile", "w"}, {"b", "other", {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "MARKDOWN_OPEN_STATE_CHANGED");
}

// A full disk is one cause with one answer: a file handed over by the
// system gets the message the same import from the window answers with its
// disk-full code.
TEST(MarkdownImportBatch, AFullDiskIsSaidAsTheWindowsImportSaysIt) {
  orvo::testing::FaultVfs vfs(/*make_default=*/true);  // before the store's folder opens its files
  WorkspaceShell app;
  // Fetched while there is still space, so that the bootstrap command does not have to run on a
  // full disk.
  const std::string workspace = app.workspace_id();
  write_file(app.directory() / "note.md", "# Note\n\ntext\n");
  files_opened(app, {app.directory() / "note.md"});
  {
    // The checkpoint moves the logged pages into the database and cuts the log to zero length, so
    // the next write must grow a file and meets the full disk. The block ends this extra
    // connection's life before the disk fills up.
    auto opened = storage::open_profile_database(app.database());
    ASSERT_TRUE(opened.has_value());
    // No room left in the write-ahead log either.
    ASSERT_TRUE(opened->database.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  }
  // Only the beginning is compared, since the text goes on with a diagnostic id that the test does
  // not predict.
  constexpr std::string_view kFull = "磁盘空间不足，Markdown 未能导入。请释放磁盘空间后重试。（诊断编号：";
  vfs.set_disk_full(true);
  const json window = app.error("import_markdown", {{"title", "Note"}, {"markdown", "# Note\n\ntext\n"}});
  // The failed write becomes an error in the file's own entry, while the batch call itself
  // succeeds; the window's import fails as a whole call.
  const json results = import_pending(app, workspace)["results"];
  // Space is given back before the checks, so neither a failed assertion nor the shell's shutdown
  // leaves the store on a full disk.
  vfs.set_disk_full(false);
  EXPECT_EQ(window["code"], "LOCAL_STORAGE_FULL");
  EXPECT_TRUE(window["message"].get<std::string>().starts_with(kFull)) << window;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["fileName"], "note.md");
  EXPECT_FALSE(results[0].contains("document"));
  EXPECT_TRUE(results[0]["error"].get<std::string>().starts_with(kFull)) << results;
}

TEST(MarkdownImportBatch, DisplayNamesAndTitles) {
  struct Case {
    fs::path path;
    std::string display;
    std::string title;
  };
  // Titles are trimmed but display names are not: " x .md" keeps its spaces and gives the title
  // "x". The invalid byte 0xFF becomes the replacement character U+FFFD in both. An empty or
  // entirely blank name falls back to fixed texts.
  const Case cases[] = {
      {"/a/Plan.md", "Plan.md", "Plan"},
      {"/a/ x .md", " x .md", "x"},
      {"/a/\xff.md", "\xEF\xBF\xBD.md", "\xEF\xBF\xBD"},
      {"/a/", "Markdown 文件", "导入文档"},
      {"/a/\xE3\x80\x80", "Markdown 文件", "导入文档"},  // an ideographic space only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_file_name(c.path), c.display) << c.path;
    EXPECT_EQ(import_title(c.path), c.title) << c.path;
  }
}

}  // namespace
}  // namespace orvo::desktop::system_file_open
