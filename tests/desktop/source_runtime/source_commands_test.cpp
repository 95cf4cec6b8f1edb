// "create_source_file" and "parse_source_file" through the real invoke path
// on a real store file: the envelope's checks in order with their exact
// texts and nothing left behind, the stored file (name, mode, bytes), the
// parse outcomes recorded on the source, and a profile switch while a PDF
// worker is held.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/source/source_hash.h"
#include "desktop/source_runtime/parse_source.h"
#include "desktop/source_runtime/source_files.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "tests/desktop/support/workspace_shell.h"

namespace orvo::desktop {
namespace {

using nlohmann::json;
using testing::WorkspaceShell;

// Builds the binary body the import takes: a four-byte metadata length, the metadata, then the
// file bytes with no length of their own. `length` replaces the true size, so a case can declare
// more metadata than it sends.
std::string envelope_of(std::string_view metadata, std::string_view file,
                        std::optional<std::uint32_t> length = {}) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(metadata.size()));
  std::string out;
  // Most significant byte first: a length of 300 is 0x0000012C and goes out as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += metadata;
  out += file;
  return out;
}

// Leaves "modifiedAtMillis" out, so imports through this helper also show that the key is optional
// in the object form. dump() does the JSON escaping, which lets names with tabs or quotes pass
// through intact.
std::string metadata_of(std::string_view name, std::string_view media_type = "") {
  return json{{"fileName", name}, {"mediaType", media_type}}.dump();
}

// Counts directory entries of every kind, hidden ones included, so a leftover temporary file would
// show. A missing directory counts as zero, because a refused import need not have created it.
std::size_t files_in(const std::filesystem::path& directory) {
  if (!std::filesystem::exists(directory)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory), {}));
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. After a failed import
// the returned value is the error object, and the printed answer tells why.
json created(WorkspaceShell& app, std::string_view name, std::string_view bytes) {
  const auto answer = app.call_raw("create_source_file", envelope_of(metadata_of(name), bytes));
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

// Expects the command itself to succeed. A file that cannot be parsed still gives an ok answer,
// with the failure written in "parseStatus" and "parseError" of the returned source.
json parsed(WorkspaceShell& app, const json& source) {
  return app.ok("parse_source_file", {{"sourceFileId", source["id"]}});
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
// an unexpected special bit also fails a comparison with 0600.
int mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return static_cast<int>(info.st_mode & 07777);
}

TEST(CreateSourceFile, EnvelopeChecksInOrderWithTheirTextsAndNothingLeftBehind) {
  WorkspaceShell app;
  struct Case {
    const char* name;
    std::string body;
    const char* code;
    std::string message;
  };
  // 50 MiB is 50 * 1024 * 1024 = 52,428,800 bytes; this is one byte more.
  const std::string too_large(52'428'801, 'x');
  // Cases with two faults fix the order of the checks: the oversized file has an empty name but
  // reports its size, and notes.xyz has a media type of 256 bytes but reports its format. "three
  // bytes" passes an explicit count because a plain literal would end at its first NUL. "short
  // metadata" declares 10 bytes and carries 8. The 1025-byte name is 1021 letters plus the four of
  // ".txt".
  const Case cases[] = {
      {"three bytes", std::string("\0\0\0", 3), "INVALID_SOURCE_ENVELOPE",
       "资料 envelope 缺少 metadata 长度"},
      {"length zero", envelope_of("", ""), "INVALID_SOURCE_ENVELOPE",
       "资料 metadata 长度必须在 1 到 16384 字节之间"},
      {"length 16385", envelope_of(std::string(16'385, ' '), ""), "INVALID_SOURCE_ENVELOPE",
       "资料 metadata 长度必须在 1 到 16384 字节之间"},
      {"short metadata", envelope_of("12345678", "", 10), "INVALID_SOURCE_ENVELOPE",
       "资料 envelope 中的 metadata 不完整"},
      {"fourth key", envelope_of(R"({"fileName":"a.txt","mediaType":"","modifiedAtMillis":1,"x":1})", "a"),
       "INVALID_SOURCE_ENVELOPE",
       "资料 metadata JSON 无效：unknown field `x`, expected one of `fileName`, "
       "`mediaType`, `modifiedAtMillis`"},
      {"name missing", envelope_of(R"({"mediaType":""})", "a"), "INVALID_SOURCE_ENVELOPE",
       "资料 metadata JSON 无效：missing field `fileName`"},
      {"key twice", envelope_of(R"({"fileName":"a.txt","fileName":"b.txt","mediaType":""})", "a"),
       "INVALID_SOURCE_ENVELOPE", "资料 metadata JSON 无效：duplicate field `fileName`"},
      {"array of two", envelope_of(R"(["a.txt",""])", "a"), "INVALID_SOURCE_ENVELOPE",
       "资料 metadata JSON 无效：invalid length 2, expected struct CreateSourceMetadata with 3 elements"},
      {"file over 50 MiB with an empty name", envelope_of(metadata_of(""), too_large), "SOURCE_TOO_LARGE",
       "文件超过 50 MiB 限制"},
      {"blank name", envelope_of(metadata_of(" \t "), "a"), "INVALID_SOURCE_FILE",
       "资料文件名不能为空且不得超过 1024 字节"},
      {"name of 1025 bytes", envelope_of(metadata_of(std::string(1'021, 'n') + ".txt"), "a"),
       "INVALID_SOURCE_FILE", "资料文件名不能为空且不得超过 1024 字节"},
      {"unknown format with a long media type",
       envelope_of(metadata_of("notes.xyz", std::string(256, 'm')), "a"), "UNSUPPORTED_SOURCE_FORMAT",
       "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown"},
      {"media type of 256 bytes", envelope_of(metadata_of("a.txt", std::string(256, 'm')), "a"),
       "INVALID_SOURCE_FILE", "资料媒体类型不得超过 255 字节"},
      {"time out of range",
       envelope_of(R"({"fileName":"a.txt","mediaType":"","modifiedAtMillis":9223372036854775807})", "a"),
       "INVALID_SOURCE_FILE", "资料文件修改时间无效"},
  };
  // The cases share one shell, so a file left by one import would also make the later counts fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = app.call_raw("create_source_file", c.body);
    ASSERT_FALSE(answer.ok);
    const json error = json::parse(answer.json);
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"], c.message);
    // A refusal at any of these stages must leave neither a stored file nor a partial one.
    EXPECT_EQ(files_in(app.sources()), 0u);
  }
  // A JSON body is refused for its kind before its fields matter, with a text different from those
  // for a malformed envelope.
  const json refused = app.error("create_source_file", {{"fileName", "a.txt"}});
  EXPECT_EQ(refused,
            (json{{"code", "INVALID_SOURCE_ENVELOPE"}, {"message", "创建资料必须使用二进制 IPC payload"}}));
}

// Follows one import from envelope to disk: the record holds the cleaned-up name and derived type,
// while the file gets a random-looking name that does not reveal the record's id.
TEST(CreateSourceFile, StoresAPrivateWriteOnceFileNamedApartFromTheRecord) {
  WorkspaceShell app;
  std::filesystem::remove_all(app.sources());  // created by the import, privately
  const std::string bytes = "%PDF-1.4 pretend";
  // The name has spaces to trim, the media type is empty and has to come from the format, and the
  // time lies one millisecond before the epoch, which must give 1969-12-31T23:59:59.999Z rather
  // than an error.
  const auto answer = app.call_raw(
      "create_source_file",
      envelope_of(R"({"fileName":"  report.pdf  ","mediaType":"","modifiedAtMillis":-1})", bytes));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json source = json::parse(answer.json);
  EXPECT_EQ(source["fileName"], "report.pdf");
  EXPECT_EQ(source["mediaType"], "application/pdf");
  EXPECT_EQ(source["format"], "pdf");
  EXPECT_EQ(source["parseStatus"], "pending");
  EXPECT_EQ(source["lifecycle"], "temporary");
  EXPECT_EQ(source["byteSize"], bytes.size());
  EXPECT_EQ(source["modifiedAt"], "1969-12-31T23:59:59.999Z");
  const std::string name = source["localPath"];
  // A UUID of 36 characters plus the 7 of ".source" makes 43.
  EXPECT_EQ(name.size(), 43u);
  // The UUID in the file name is not the record's id, so code that needs the file has to go
  // through "localPath" and cannot build the name from the id.
  EXPECT_NE(name.substr(0, 36), source["id"].get<std::string>());
  EXPECT_EQ(source["contentHash"], core::source::canonical_source_file_hash(bytes));
  const auto path = app.sources() / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // Owner access alone, on the file and on the directory the import had to create again.
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(app.sources()), 0700);

  // The largest metadata, the array form and a null time; an empty file.
  std::string largest = R"({"fileName":"a.md","mediaType":"text/markdown","modifiedAtMillis":null})";
  // JSON allows white space after the value, so padding with spaces reaches 16,384 bytes, the
  // largest length accepted, without changing the content. One byte more is the "length 16385"
  // case above.
  largest.resize(16'384, ' ');
  const auto big = app.call_raw("create_source_file", envelope_of(largest, ""));
  ASSERT_TRUE(big.ok) << big.json;
  EXPECT_EQ(json::parse(big.json)["byteSize"], 0);
  // The metadata may also be an array in the order name, media type, time. It needs its three
  // elements even when the time is null; the two-element form is refused above.
  const auto array = app.call_raw("create_source_file", envelope_of(R"(["b.txt", "", null])", "b"));
  ASSERT_TRUE(array.ok) << array.json;
  EXPECT_EQ(json::parse(array.json)["mediaType"], "text/plain");
  // The PDF, the empty Markdown file and the text file: one stored file per import and nothing
  // besides.
  EXPECT_EQ(files_in(app.sources()), 3u);
}

TEST(CreateSourceFile, AFileWithoutATimeIsStampedByTheStoresClock) {
  WorkspaceShell app;
  const core::Timestamp fixed = core::Timestamp::from_unix_millis(1'946'000'000'250);
  {
    // The inner block releases the store mutex before the import, which needs the store itself and
    // would otherwise wait for this thread.
    auto guard = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
    ASSERT_TRUE(guard.has_value());
    (**guard)->set_clock([fixed] { return fixed; });
  }
  // A null time counts as no time, so the fixed clock fills it in, milliseconds included.
  const auto untimed = app.call_raw("create_source_file", envelope_of(R"(["a.txt", "", null])", "a"));
  ASSERT_TRUE(untimed.ok) << untimed.json;
  EXPECT_EQ(json::parse(untimed.json)["modifiedAt"], "2031-09-01T03:33:20.250Z");
  // A time the page sends is kept.
  const auto timed = app.call_raw("create_source_file", envelope_of(R"(["b.txt", "", 1000])", "b"));
  ASSERT_TRUE(timed.ok) << timed.json;
  // 1000 ms is exactly one second after the epoch, and a whole second is written without a
  // fraction.
  EXPECT_EQ(json::parse(timed.json)["modifiedAt"], "1970-01-01T00:00:01Z");
}

TEST(ParseSourceFile, OutcomesAreRecordedOnTheSource) {
  WorkspaceShell app;
  // 65,536 bytes whose text is one chunk; one byte more is "chunked-retrieval".
  const json direct = parsed(app, created(app, "a.txt", "x" + std::string(65'535, ' ')));
  EXPECT_EQ(direct["parseStatus"], "ready");
  EXPECT_EQ(direct["extractionStrategy"], "direct-context");
  EXPECT_EQ(direct["chunkCount"], 1);
  const json chunked = parsed(app, created(app, "b.txt", "x" + std::string(65'536, ' ')));
  EXPECT_EQ(chunked["extractionStrategy"], "chunked-retrieval");
  // A few bytes long, but two headings give two chunks. "direct-context" therefore needs a single
  // chunk as well as a size of at most 65,536 bytes.
  const json two = parsed(app, created(app, "c.md", "# A\none\n# B\ntwo\n"));
  EXPECT_EQ(two["extractionStrategy"], "chunked-retrieval");
  EXPECT_EQ(two["chunkCount"], 2);

  // An empty file can be imported; the lack of text is found by the parse and recorded there.
  const json empty = parsed(app, created(app, "d.txt", ""));
  EXPECT_EQ(empty["parseStatus"], "failed");
  EXPECT_EQ(empty["parseError"], "文件中没有可提取的文本");

  // A byte appended to the stored file: changed.
  const json appended = created(app, "e.txt", "text");
  // The stored file grows from 4 to 5 bytes behind the record's back, so it no longer agrees with
  // the size and hash taken at import.
  std::ofstream(app.sources() / appended["localPath"].get<std::string>(), std::ios::app) << "!";
  const json changed = parsed(app, appended);
  EXPECT_EQ(changed["parseStatus"], "failed");
  EXPECT_EQ(changed["parseError"], "资料原文件已变化，请移除后重新添加");
  // A failed parse must not leave a chunk set hash that would make the source look parsed.
  EXPECT_FALSE(changed.contains("chunkSetHash"));

  // Put back, the failed source parses again without its old error.
  std::filesystem::resize_file(app.sources() / appended["localPath"].get<std::string>(), 4);
  // Cutting the file to 4 bytes restores "text". The failed state is no dead end: a new parse may
  // begin from it, and success clears the error.
  const json again = parsed(app, appended);
  EXPECT_EQ(again["parseStatus"], "ready");
  EXPECT_FALSE(again.contains("parseError"));

  const json deleted = created(app, "f.txt", "text");
  std::filesystem::remove(app.sources() / deleted["localPath"].get<std::string>());
  // The operating system's own message is recorded on the source, and the command still answers
  // ok.
  EXPECT_EQ(parsed(app, deleted)["parseError"], "No such file or directory");

  // A ready source cannot begin again, and nothing changes.
  const json refused = app.error("parse_source_file", {{"sourceFileId", direct["id"]}});
  EXPECT_EQ(refused["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.error("parse_source_file", {{"sourceFileId", "missing"}})["code"], "NOT_FOUND");
}

// A pending source stored directly with the given path.
core::source::SourceFile stored_source(WorkspaceShell& app, std::string local_path, std::string_view bytes) {
  // Goes around the import command so that a test can choose the stored path. Size and hash are
  // computed from `bytes`, so a file with the same bytes passes the change check and the path
  // alone decides the outcome.
  core::source::SourceFile::Import import;
  // Held until the function returns. A caller must not already hold the store mutex and can run
  // commands again afterwards.
  auto guard = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
  storage::ProfileStore& store = **guard.value();
  import.workspace_id = store.bootstrap_state().workspace_id;
  import.file_name = "x.txt";
  import.media_type = "text/plain";
  import.byte_size = static_cast<std::int64_t>(bytes.size());
  import.content_hash = core::source::canonical_source_file_hash(bytes);
  import.local_path = std::move(local_path);
  auto source = core::source::SourceFile::new_pending(std::move(import));
  EXPECT_TRUE(source.has_value());
  auto stored = store.sources().create_source_file(*source);
  EXPECT_TRUE(stored.has_value());
  return *stored;
}

// The file inside and the file outside have the same name and bytes, so a difference in the
// outcome comes from the location.
TEST(ParseSourceFile, StoredPathsAreConfinedToTheSourceDirectory) {
  WorkspaceShell app;
  const std::string uuid_name = "01890a5d-ac96-774b-bcce-b302099a8057.source";
  std::ofstream(app.sources() / uuid_name) << "inside";
  std::ofstream(app.directory() / uuid_name) << "inside";
  struct Case {
    const char* name;
    std::string local_path;
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"an absolute path in the source directory", (app.sources() / uuid_name).string(), "ready", ""},
      {"a path outside", (app.directory() / uuid_name).string(), "failed",
       "资料文件路径不在本地资料目录中，或文件名不是应用生成的 UUID"},
      {"a name that is not ours", "notes.source", "failed",
       "资料文件路径不在本地资料目录中，或文件名不是应用生成的 UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = stored_source(app, c.local_path, "inside");
    // A refused path is a recorded parse failure, not a command error, so ok() fits the failing
    // cases too.
    const json answer = app.ok("parse_source_file", {{"sourceFileId", source.id}});
    EXPECT_EQ(answer["parseStatus"], c.status);
    // A ready source has no "parseError" key; the default turns that into the empty string of the
    // table.
    EXPECT_EQ(answer.value("parseError", ""), c.error);
  }
  // A link with a valid name is not a regular source file.
  const std::string link_name = "01890a5d-ac96-774b-bcce-b302099a8058.source";
  // The link points to a regular file in the same directory with matching bytes, so following it
  // would succeed. The refusal has to come from looking at the link itself.
  std::filesystem::create_symlink(app.sources() / uuid_name, app.sources() / link_name);
  // Stored as a bare name, yet the error shows the full path: relative stored paths are resolved
  // against the source directory.
  const auto linked = stored_source(app, link_name, "inside");
  EXPECT_EQ(app.ok("parse_source_file", {{"sourceFileId", linked.id}})["parseError"],
            (app.sources() / link_name).string() + " is not a regular source file");
}

// The test creates none of these paths, so the answers rest on spelling. A doubled slash and "."
// are tolerated, but ".." is refused even where it leads back to the directory, and a UUID must be
// lower case, with hyphens and without braces.
TEST(SourcePaths, OnlyUuidNamesDirectlyInTheSourceDirectory) {
  const std::filesystem::path directory = "/data/profile/sources";
  const std::string name = "01890a5d-ac96-774b-bcce-b302099a8057.source";
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"/data/profile/sources/" + name, true},
      {"/data/profile//sources/./" + name, true},
      {"/data/profile/sources/sub/" + name, false},
      {"/data/profile/sources/01890A5D-AC96-774B-BCCE-B302099A8057.source", false},
      {"/data/profile/sources/01890a5d-ac96-774b-bcce-b302099a8057.SOURCE", false},
      {"/data/profile/sources/{01890a5d-ac96-774b-bcce-b302099a8057}.source", false},
      {"/data/profile/sources/01890a5dac96774bbcceb302099a8057.source", false},
      {"/data/profile/sources/.deleting-" + name, false},
      {"/data/profile/other/../sources/" + name, false},
      {name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(source_runtime::is_application_source_path(directory, c.path), c.accepted);
  }
  // A trailing slash on the directory must not change the comparison.
  EXPECT_TRUE(
      source_runtime::is_application_source_path("/data/profile/sources/", "/data/profile/sources/" + name));
}

// A PDF worker that holds the parse until the test lets it answer.
TEST(ParseSourceFile, AProfileSwitchDuringAHeldExtractionWritesToNoStore) {
  WorkspaceShell app;
  const orvo::testing::TempDirectory other;
  // Two FIFOs order the test and the worker without sleeps, since opening one end blocks until the
  // other end is opened. `started` tells the test that the worker runs, and `go` lets the worker
  // finish.
  const auto started = app.directory() / "started";
  const auto go = app.directory() / "go";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The script reads its whole input first, so the parent can finish writing, then reports its
  // start, waits for `go` and prints a fixed answer.
  const auto worker = app.directory() / "worker";
  // The temporary stream is closed at the end of this statement. That matters because a file still
  // open for writing cannot be executed.
  std::ofstream(worker)
      << "#!/bin/sh\ncat >/dev/null\necho started > '" << started.string() << "'\nread x < '" << go.string()
      << "'\nprintf 'ORVPDF01\\000\\000\\000\\000\\001\\000\\000\\000\\001\\000\\000\\000\\002hi'\n";
  ::chmod(worker.c_str(), 0700);
  const json source = created(app, "paper.pdf", "%PDF-1.4");

  source_runtime::ParseOptions options;
  options.pdf.executable = worker;
  // launch::async forces a thread of its own. A deferred call would not start before get(), and
  // the open of `started` below would block for ever.
  auto parse = std::async(std::launch::async, [&] {
    return source_runtime::parse_source_file(*app.state, source["id"].get<std::string>(), options);
  });
  std::ifstream(started).ignore();  // the worker runs: the parse has begun
  // A second parse of the same source is refused while the first runs.
  const auto second = source_runtime::parse_source_file(*app.state, source["id"].get<std::string>(), options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "INVALID_CHANGE");
  auto replacement = storage::ProfileStore::open_durable(other.path() / "workspace.sqlite3",
                                                         storage::RecoverInterruptedWork::Yes);
  ASSERT_TRUE(replacement.has_value());
  // Keeps the old store alive outside the application, so its rows can be inspected after the
  // parse has ended.
  std::optional<storage::ProfileStore> first;
  {
    // The lock can be taken while the worker is held, because the parse does not keep the store
    // mutex during extraction. Without that, the test would stop here.
    auto guard = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
    // The old store has to be moved out before the assignment below overwrites its place.
    first = std::move(**guard.value());
    **guard.value() = *std::move(replacement);
  }
  // Opening the write end releases the worker's read; the worker then answers, and the parse goes
  // on to find a different store.
  std::ofstream(go) << "go\n";
  const auto result = parse.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PROFILE_CHANGED");
  EXPECT_EQ(result.error().message(), "解析期间工作区已切换，请在当前工作区重新添加资料");
  const auto left = first->sources().get_source_file(source["id"].get<std::string>());
  ASSERT_TRUE(left.has_value());
  // Neither chunks nor a failure reached the old store: the row still stands as the start of the
  // parse left it.
  EXPECT_EQ(left->parse_status, core::source::SourceParseStatus::Parsing);
  // Closes the old store before the same database file is opened again.
  first.reset();
  // Opening with recovery turns the row left in Parsing into a failure with a text that invites a
  // retry, so the source does not stay stuck.
  auto reopened = storage::ProfileStore::open_durable(app.database(), storage::RecoverInterruptedWork::Yes);
  ASSERT_TRUE(reopened.has_value());
  const auto recovered = reopened->sources().get_source_file(source["id"].get<std::string>());
  EXPECT_EQ(recovered->parse_error, "上次解析因应用退出而中断，请重试");

  // A failure to record for a workspace that is no longer the store's.
  const auto moved_on = source_runtime::mark_source_failed(*app.state, "another-workspace", "any", "text");
  ASSERT_FALSE(moved_on.has_value());
  EXPECT_EQ(moved_on.error().code(), "PROFILE_CHANGED");
  EXPECT_EQ(moved_on.error().message(), "解析期间工作区已切换，请返回原工作区后重试");
}

}  // namespace
}  // namespace orvo::desktop
