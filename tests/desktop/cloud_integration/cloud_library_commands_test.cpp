// The five cloud library commands through the application's command table on
// u1's real account store, the cloud library double answering over HTTPS:
// outbox batches, each failure's recorded state (rows read with the sqlite3
// shell, uploads checked with sha256sum), the guest profile's answers, the
// fence after an account switch and a cloud call that ends without a result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/cloud_integration/cloud_library_commands.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/cloud_integration/cloud_fixture.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/storage/sources/source_fixture.h"

namespace orvo::desktop::cloud_integration {
namespace {

using nlohmann::json;
using Knob = orvo::testing::CloudLibraryDouble::Knob;

// Builds the body of create_source_file: the metadata length as four bytes, highest first, then
// the JSON metadata, then the file bytes. For "g.md" the metadata has 47 bytes, so the body starts
// with 00 00 00 2F.
std::string cloud_envelope_of(std::string_view name, std::string_view file) {
  const std::string metadata = json{{"fileName", name}, {"mediaType", "text/markdown"}}.dump();
  std::string out;
  const auto n = static_cast<std::uint32_t>(metadata.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + metadata + std::string(file);
}

// Clears the test hook when a test ends, whatever happened.
struct FaultReset {
  // The hook is set through a free function and outlives the fixture unless it is cleared. It may
  // hold references to a test's locals or to the fixture, so it must not be left for the next
  // test.
  ~FaultReset() { set_cloud_call_fault_for_test(nullptr); }
};

class CloudCommands : public ::testing::Test, public CloudFixture {
 protected:
  // The commands work on the fixture's own `state`, so a test can lock or inspect the same objects
  // that the commands use. The CloudFixture base is built before this member, so `state` exists by
  // then.
  CloudCommands() : shell({}, [this](platform::shell::Shell& s) { s.manage(state); }) {}

  // Parsing runs without exceptions: an answer that is not JSON becomes a discarded value. The
  // failed expectation then reports the command and its raw answer, and the test goes on.
  json ok(std::string_view command, const json& arguments = json::object()) {
    auto answer = shell.call(command, arguments.dump());
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json, nullptr, false);
  }
  json error(std::string_view command, const json& arguments = json::object()) {
    auto answer = shell.call(command, arguments.dump());
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json, nullptr, false);
  }
  // A parsed library source of `text`.
  json library_source(const std::string& name, const std::string& text) {
    // The envelope is binary, so it goes through the raw entry point instead of the JSON one;
    // get() waits for the answer.
    auto created = shell.shell.invoke_raw("main", "create_source_file", cloud_envelope_of(name, text)).get();
    EXPECT_TRUE(created.ok) << created.json;
    const std::string id = json::parse(created.json)["id"];
    // The source is parsed, then promoted. The promoted record is returned, and the tests read
    // `id` and `localPath` from it.
    ok("parse_source_file", {{"sourceFileId", id}});
    return ok("promote_source_file", {{"sourceFileId", id}});
  }
  // Only puts the upload in the outbox. Nothing is sent until process_cloud_mirror_outbox runs.
  json queued(const std::string& name, const std::string& text) {
    const json source = library_source(name, text);
    ok("queue_cloud_mirror_upload", {{"sourceFileId", source["id"]}, {"tenantId", "org-1"}});
    return source;
  }
  // Gives state|error code|outbox status, with an empty middle part when no error is recorded. The
  // join takes only the upload entry, so a later trash entry for the same source does not add a
  // second line.
  std::string mirror_row(const json& source) {
    return sql(
        "SELECT m.state, ifnull(m.last_error_code, ''), o.status FROM source_cloud_mirrors m JOIN "
        "cloud_mirror_outbox o ON o.source_file_id = m.source_file_id AND o.operation = 'upload' "
        "WHERE m.source_file_id = '" +
        std::string(source["id"]) + "'");
  }
  std::string sha256sum_of(const std::string& bytes) {
    const auto path = dir.path() / "sha-input";
    std::ofstream(path, std::ios::binary) << bytes;
    return orvo::testing::run_command("sha256sum " + orvo::testing::shell_quote(path.string()))
        .out.substr(0, 64);
  }

  // Declared before the shell, so it is destroyed after it: the hook is cleared once the shell is
  // gone.
  FaultReset fault_reset;
  desktop::testing::CommandShell shell;
};

TEST_F(CloudCommands, TwentyDueUploadsTakeTwoCalls) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) {
    texts.push_back("# Source " + std::to_string(i) + "\nbody\n");
    queued("s" + std::to_string(i) + ".md", texts.back());
  }
  const json first = ok("process_cloud_mirror_outbox");
  // One call handles at most 16 entries, so 20 uploads take 16 and then 4. The third call finds
  // nothing due.
  ASSERT_EQ(first.size(), 16U);
  for (const json& mirror : first) EXPECT_EQ(mirror["state"], "mirrored");
  EXPECT_EQ(ok("process_cloud_mirror_outbox").size(), 4U);
  EXPECT_EQ(ok("process_cloud_mirror_outbox"), json::array());
  EXPECT_EQ(sql("SELECT state, count(*) FROM source_cloud_mirrors GROUP BY state"), "mirrored|20");
  EXPECT_EQ(sql("SELECT status, count(*) FROM cloud_mirror_outbox GROUP BY status"), "completed|20");
  // The session from the first batch also serves the second.
  EXPECT_EQ(cloud.count("exchange"), 1);
  // What reached the cloud is what was imported, byte for byte.
  std::vector<std::string> received;
  for (const auto& [id, bytes] : cloud.uploaded()) received.push_back(sha256sum_of(bytes));
  std::vector<std::string> expected;
  for (const std::string& text : texts) expected.push_back(sha256sum_of(text));
  // The uploads need not be listed in import order, so both lists of digests are sorted before
  // they are compared.
  std::sort(received.begin(), received.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
  const json overview = ok("get_cloud_library_overview");
  EXPECT_EQ(overview["availability"], "available");
  EXPECT_EQ(overview["mirrors"].size(), 20U);
  EXPECT_EQ(overview["organizations"], json::parse(R"([{"id":"org-1","name":"Team","role":"owner"}])"));
  EXPECT_TRUE(overview["message"].is_null());
}

TEST_F(CloudCommands, AnEmptyOutboxStillCleansUpRemovedSources) {
  const json source = library_source("kept.md", "# Kept\nfor a task\n");
  {
    // The repository lock is confined to this block. The commands that follow work on the same
    // state and need it released.
    auto store = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    // Binds the source to a task. That keeps its file on disk when the source is removed from the
    // library, as the check further down shows.
    storage::testing::freeze_source(**store, "task-1", std::string(source["id"]));
  }
  const json removed = ok("remove_workspace_knowledge_source", {{"sourceFileId", source["id"]}});
  const auto file = sources / std::string(source["localPath"]);
  ASSERT_TRUE(std::filesystem::exists(file)) << removed;
  // With the task rows gone nothing refers to the source any more, but its file and row stay until
  // the next outbox run.
  sql("DELETE FROM task_source_files; DELETE FROM tasks;");
  EXPECT_EQ(ok("process_cloud_mirror_outbox"), json::array());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(
      sql("SELECT count(*) FROM source_files WHERE source_file_id = '" + std::string(source["id"]) + "'"),
      "0");
}

TEST_F(CloudCommands, EachFailureLeavesItsRecordedState) {
  // A file deleted from disk: detached without a request.
  const json gone = queued("gone.md", "# Gone\n");
  // The upload is already queued, so the loss is noticed only when the outbox is processed.
  std::filesystem::remove(sources / std::string(gone["localPath"]));
  auto handled = ok("process_cloud_mirror_outbox");
  ASSERT_EQ(handled.size(), 1U);
  EXPECT_EQ(handled[0]["lastErrorMessage"], "本地资料已移除，已取消 Cloud 上传");
  EXPECT_EQ(mirror_row(gone), "detached|PLEN_LOCAL_SOURCE_MISSING|completed");
  EXPECT_EQ(cloud.count("upload"), 0);

  struct Case {
    const char* what;
    Knob knob;
    std::string row;
  };
  // Each row is mirror state, error code and outbox status. "failed" means a later attempt,
  // "completed" that the upload is given up. The HTML body makes the first 503 an invalid
  // response, while the JSON 503 keeps the server's code; both are tried again. 403 and 410 are
  // final, and end as protected and detached.
  const std::vector<Case> cases = {
      {"503 HTML", Knob().answer(503).with_body("<html>busy</html>").typed("text/html"),
       "upload_failed|PLEN_CLOUD_INVALID_RESPONSE|failed"},
      {"503 JSON", Knob().answer(503).with_body(R"({"error":"PLEN_BUSY","message":"稍后"})"),
       "upload_failed|PLEN_BUSY|failed"},
      {"429", Knob().answer(429).with_body(R"({"error":"PLEN_SLOW"})"), "upload_failed|PLEN_SLOW|failed"},
      {"403 JSON", Knob().answer(403).with_body(R"({"error":"PLEN_FORBIDDEN"})"),
       "protected|PLEN_FORBIDDEN|completed"},
      {"410", Knob().answer(410).with_body(R"({"error":"PLEN_GONE"})"), "detached|PLEN_GONE|completed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The number and the case name give every row its own file name and content, so no two rows
    // queue the same source.
    const json source = queued("f" + std::to_string(n++) + ".md", std::string("# ") + c.what + "\n");
    cloud.set_knob("upload", c.knob);
    // Exactly one entry is handled: failed uploads of earlier rows are still in the outbox but not
    // due yet.
    ASSERT_EQ(ok("process_cloud_mirror_outbox").size(), 1U) << c.what;
    EXPECT_EQ(mirror_row(source), c.row) << c.what;
    if (c.row.ends_with("|failed")) {
      // julianday counts in days, so the difference is multiplied by 86400 to get seconds, and
      // round() absorbs the floating-point error before the cast cuts off the fraction. The wait
      // is 300 s, five minutes.
      EXPECT_EQ(
          sql("SELECT CAST(round((julianday(next_attempt_at) - julianday(updated_at)) * 86400) AS INTEGER) "
              "FROM cloud_mirror_outbox WHERE source_file_id = '" +
              std::string(source["id"]) + "'"),
          "300")
          << c.what;
      // Not due again yet: the next call leaves it alone.
      EXPECT_EQ(ok("process_cloud_mirror_outbox"), json::array()) << c.what;
    }
  }

  // A trash answered 410 ends its mirror protected.
  cloud.clear_knobs();
  // The mirror must be uploaded before it can be trashed, so the 410 knob of the last row had to
  // be cleared first.
  const json mirrored = queued("trash.md", "# Trash\n");
  ASSERT_EQ(ok("process_cloud_mirror_outbox").size(), 1U);
  ok("remove_workspace_knowledge_source", {{"sourceFileId", mirrored["id"]}});
  cloud.set_knob("trash", Knob().answer(410).with_body(R"({"error":"PLEN_GONE"})"));
  const json trashed = ok("process_cloud_mirror_outbox");
  ASSERT_EQ(trashed.size(), 1U);
  // The same 410 that detached an upload above leaves a trash protected.
  EXPECT_EQ(trashed[0]["state"], "protected");
  EXPECT_EQ(cloud.count("trash"), 1);
}

TEST_F(CloudCommands, ARemovedMirrorIsTrashed) {
  const json source = queued("trash.md", "# Trash\n");
  ASSERT_EQ(ok("process_cloud_mirror_outbox").size(), 1U);
  const json removed = ok("remove_workspace_knowledge_source", {{"sourceFileId", source["id"]}});
  // Removing the source only records the wish. The request to the cloud goes out with the next
  // outbox run.
  EXPECT_EQ(removed["cloudMirror"]["state"], "pending_trash");
  const json trashed = ok("process_cloud_mirror_outbox");
  ASSERT_EQ(trashed.size(), 1U);
  EXPECT_EQ(trashed[0]["state"], "trashed");
  EXPECT_EQ(sql("SELECT state FROM source_cloud_mirrors WHERE source_file_id = '" +
                std::string(source["id"]) + "'"),
            "trashed");
  const auto request = cloud.log().back();
  EXPECT_EQ(request.operation, "trash");
  EXPECT_EQ(json::parse(request.http.body)["sourceFileId"], source["id"]);
}

TEST_F(CloudCommands, DotSegmentsAndMalformedIdsAreRefusedFirst) {
  const json source = library_source("a.md", "# A\n");
  for (const std::string& id : {std::string("."), std::string("..")}) {
    // "." and ".." are turned down when the upload is queued, so no outbox entry with an unusable
    // path is ever stored; the row count at the end confirms it.
    EXPECT_EQ(error("queue_cloud_mirror_upload", {{"sourceFileId", source["id"]}, {"tenantId", id}}),
              json::parse(R"({"code":"CLOUD_REQUEST_INVALID","message":"Cloud 标识无效"})"));
  }
  for (const std::string& id :
       {std::string(), std::string(201, 'a'), std::string("a/b"), std::string("..")}) {
    EXPECT_EQ(error("list_cloud_documents", {{"tenantId", id}}),
              json::parse(R"({"code":"CLOUD_REQUEST_INVALID","message":"Cloud 标识无效"})"))
        << id;
  }
  // 200 characters is the longest id allowed. It passes the check, and the double has no documents
  // for it, hence the empty list.
  EXPECT_EQ(ok("list_cloud_documents", {{"tenantId", std::string(200, 'a')}}), json::array());
  EXPECT_EQ(sql("SELECT count(*) FROM source_cloud_mirrors"), "0");
}

TEST_F(CloudCommands, AnAccountSwitchDuringTheCloudCallIsCaughtByTheFence) {
  // The hook runs during the cloud call and clears the subject hash of the active profile, which
  // stands in for a switch made meanwhile. It takes the profile lock itself, so the command must
  // not hold that lock while it waits for the cloud.
  set_cloud_call_fault_for_test([this](std::string_view) {
    auto profile =
        state::lock(state->active_workspace_profile(), state::kActiveWorkspaceProfileLockName).value();
    (*profile)->subject_hash.reset();
  });
  const json refused = error("get_cloud_library_overview");
  EXPECT_EQ(refused["code"], "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(refused["message"], "账号工作区已发生变化，请重试。");
  // The request did go out. The command notices the change afterwards and gives the error instead
  // of the fetched data.
  EXPECT_EQ(cloud.count("organizations"), 1);
}

TEST_F(CloudCommands, AnUploadThatEndsWithoutAResultStopsTheCall) {
  std::vector<json> queued_sources;
  for (int i = 0; i < 4; ++i)
    queued_sources.push_back(queued("p" + std::to_string(i) + ".md", "# P" + std::to_string(i)));
  int uploads = 0;
  // The count rises only for uploads, because && skips the increment for other operations such as
  // the exchange. The third upload throws.
  set_cloud_call_fault_for_test([&uploads](std::string_view operation) {
    if (operation == "upload" && ++uploads == 3) throw std::runtime_error("lost");
  });
  EXPECT_EQ(error("process_cloud_mirror_outbox"),
            json::parse(R"({"code":"CLOUD_REQUEST_FAILED","message":"Cloud 上传已中断"})"));
  // The first two results were stored before the failure. The third mirror had been claimed and
  // stays "uploading", with its outbox entry "processing"; the fourth was never started.
  EXPECT_EQ(sql("SELECT state, count(*) FROM source_cloud_mirrors GROUP BY state ORDER BY state"),
            "mirrored|2\npending_upload|1\nuploading|1");
  EXPECT_EQ(sql("SELECT status, count(*) FROM cloud_mirror_outbox GROUP BY status ORDER BY status"),
            "completed|2\npending|1\nprocessing|1");
}

TEST_F(CloudCommands, ProvisionAndOverviewAnswerAvailabilities) {
  // Compared as text, so the order of the fields is checked along with the values.
  EXPECT_EQ(
      shell.call("provision_cloud_integration", "{}").json,
      R"({"availability":"available","created":false,"organizations":[{"id":"org-1","name":"Team","role":"owner"}],"message":null})");
  cloud.set_knob("organizations", Knob().answer(503).with_body("down").typed("text/plain"));
  // The overview does not fail with the cloud. It succeeds, reports "offline" with no
  // organizations, and its message says that local data is unaffected.
  const json offline = ok("get_cloud_library_overview");
  EXPECT_EQ(offline["availability"], "offline");
  EXPECT_EQ(offline["organizations"], json::array());
  EXPECT_EQ(offline["message"], "Cloud 返回了无法识别的响应；本地资料不受影响");
  cloud.set_knob("documents", Knob().answer(500).with_body(R"({"error":"PLEN_DOWN","message":"维护中"})"));
  // Listing documents has no local substitute, so here the failure is an error. The server's
  // message is passed on, but its code is replaced by CLOUD_REQUEST_FAILED.
  EXPECT_EQ(error("list_cloud_documents", {{"tenantId", "org-1"}}),
            json::parse(R"({"code":"CLOUD_REQUEST_FAILED","message":"维护中"})"));
}

// The guest profile: no cloud call, the outbox untouched.
TEST(CloudCommandsSignedOut, AGuestGetsTheSignedOutAnswers) {
  desktop::testing::WorkspaceShell app;
  const std::string envelope = cloud_envelope_of("g.md", "# Guest\n");
  auto created = app.call_raw("create_source_file", envelope);
  ASSERT_TRUE(created.ok) << created.json;
  const std::string id = json::parse(created.json)["id"];
  app.ok("parse_source_file", {{"sourceFileId", id}});
  app.ok("promote_source_file", {{"sourceFileId", id}});
  // Queueing needs no login. The entry waits as pending_upload.
  const json mirror = app.ok("queue_cloud_mirror_upload", {{"sourceFileId", id}, {"tenantId", "org-1"}});
  EXPECT_EQ(mirror["state"], "pending_upload");

  // Hashing the full SQL dump covers every table, so a change anywhere in the database would show,
  // not just one in the outbox.
  const auto dump = [&] {
    return orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(app.database().string()) +
                                      " .dump | sha256sum")
        .out;
  };
  const std::string before = dump();
  EXPECT_EQ(app.error("process_cloud_mirror_outbox", json::object()),
            json::parse(
                R"({"code":"CLOUD_ACCOUNT_UNAVAILABLE","message":"未登录 Cloud；镜像任务将在登录后重试"})"));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(app.call("provision_cloud_integration", "{}").json,
            R"({"availability":"signed_out","created":false,"organizations":[],"message":null})");
  const json overview = app.ok("get_cloud_library_overview", json::object());
  EXPECT_EQ(overview["availability"], "signed_out");
  EXPECT_EQ(overview["message"], "未登录 Cloud；资料库仍可仅保留在本机");
  ASSERT_EQ(overview["mirrors"].size(), 1U);
  // The mirror is equal field by field to the one returned when it was queued, so the refused
  // outbox run left no trace on it.
  EXPECT_EQ(overview["mirrors"][0], mirror);
  for (const std::string& tenant :
       {std::string(), std::string(201, 'a'), std::string("a/b"), std::string("..")}) {
    // The id is checked before the login: a malformed one gives CLOUD_REQUEST_INVALID even to a
    // guest, and only the well-formed id of 200 characters gets as far as ACCOUNT_LOGIN_REQUIRED.
    EXPECT_EQ(app.error("list_cloud_documents", {{"tenantId", tenant}})["code"], "CLOUD_REQUEST_INVALID")
        << tenant;
  }
  EXPECT_EQ(app.error("list_cloud_documents", {{"tenantId", std::string(200, 'a')}})["code"],
            "ACCOUNT_LOGIN_REQUIRED");
}

}  // namespace
}  // namespace orvo::desktop::cloud_integration
