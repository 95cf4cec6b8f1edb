// Reading what other applications hand the main window: the files a drag
// offered (only those URIs, only local absolute file: URIs, read as picked
// pictures or as Markdown opened from the system are) and the clipboard's
// picture; and the commands that answer them to the page.

#include "desktop/commands/document_export/external_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text/base64.h"
#include "desktop/platform/transfer/clipboard_image.h"
#include "desktop/platform/transfer/offered_files.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::commands::document_export {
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

struct DroppedCase {
  const char* name;
  const char* file;            // created in the test's folder (see the set-up below)
  bool offer = true;           // offered to "main"
  const char* uri = nullptr;   // instead of the file's own URI
  const char* code = nullptr;  // the refusal; none: read
};

class ReadDroppedFile : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(ReadDroppedFile, ReadsOnlyOfferedLocalPicturesAndMarkdown) {
  const DroppedCase& c = GetParam();
  orvo::testing::TempDirectory dir;
  write(dir / "蓝色.png", "\x89PNG bytes");
  write(dir / "notes.md", "\xEF\xBB\xBF# 标题\n");
  write(dir / "latin1.md", "caf\xE9");
  write(dir / "empty.png", "");
  write(dir / "report.pdf", "%PDF");
  fs::create_directory(dir / "folder.png");
  ASSERT_EQ(::symlink((dir / "蓝色.png").c_str(), (dir / "link.png").c_str()), 0);
  write(dir / "large.jpg", std::string(20'971'521, 'x'));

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
  auto bytes = core::base64_decode_canonical(result->data_base64);
  ASSERT_TRUE(bytes);
  if (std::string_view(c.file).ends_with(".md")) {
    EXPECT_EQ(result->media_type, "text/markdown");
    EXPECT_EQ(*bytes, "# 标题\n");  // without its byte order mark
  } else {
    EXPECT_EQ(result->media_type, "image/png");
    EXPECT_EQ(*bytes, "\x89PNG bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadDroppedFile,
    ::testing::Values(DroppedCase{"picture", "蓝色.png"}, DroppedCase{"markdown", "notes.md"},
                      DroppedCase{"not_offered", "蓝色.png", false, nullptr, "DROPPED_FILE_NOT_OFFERED"},
                      DroppedCase{"other_host", "", true, "file://server/share/x.png",
                                  "DROPPED_FILE_INVALID"},
                      DroppedCase{"no_slashes", "", true, "file:x.png", "DROPPED_FILE_INVALID"},
                      DroppedCase{"relative_path", "", true, "file://localhost", "DROPPED_FILE_INVALID"},
                      DroppedCase{"symbolic_link", "link.png", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"directory", "folder.png", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"empty_picture", "empty.png", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"picture_over_20_mib", "large.jpg", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"missing", "gone.png", true, nullptr, "IMAGE_READ_FAILED"},
                      DroppedCase{"markdown_not_utf8", "latin1.md", true, nullptr, "MARKDOWN_READ_FAILED"},
                      DroppedCase{"other_format", "report.pdf", true, nullptr, "DROPPED_FILE_UNSUPPORTED"}),
    [](const ::testing::TestParamInfo<DroppedCase>& param) { return std::string(param.param.name); });

class ScriptedClipboard final : public platform::transfer::ClipboardImages {
 public:
  explicit ScriptedClipboard(platform::transfer::ClipboardImageRead read) : m_read(std::move(read)) {}
  platform::transfer::ClipboardImageRead read(std::size_t max_bytes) override {
    asked_limit = max_bytes;
    return m_read;
  }
  std::size_t asked_limit = 0;

 private:
  platform::transfer::ClipboardImageRead m_read;
};

TEST(ClipboardImageCommand, AnswersThePictureAsAFileNullWithoutOneAndRefusesOneTooLarge) {
  struct Case {
    platform::transfer::ClipboardImageRead read;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {{platform::transfer::ClipboardImage{"image/png", "PNG"}, false},
       true,
       R"({"fileName":"图片.png","mediaType":"image/png","dataBase64":"UE5H"})"},
      {{platform::transfer::ClipboardImage{"image/jpeg", "JPG"}, false},
       true,
       R"({"fileName":"图片.jpg","mediaType":"image/jpeg","dataBase64":"SlBH"})"},
      {{std::nullopt, false}, true, "null"},
      {{std::nullopt, true}, false, "IMAGE_FILE_INVALID"},
  };
  for (const Case& c : cases) {
    auto clipboard = std::make_shared<ScriptedClipboard>(c.read);
    testing::CommandShell app({}, [&](platform::shell::Shell& shell) {
      shell.manage<platform::transfer::ClipboardImages>(clipboard);
    });
    auto answer = app.call("read_clipboard_image", "{}", "main");
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    if (c.ok) {
      EXPECT_EQ(answer.json, c.json);
    } else {
      EXPECT_NE(answer.json.find(c.json), std::string::npos) << answer.json;
    }
    EXPECT_EQ(clipboard->asked_limit, 20'971'520u);
  }
}

TEST(DroppedFileCommand, ListsAndReadsWhatTheWindowsDragOfferedAndNothingElse) {
  orvo::testing::TempDirectory dir;
  write(dir / "a.png", "PNG");
  write(dir / "secret.md", "secret");
  auto offered = std::make_shared<OfferedFiles>();
  offered->offer("main", {uri_of(dir / "a.png")});
  testing::CommandShell app({}, [&](platform::shell::Shell& shell) { shell.manage(offered); });
  auto call = [&](const fs::path& path) {
    return app.call("read_dropped_file", nlohmann::json{{"uri", uri_of(path)}}.dump(), "main");
  };
  offered->offer("main", {uri_of(dir / "a.png"), "file://server/b.png", "file:relative.md"});
  auto listed = app.call("list_dropped_files", "{}", "main");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(nlohmann::json::parse(listed.json),
            nlohmann::json::parse(R"([{"uri":")" + uri_of(dir / "a.png") + R"(","fileName":"a.png"}])"));
  EXPECT_EQ(app.call("list_dropped_files", "{}", "main").json, listed.json);
  auto read = call(dir / "a.png");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(read.json, R"({"fileName":"a.png","mediaType":"image/png","dataBase64":"UE5H"})");
  auto refused = call(dir / "secret.md");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("DROPPED_FILE_NOT_OFFERED"), std::string::npos) << refused.json;
  EXPECT_FALSE(
      app.call("read_dropped_file", nlohmann::json{{"uri", uri_of(dir / "a.png")}}.dump(), "quick-capture")
          .ok);
}

}  // namespace
}  // namespace orvo::desktop::commands::document_export
