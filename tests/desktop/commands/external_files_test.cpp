// What other applications hand the main window: the files a drag offered
// (only those URIs, only local absolute file: URIs; a Markdown file read as
// one opened from the system is, a picture read as a picked one is and
// stored at once) and the clipboard's picture, stored without passing
// through the page; and the commands that answer them.

#include "desktop/commands/document_export/external_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text/base64.h"
#include "desktop/document_assets/image_codec.h"
#include "desktop/platform/transfer/clipboard_image.h"
#include "desktop/platform/transfer/offered_files.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::commands::document_export {
namespace {

namespace fs = std::filesystem;
using platform::transfer::OfferedFiles;

// Binary mode keeps the bytes exactly as given, which the byte order mark and the invalid UTF-8
// below depend on. The stream is a temporary, so the file is flushed and closed by the end of the
// statement and can be read by the next one.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string uri_of(const fs::path& path) { return "file://" + path.string(); }

TEST(UriList, KeepsEachUriOfItsLinesAndSkipsCommentsAndBlanks) {
  // Both CRLF and a bare LF end a line, and spaces around a URI are dropped. The %20 stays encoded
  // and the https link is kept, because parsing does not choose by scheme; that is left to
  // OfferedFiles.
  EXPECT_EQ(platform::transfer::parse_uri_list(
                "# comment\r\nfile:///a.png\r\n\r\n  file:///b%20c.md \r\nhttps://x/y\n"),
            (std::vector<std::string>{"file:///a.png", "file:///b%20c.md", "https://x/y"}));
  EXPECT_TRUE(platform::transfer::parse_uri_list("").empty());
}

// An offer belongs to one window and lasts until that window's next drag.
TEST(OfferedFiles, EachDragReplacesTheWindowsFileUrisOnly) {
  OfferedFiles offered;
  // The scheme is recognised in either letter case, while the https link is left out at this
  // point.
  offered.offer("main", {"file:///a.png", "https://example.com/b.png", "FILE:///c.md"});
  EXPECT_TRUE(offered.offered("main", "file:///a.png"));
  EXPECT_TRUE(offered.offered("main", "FILE:///c.md"));
  EXPECT_FALSE(offered.offered("main", "https://example.com/b.png"));
  EXPECT_FALSE(offered.offered("quick-capture", "file:///a.png"));
  // A second offer replaces the list instead of adding to it, so a.png can no longer be read after
  // this drag.
  offered.offer("main", {"file:///d.png"});
  EXPECT_FALSE(offered.offered("main", "file:///a.png"));
  EXPECT_TRUE(offered.offered("main", "file:///d.png"));
}

// A real 3 x 2 PNG.
std::string small_png() {
  // One byte for each of the 3 x 2 pixels makes the six bytes given. The result is dereferenced
  // directly, so the encoder has to succeed for these arguments.
  return *document_assets::encode_png(std::string("\x10\x20\x30\x40\x50\x60", 6), 3, 2, 1, 1 << 16);
}

// The files of the tables below, in a folder of the test's own.
void write_fixture(const fs::path& dir) {
  // The name without its extension later becomes the content of the inserted block.
  write(dir / "蓝色.png", small_png());
  // Starts with the three bytes of the UTF-8 byte order mark, which must be gone from what the
  // page receives.
  write(dir / "notes.md", "\xEF\xBB\xBF# 标题\n");
  // The last byte opens a multi-byte UTF-8 sequence that nothing completes, so the file is not
  // valid UTF-8 despite its extension.
  write(dir / "latin1.md", "caf\xE9");
  write(dir / "empty.png", "");
  write(dir / "report.pdf", "%PDF");
  write(dir / "words.png", "not a picture");
  // A directory with a picture's extension, so the name alone would let it through.
  fs::create_directory(dir / "folder.png");
  // An ASSERT leaves only this function, so on failure large.jpg is not written and the calling
  // test still goes on.
  ASSERT_EQ(::symlink((dir / "蓝色.png").c_str(), (dir / "link.png").c_str()), 0);
  // 20 x 1024 x 1024 is 20'971'520, so this is one byte over the limit.
  write(dir / "large.jpg", std::string(20'971'521, 'x'));
}

// Rows of both tables below. The defaults describe the plain case, a file offered to "main" under
// its own URI and accepted, so a row states only where it departs from that.
struct DroppedCase {
  const char* name;
  // Left empty in the rows that give `uri`, where it is not used.
  const char* file;            // created in the test's folder (write_fixture)
  bool offer = true;           // offered to "main"
  const char* uri = nullptr;   // instead of the file's own URI
  const char* code = nullptr;  // the refusal; none: read
};

class ReadDroppedFile : public ::testing::TestWithParam<DroppedCase> {};

// Calls the function directly with its own list of offers, without a shell, so the refusals are
// seen as error values and not as JSON.
TEST_P(ReadDroppedFile, ReadsOnlyOfferedLocalMarkdown) {
  const DroppedCase& c = GetParam();
  orvo::testing::TempDirectory dir;
  write_fixture(dir.path());
  std::string uri = c.uri != nullptr ? std::string(c.uri) : uri_of(dir / c.file);
  OfferedFiles offered;
  // The malformed URIs are offered as well, so their refusal is about their form and not about a
  // missing offer.
  if (c.offer) offered.offer("main", {uri});
  auto result = read_dropped_file(offered, "main", uri);
  if (c.code != nullptr) {
    // The error may be read only once the result is known to hold one.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    return;
  }
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->file_name, c.file);
  EXPECT_EQ(result->media_type, "text/markdown");
  // The page gets the text as base64, so it is decoded before comparing; a failed decode must stop
  // the test before the value is used.
  auto bytes = core::base64_decode_canonical(result->data_base64);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "# 标题\n");  // without its byte order mark
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadDroppedFile,
    ::testing::Values(DroppedCase{"markdown", "notes.md"},
                      // A picture is stored by the native side, never read for the page.
                      DroppedCase{"picture", "蓝色.png", true, nullptr, "DROPPED_FILE_UNSUPPORTED"},
                      DroppedCase{"not_offered", "notes.md", false, nullptr, "DROPPED_FILE_NOT_OFFERED"},
                      DroppedCase{"other_host", "", true, "file://server/share/x.md", "DROPPED_FILE_INVALID"},
                      DroppedCase{"no_slashes", "", true, "file:x.md", "DROPPED_FILE_INVALID"},
                      DroppedCase{"relative_path", "", true, "file://localhost", "DROPPED_FILE_INVALID"},
                      DroppedCase{"markdown_not_utf8", "latin1.md", true, nullptr, "MARKDOWN_READ_FAILED"},
                      DroppedCase{"other_format", "report.pdf", true, nullptr, "DROPPED_FILE_UNSUPPORTED"}),
    [](const ::testing::TestParamInfo<DroppedCase>& param) { return std::string(param.param.name); });

// The document a picture goes into, and where.
nlohmann::json insertion_target(desktop::testing::WorkspaceShell& app) {
  // Imports a document of one paragraph and takes its id, hash and revision from the answer, so
  // the insertion that follows names the version it expects to change. Another edit in between
  // would leave these values out of date.
  nlohmann::json document = app.ok("import_markdown", {{"title", "图"}, {"markdown", "第一段"}});
  const nlohmann::json& block = document["blocks"][0];
  return {{"documentId", document["id"]},
          {"afterBlockId", block["id"]},
          {"expectedAfterHash", block["contentHash"]},
          {"expectedRevision", document["revision"]}};
}

// Counts only the entries directly in the folder, which must exist because the iterator throws
// otherwise. Each comparison adds 0 or 1.
std::size_t stored_attachments(const fs::path& sources) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(sources))
    count += entry.path().extension() == ".attachment";
  return count;
}

class InsertDroppedImage : public ::testing::TestWithParam<DroppedCase> {};

// Goes through the whole command: the picture is dropped, stored, placed after the paragraph and
// read back by another command.
TEST_P(InsertDroppedImage, StoresOnlyAnOfferedLocalPictureReadAsAPickedOne) {
  const DroppedCase& c = GetParam();
  orvo::testing::TempDirectory dir;
  write_fixture(dir.path());
  // Shared with the shell, so an offer the test makes after the shell is built is seen by the
  // command.
  auto offered = std::make_shared<OfferedFiles>();
  desktop::testing::WorkspaceShell app([&](platform::shell::Shell& shell) { shell.manage(offered); });
  std::string uri = c.uri != nullptr ? std::string(c.uri) : uri_of(dir / c.file);
  if (c.offer) offered->offer("main", {uri});
  nlohmann::json arguments = insertion_target(app);
  arguments["uri"] = uri;
  if (c.code != nullptr) {
    EXPECT_EQ(app.error("insert_dropped_image", arguments)["code"], c.code);
    // A refusal must also leave no attachment behind, not merely answer with an error.
    EXPECT_EQ(stored_attachments(app.sources()), 0u);
    return;
  }
  nlohmann::json result = app.ok("insert_dropped_image", arguments);
  const nlohmann::json& blocks = result["document"]["blocks"];
  // The imported paragraph is block 0 and the picture follows it as block 1; without two blocks
  // the index below would be out of range.
  ASSERT_EQ(blocks.size(), 2u);
  const nlohmann::json& picture = blocks[1];
  EXPECT_EQ(result["focusBlockId"], picture["id"]);
  EXPECT_EQ(picture["kind"], "image");
  EXPECT_EQ(picture["content"], "蓝色");
  // The size of small_png, 3 wide and 2 high.
  EXPECT_EQ(picture["properties"]["intrinsicWidth"], 3);
  EXPECT_EQ(picture["properties"]["intrinsicHeight"], 2);
  nlohmann::json read = app.ok(
      "read_document_image",
      {{"documentId", arguments["documentId"]}, {"attachmentId", picture["properties"]["attachmentId"]}});
  // The stored bytes must be the file's own, not a re-encoded picture. A failed decode compares
  // unequal, so it needs no check of its own.
  EXPECT_EQ(core::base64_decode_canonical(read["dataBase64"].get<std::string>()), small_png());
}

// Each refusal isolates one reason. link.png points to the same picture the first row accepts, so
// it is the link that is refused. gone.png is the one name that write_fixture does not create, and
// it gets a read error instead of IMAGE_FILE_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Table, InsertDroppedImage,
    ::testing::Values(DroppedCase{"picture", "蓝色.png"},
                      DroppedCase{"not_offered", "蓝色.png", false, nullptr, "DROPPED_FILE_NOT_OFFERED"},
                      DroppedCase{"other_host", "", true, "file://server/share/x.png",
                                  "DROPPED_FILE_INVALID"},
                      DroppedCase{"symbolic_link", "link.png", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"directory", "folder.png", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"empty_picture", "empty.png", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"picture_over_20_mib", "large.jpg", true, nullptr, "IMAGE_FILE_INVALID"},
                      DroppedCase{"missing", "gone.png", true, nullptr, "IMAGE_READ_FAILED"},
                      DroppedCase{"not_a_picture", "words.png", true, nullptr, "IMAGE_FORMAT_UNSUPPORTED"},
                      DroppedCase{"markdown", "notes.md", true, nullptr, "IMAGE_FORMAT_UNSUPPORTED"}),
    [](const ::testing::TestParamInfo<DroppedCase>& param) { return std::string(param.param.name); });

// Stands in for the system clipboard: it returns one prepared answer however often it is read and
// remembers the limit it was given.
class ScriptedClipboard final : public platform::transfer::ClipboardImages {
 public:
  explicit ScriptedClipboard(platform::transfer::ClipboardImageRead read) : m_read(std::move(read)) {}
  platform::transfer::ClipboardImageRead read(std::size_t max_bytes) override {
    // The limit is recorded but not applied; the case of a picture that is too large is scripted
    // through the flag in the prepared answer.
    asked_limit = max_bytes;
    return m_read;
  }
  // Zero until the first read, so a command that did not ask the clipboard would fail the limit
  // check.
  std::size_t asked_limit = 0;

 private:
  platform::transfer::ClipboardImageRead m_read;
};

TEST(ClipboardImageCommand, StoresThePictureNullWithoutOneAndRefusesOneTooLargeOrBroken) {
  struct Case {
    platform::transfer::ClipboardImageRead read;
    const char* code;  // none: stored, or null without a picture
  };
  // An empty clipboard is no error and answers null, whereas no picture with the flag set is
  // refused. The last case has an image whose bytes are not a JPEG.
  const Case cases[] = {
      {{platform::transfer::ClipboardImage{"image/png", small_png()}, false}, nullptr},
      {{std::nullopt, false}, nullptr},
      {{std::nullopt, true}, "IMAGE_FILE_INVALID"},
      {{platform::transfer::ClipboardImage{"image/jpeg", "JPG"}, false}, "IMAGE_FORMAT_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    auto clipboard = std::make_shared<ScriptedClipboard>(c.read);
    // Registered under the interface's type, not the scripted class's, because a state is looked
    // up by the type it was managed as.
    desktop::testing::WorkspaceShell app(
        [&](platform::shell::Shell& shell) { shell.manage<platform::transfer::ClipboardImages>(clipboard); });
    nlohmann::json arguments = insertion_target(app);
    // The code is tested before the image, because the refused case with the flag set has no image
    // either and would otherwise be expected to answer null.
    if (c.code != nullptr) {
      EXPECT_EQ(app.error("insert_clipboard_image", arguments)["code"], c.code);
    } else if (!c.read.image) {
      EXPECT_TRUE(app.ok("insert_clipboard_image", arguments).is_null());
    } else {
      nlohmann::json result = app.ok("insert_clipboard_image", arguments);
      const nlohmann::json& picture = result["document"]["blocks"][1];
      // A clipboard picture has no file name to take a caption from, so a fixed text is used.
      EXPECT_EQ(picture["content"], "图片");
      EXPECT_EQ(picture["properties"]["mediaType"], "image/png");
    }
    // One attachment for the stored picture and none otherwise. The broken JPEG has an image but
    // also a code, so it counts as 0.
    EXPECT_EQ(stored_attachments(app.sources()), c.code == nullptr && c.read.image ? 1u : 0u);
    // Holds in every case, also without a picture: the command hands its limit of 20 MiB to the
    // clipboard instead of measuring afterwards.
    EXPECT_EQ(clipboard->asked_limit, 20'971'520u);
  }
}

TEST(DroppedFileCommand, ListsAndReadsWhatTheWindowsDragOfferedAndNothingElse) {
  orvo::testing::TempDirectory dir;
  write(dir / "a.md", "# A");
  write(dir / "secret.md", "secret");
  auto offered = std::make_shared<OfferedFiles>();
  testing::CommandShell app({}, [&](platform::shell::Shell& shell) { shell.manage(offered); });
  // Asks from "main", the window the offer is made to; the call from another window is written out
  // separately below.
  auto call = [&](const fs::path& path) {
    return app.call("read_dropped_file", nlohmann::json{{"uri", uri_of(path)}}.dump(), "main");
  };
  // Only the first of the three is listed: the second names another host and the third has no
  // absolute path.
  offered->offer("main", {uri_of(dir / "a.md"), "file://server/b.png", "file:relative.md"});
  auto listed = app.call("list_dropped_files", "{}", "main");
  ASSERT_TRUE(listed.ok) << listed.json;
  // Both sides are parsed before comparing, so key order and spacing do not matter here.
  EXPECT_EQ(nlohmann::json::parse(listed.json),
            nlohmann::json::parse(R"([{"uri":")" + uri_of(dir / "a.md") + R"(","fileName":"a.md"}])"));
  // Listing does not use up the offer; a second call gives the same text.
  EXPECT_EQ(app.call("list_dropped_files", "{}", "main").json, listed.json);
  auto read = call(dir / "a.md");
  ASSERT_TRUE(read.ok) << read.json;
  // IyBB is the base64 form of the three bytes "# A". The text is compared exactly, so the order
  // of the keys counts too.
  EXPECT_EQ(read.json, R"({"fileName":"a.md","mediaType":"text/markdown","dataBase64":"IyBB"})");
  // The file exists beside the offered one, so the refusal comes from the missing offer alone.
  auto refused = call(dir / "secret.md");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("DROPPED_FILE_NOT_OFFERED"), std::string::npos) << refused.json;
  // The same file that "main" could read is refused to another window.
  EXPECT_FALSE(
      app.call("read_dropped_file", nlohmann::json{{"uri", uri_of(dir / "a.md")}}.dump(), "quick-capture")
          .ok);
  // A web link's drag offers no file: the window shows no drop hint for it.
  offered->offer("main", {"https://example.com/page"});
  // The new drag also clears a.md from the earlier one, and the answer is an empty array, not
  // null.
  EXPECT_EQ(app.call("list_dropped_files", "{}", "main").json, "[]");
}

}  // namespace
}  // namespace orvo::desktop::commands::document_export
