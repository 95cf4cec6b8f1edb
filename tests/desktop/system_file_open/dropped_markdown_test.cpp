// The files another application's drag offered a window: only those URIs,
// only local absolute file: URIs, listed whatever their kind, and only a
// Markdown one read, as one opened from the system is; and the commands that
// answer them.

#include "desktop/system_file_open/dropped_markdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text/base64.h"
#include "desktop/platform/transfer/offered_files.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::system_file_open {
namespace {

namespace fs = std::filesystem;
using platform::transfer::OfferedFiles;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string uri_of(const fs::path& path) { return "file://" + path.string(); }

TEST(UriList, KeepsEachUriOfItsLinesAndSkipsCommentsAndBlanks) {
  EXPECT_EQ(platform::transfer::parse_uri_list(
                "# comment\r\nfile:///a.png\r\n\r\n  file:///b%20c.md \r\nhttps://x/y\n"),
            (std::vector<std::string>{"file:///a.png", "file:///b%20c.md", "https://x/y"}));
  EXPECT_TRUE(platform::transfer::parse_uri_list("").empty());
}

TEST(OfferedFiles, EachDragReplacesTheWindowsFileUrisOnly) {
  OfferedFiles offered;
  offered.offer("main", {"file:///a.png", "https://example.com/b.png", "FILE:///c.md"});
  EXPECT_TRUE(offered.offered("main", "file:///a.png"));
  EXPECT_TRUE(offered.offered("main", "FILE:///c.md"));
  EXPECT_FALSE(offered.offered("main", "https://example.com/b.png"));
  EXPECT_FALSE(offered.offered("quick-capture", "file:///a.png"));
  offered.offer("main", {"file:///d.png"});
  EXPECT_FALSE(offered.offered("main", "file:///a.png"));
  EXPECT_TRUE(offered.offered("main", "file:///d.png"));
}

// The files of the table below, in a folder of the test's own.
void write_fixture(const fs::path& dir) {
  write(dir / "蓝色.png", "\x89PNG\r\n\x1a\n");
  write(dir / "notes.md", "\xEF\xBB\xBF# 标题\n");
  write(dir / "latin1.md", "caf\xE9");
  write(dir / "report.pdf", "%PDF");
}

struct DroppedCase {
  const char* name;
  const char* file;            // created in the test's folder (write_fixture)
  bool offer = true;           // offered to "main"
  const char* uri = nullptr;   // instead of the file's own URI
  const char* code = nullptr;  // the refusal; none: read
};

class ReadDroppedFile : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(ReadDroppedFile, ReadsOnlyOfferedLocalMarkdown) {
  const DroppedCase& c = GetParam();
  orvo::testing::TempDirectory dir;
  write_fixture(dir.path());
  std::string uri = c.uri != nullptr ? std::string(c.uri) : uri_of(dir / c.file);
  OfferedFiles offered;
  if (c.offer) offered.offer("main", {uri});
  auto result = read_dropped_file(offered, "main", uri);
  if (c.code != nullptr) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    return;
  }
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->file_name, c.file);
  EXPECT_EQ(result->media_type, "text/markdown");
  auto bytes = core::base64_decode_canonical(result->data_base64);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "# 标题\n");  // without its byte order mark
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadDroppedFile,
    ::testing::Values(DroppedCase{"markdown", "notes.md"},
                      // A picture dropped with the Markdown is left where it is.
                      DroppedCase{"picture", "蓝色.png", true, nullptr, "DROPPED_FILE_UNSUPPORTED"},
                      DroppedCase{"not_offered", "notes.md", false, nullptr, "DROPPED_FILE_NOT_OFFERED"},
                      DroppedCase{"other_host", "", true, "file://server/share/x.md", "DROPPED_FILE_INVALID"},
                      DroppedCase{"no_slashes", "", true, "file:x.md", "DROPPED_FILE_INVALID"},
                      DroppedCase{"relative_path", "", true, "file://localhost", "DROPPED_FILE_INVALID"},
                      DroppedCase{"markdown_not_utf8", "latin1.md", true, nullptr, "MARKDOWN_READ_FAILED"},
                      DroppedCase{"other_format", "report.pdf", true, nullptr, "DROPPED_FILE_UNSUPPORTED"}),
    [](const ::testing::TestParamInfo<DroppedCase>& param) { return std::string(param.param.name); });

TEST(DroppedFileCommand, ListsAndReadsWhatTheWindowsDragOfferedAndNothingElse) {
  orvo::testing::TempDirectory dir;
  write(dir / "a.md", "# A");
  write(dir / "secret.md", "secret");
  auto offered = std::make_shared<OfferedFiles>();
  testing::CommandShell app({}, [&](platform::shell::Shell& shell) { shell.manage(offered); });
  auto call = [&](const fs::path& path) {
    return app.call("read_dropped_file", nlohmann::json{{"uri", uri_of(path)}}.dump(), "main");
  };
  write(dir / "图.png", "png");
  // Every local file is listed, a picture too: a drag of files without Markdown is refused by the page.
  offered->offer("main",
                 {uri_of(dir / "图.png"), uri_of(dir / "a.md"), "file://server/b.png", "file:relative.md"});
  auto listed = app.call("list_dropped_files", "{}", "main");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(
      nlohmann::json::parse(listed.json),
      nlohmann::json::parse(R"([{"uri":")" + uri_of(dir / "图.png") + R"(","fileName":"图.png"},{"uri":")" +
                            uri_of(dir / "a.md") + R"(","fileName":"a.md"}])"));
  EXPECT_EQ(app.call("list_dropped_files", "{}", "main").json, listed.json);
  auto read = call(dir / "a.md");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(read.json, R"({"fileName":"a.md","mediaType":"text/markdown","dataBase64":"IyBB"})");
  auto refused = call(dir / "secret.md");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("DROPPED_FILE_NOT_OFFERED"), std::string::npos) << refused.json;
  EXPECT_FALSE(
      app.call("read_dropped_file", nlohmann::json{{"uri", uri_of(dir / "a.md")}}.dump(), "quick-capture")
          .ok);
  // A web link's drag offers no file: the window shows no drop hint for it.
  offered->offer("main", {"https://example.com/page"});
  EXPECT_EQ(app.call("list_dropped_files", "{}", "main").json, "[]");
}

}  // namespace
}  // namespace orvo::desktop::system_file_open
