// The cloud library client against the cloud library double over HTTPS: the
// session exchange and its cache, the one re-exchange after a 401, the answer
// rules (size, content type, bounded errors), no proxy and no redirect, the
// multipart upload read by cpp-httplib's form parser and checked with
// sha256sum, the trash request, and the terminal states of failures.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/time/timestamp.h"
#include "tests/desktop/cloud_integration/cloud_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::cloud_integration {
namespace {

namespace cl = core::cloud_library;
using account_runtime::CloudIntegrationContext;
using storage::CloudMirrorState;
using Kind = CloudIntegrationError::Kind;
using Knob = orvo::testing::CloudLibraryDouble::Knob;

// GoogleTest builds a new fixture object for each test, so the scratch files of one test never
// meet another's. Within a test the double's request counts add up, which is why the expectations
// below are running totals.
class CloudClient : public ::testing::Test, public CloudFixture {
 protected:
  // The plainest authorised call of the client. The session, answer and error tests use it as
  // their probe, because it takes no arguments of its own.
  CloudResult<std::vector<cl::CloudOrganization>> organizations() {
    return call([](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
      return c.organizations(context);
    });
  }
  // Times are taken from the fixture's own clock `now`, not from the system. at(0) is exactly now
  // and at(-1) is already past. The string is fixed when it is made, so moving `now` afterwards
  // brings that instant nearer.
  std::string at(std::int64_t seconds_from_now) const {
    return core::Timestamp::from_unix(now.unix_seconds() + seconds_from_now).to_rfc3339();
  }
  // A claimed upload of `bytes` stored at `path`, named `name`.
  storage::CloudMirrorWork upload_work(const std::filesystem::path& path, const std::string& bytes,
                                       const std::string& name,
                                       const std::string& media_type = "text/plain") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // sha256sum process below therefore reads the complete file.
    std::ofstream(path, std::ios::binary) << bytes;
    storage::CloudMirrorWork work;
    work.outbox_id = "cmob_1";
    work.mirror.source_file_id = "src-1";
    work.mirror.tenant_id = "org-1";
    // sha256sum prints 64 hex digits, then the file name; only the digits are kept.
    work.mirror.content_hash =
        orvo::testing::run_command("sha256sum " + orvo::testing::shell_quote(path.string()))
            .out.substr(0, 64);
    core::source::SourceFile file;
    file.id = "src-1";
    file.file_name = name;
    file.media_type = media_type;
    // The mirror and the source file both carry the digest of the bytes as they are now. A test
    // that writes to the path later leaves both behind the file, and that is how a changed source
    // is set up.
    file.content_hash = work.mirror.content_hash;
    work.source_file = file;
    return work;
  }
  // Hashes bytes with the external tool rather than the program's own code. Every call overwrites
  // the same scratch file, so only the returned digest may be kept.
  std::string sha256sum_of(const std::string& bytes) {
    const auto path = scratch.path() / "received";
    std::ofstream(path, std::ios::binary) << bytes;
    return orvo::testing::run_command("sha256sum " + orvo::testing::shell_quote(path.string()))
        .out.substr(0, 64);
  }
  orvo::testing::TempDirectory scratch;
};

TEST_F(CloudClient, OneExchangeServesManyCallsUntilThirtySecondsAreLeft) {
  // The first call has no session and exchanges for one; the second finds it in the cache. That
  // makes one exchange for two requests.
  ASSERT_TRUE(organizations());
  ASSERT_TRUE(organizations());
  EXPECT_EQ(cloud.count("exchange"), 1);
  EXPECT_EQ(cloud.count("organizations"), 2);

  // The session ends 31 s from now: reused. Then 30 s: exchanged again.
  cloud.set_session("Bearer", at(31));
  // Passing true exchanges again although the cached session is still good, so the count goes from
  // 1 to 2 and the cache now holds the session that ends in 31 s.
  ASSERT_TRUE(call([](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
    return c.ensure_session(context, true);
  }));
  ASSERT_EQ(cloud.count("exchange"), 2);
  ASSERT_TRUE(organizations());
  EXPECT_EQ(cloud.count("exchange"), 2);
  // Moving the clock one second leaves exactly 30 s on that session, which is no longer enough:
  // the next call makes the third exchange. A session is reused only with more than 30 s left.
  now = core::Timestamp::from_unix(now.unix_seconds() + 1);
  ASSERT_TRUE(organizations());
  EXPECT_EQ(cloud.count("exchange"), 3);

  // Another workspace user never gets u1's session.
  cloud.set_session("Bearer", at(3600));
  // The session from the third exchange still has the same fixed end, 30 s away, so this call
  // fetches the 3600 s one. The count is read only after that, so u1 then holds a session that
  // would be reused.
  ASSERT_TRUE(organizations());
  const int before = cloud.count("exchange");
  auto other = call([](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
    // Same client, other user id. If the cache were not tied to the user, u1's long session would
    // serve this call and the count would not move.
    CloudIntegrationContext u2{context.client, "u2"};
    return c.organizations(u2);
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(cloud.count("exchange"), before + 1);
}

TEST_F(CloudClient, ExchangeAnswersThatAreRefused) {
  struct Case {
    const char* what;
    std::string token_type;
    std::string expires_at;
    std::optional<std::string> token;
    bool accepted;
  };
  // An expiry must lie after now, so at(0) is refused just like at(-1). The token may have 1 to
  // 8192 bytes: 8192 passes and 8193 does not. The token type is compared with its capital letter.
  // In the last row 18:00 at +08:00 is the instant 10:00 UTC, and the answer is refused.
  const std::vector<Case> cases = {
      {"lower-case bearer", "bearer", at(3600), std::nullopt, false},
      {"a past expiry", "Bearer", at(-1), std::nullopt, false},
      {"expiring now", "Bearer", at(0), std::nullopt, false},
      {"an unreadable expiry", "Bearer", "tomorrow", std::nullopt, false},
      {"an empty token", "Bearer", at(3600), std::string(), false},
      {"8,193 bytes", "Bearer", at(3600), std::string(8193, 't'), false},
      {"8,192 bytes", "Bearer", at(3600), std::string(8192, 't'), true},
      {"another offset", "Bearer", "2026-12-14T18:00:00+08:00", std::nullopt, false},
  };
  for (const Case& c : cases) {
    cloud.set_session(c.token_type, c.expires_at, c.token);
    // The exchange has to be forced here. Without it, the session of the accepted 8192-byte row
    // could be served from the cache to the row after it, and that row's answer would never be
    // examined.
    auto session = call([](CloudIntegrationRuntime& r, CloudIntegrationContext& context) {
      return r.ensure_session(context, true);
    });
    if (c.accepted) {
      EXPECT_TRUE(session) << c.what;
    } else {
      ASSERT_FALSE(session) << c.what;
      EXPECT_EQ(session.error().kind(), Kind::InvalidResponse) << c.what;
    }
  }
  // A good session is put back first, so the status 201 is the one thing wrong with the next
  // answer.
  cloud.set_session("Bearer", at(3600));
  cloud.set_knob("exchange", Knob().answer(201));
  // A 201 is a success in HTTP, but the exchange does not take it. The failure is a remote error
  // with the exchange's own code and the received status, unlike the malformed answers above,
  // which are invalid responses.
  auto refused = call([](CloudIntegrationRuntime& r, CloudIntegrationContext& context) {
    return r.ensure_session(context, true);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CloudIntegrationError::remote("PLEN_INTEGRATION_EXCHANGE_FAILED", "Cloud 集成授权失败", 201));
}

TEST_F(CloudClient, A401IsRetriedOnceWithAFreshSession) {
  ASSERT_TRUE(organizations());
  // The client still believes its cached session is good, so it learns of the revocation only from
  // the 401.
  cloud.revoke_sessions();
  ASSERT_TRUE(organizations());
  // The first call cost one exchange and one request. The second sent a request that got 401,
  // exchanged again and repeated the request: 2 exchanges and 3 requests in all.
  EXPECT_EQ(cloud.count("exchange"), 2);
  EXPECT_EQ(cloud.count("organizations"), 3);
  const auto log = cloud.log();
  // The log holds exchange, request, refused request, exchange, repeated request. Entry 2 is
  // therefore the refused one and the last entry its repeat, and the two must carry different
  // tokens.
  EXPECT_NE(log[2].http.header("authorization"), log.back().http.header("authorization"));

  // Now every organizations request gets 401, fresh session or not, so the repeat fails as well.
  cloud.set_knob("organizations", Knob().answer(401).with_body(R"({"error":"PLEN_SESSION_EXPIRED"})"));
  auto second = organizations();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::Remote);
  EXPECT_EQ(second.error().status(), 401);
  EXPECT_EQ(second.error().code(), "PLEN_SESSION_EXPIRED");
  // Two more requests and one more exchange, 5 and 3 in all: the second 401 is handed to the
  // caller instead of starting another round.
  EXPECT_EQ(cloud.count("organizations"), 5);
  EXPECT_EQ(cloud.count("exchange"), 3);
  // An expired session is no reason to give a mirror up.
  EXPECT_EQ(second.error().terminal_state(false), std::nullopt);
  EXPECT_EQ(second.error().terminal_state(true), std::nullopt);
}

TEST_F(CloudClient, AnswerSizesAndContentTypes) {
  const std::string envelope = R"({"organizations":[]})";
  struct Case {
    const char* what;
    Knob knob;
    std::optional<Kind> error;  // nullopt: read
  };
  // The limit is 524288 bytes inclusive. The envelope has 20 bytes and is padded with 524268
  // spaces, which JSON allows after a value, so only the size differs between the first two rows.
  // In the third the announced length alone must be enough to refuse. A 500 with a missing or
  // wrong content type is an invalid response, not a remote error, so the type counts before the
  // status. An unknown envelope key or a missing field is refused as well.
  const std::vector<Case> cases = {
      {"524,288 bytes", Knob().with_body(envelope + std::string(524'288 - envelope.size(), ' ')),
       std::nullopt},
      {"524,289 bytes", Knob().with_body(envelope + std::string(524'289 - envelope.size(), ' ')),
       Kind::InvalidResponse},
      {"524,289 announced, held back", Knob().announced(524'289), Kind::InvalidResponse},
      {"capitals and a charset", Knob().typed("APPLICATION/JSON; charset=utf-8"), std::nullopt},
      {"text/json", Knob().typed("text/json"), Kind::InvalidResponse},
      {"no content type", Knob().typed(""), Kind::InvalidResponse},
      {"no content type on a 500", Knob().answer(500).typed(""), Kind::InvalidResponse},
      {"text/json on a 500", Knob().answer(500).typed("text/json"), Kind::InvalidResponse},
      {"an extra envelope key", Knob().with_body(R"({"organizations":[],"next":1})"), Kind::InvalidResponse},
      {"an organization without role", Knob().with_body(R"({"organizations":[{"id":"o","name":"n"}]})"),
       Kind::InvalidResponse},
      {"a 500 JSON error", Knob().answer(500).with_body(R"({"error":"BUSY","message":"later"})"),
       Kind::Remote},
  };
  for (const Case& c : cases) {
    cloud.set_knob("organizations", c.knob);
    auto read = organizations();
    if (!c.error) {
      EXPECT_TRUE(read) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().kind(), *c.error) << c.what;
    }
  }
}

// Code and message come from the server, so each is checked by itself and replaced by a default
// when it does not fit.
TEST_F(CloudClient, RemoteErrorsAreBounded) {
  const std::string long_message(600, 'm');
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  // A code is kept up to 100 characters: 100 letters pass, while 101, lower case or null give the
  // default code. The row with 100 letters still gets the default message, since the two fall back
  // separately. Control characters are dropped from a message, so a, tab, b becomes "ab"; if
  // nothing is left, the default message is used. A message of 600 characters is cut to 500.
  const std::vector<Case> cases = {
      {R"({"error":"PLEN_X","message":"no"})", "PLEN_X", "no"},
      {"not json", "PLEN_CLOUD_REQUEST_REJECTED", "Cloud 请求被拒绝"},
      {R"({"error":"lower_case"})", "PLEN_CLOUD_REQUEST_REJECTED", "Cloud 请求被拒绝"},
      {R"({"error":")" + std::string(101, 'A') + R"("})", "PLEN_CLOUD_REQUEST_REJECTED", "Cloud 请求被拒绝"},
      {R"({"error":")" + std::string(100, 'A') + R"("})", std::string(100, 'A'), "Cloud 请求被拒绝"},
      {R"({"message":")" + long_message + R"("})", "PLEN_CLOUD_REQUEST_REJECTED", std::string(500, 'm')},
      {R"({"message":"\u0001\n\u007f\u0085"})", "PLEN_CLOUD_REQUEST_REJECTED", "Cloud 请求被拒绝"},
      {R"({"message":"a\tb","error":null})", "PLEN_CLOUD_REQUEST_REJECTED", "ab"},
  };
  for (const Case& c : cases) {
    // 422 does not set off the new exchange that a 401 would, so each row is answered by a single
    // request.
    cloud.set_knob("organizations", Knob().answer(422).with_body(c.body));
    auto read = organizations();
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), CloudIntegrationError::remote(c.code, c.message, 422)) << c.body;
  }
  // 600 characters of three bytes each are cut after 500 characters, as Python counts them.
  std::string wide;
  // The character takes three bytes in UTF-8, so the message has 1800 bytes and the cut must leave
  // 1500. A cut after 500 bytes would fall inside a character, as 500 is not a multiple of three.
  for (int i = 0; i < 600; ++i) wide += "界";
  cloud.set_knob("organizations", Knob().answer(422).with_body(R"({"message":")" + wide + R"("})"));
  auto read = organizations();
  ASSERT_FALSE(read);
  // Python counts code points, which gives a length that does not depend on the program's own
  // counting. print adds the newline expected below.
  auto length = orvo::testing::run_command("python3 -c 'import sys; print(len(sys.argv[1]))' " +
                                           orvo::testing::shell_quote(read.error().user_message()));
  EXPECT_EQ(length.out, "500\n");
}

TEST_F(CloudClient, NoProxyAndNoRedirect) {
  // The variables are held in locals of the test body, so they cover the redirect half too. A
  // client that followed them would send its request to the loopback address instead of the
  // double.
  orvo::testing::ScopedEnvironment http_proxy("http_proxy", "http://127.0.0.1:9");
  orvo::testing::ScopedEnvironment https_proxy("https_proxy", "http://127.0.0.1:9");
  orvo::testing::ScopedEnvironment all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  ASSERT_TRUE(organizations());
  EXPECT_EQ(cloud.count("organizations"), 1);

  // The Location points back at the double's own server. A client that followed it would leave a
  // request there, which the count of "other" would show.
  cloud.set_knob("organizations",
                 Knob()
                     .answer(302)
                     .with_body(R"({"error":"MOVED","message":"elsewhere"})")
                     .located(std::string(double_.server.origin()) + "/api/integrations/plen/v1/redirected"));
  auto moved = organizations();
  ASSERT_FALSE(moved);
  // The unfollowed 302 is read like any other refusal: code and message come from its JSON body,
  // and the status stays 302.
  EXPECT_EQ(moved.error(), CloudIntegrationError::remote("MOVED", "elsewhere", 302));
  EXPECT_EQ(cloud.count("other"), 0);
}

TEST_F(CloudClient, UploadSendsThreePartsInOrderAndRefusesAChangedFile) {
  // Line breaks and control bytes have to arrive unchanged. The space after \x02 also ends the hex
  // escape.
  const std::string bytes = "line one\nline two\n\x01\x02 binary";
  // The quote and the CR LF in the second name could end the quoted file name, or the header line,
  // of a multipart part. The upload must still arrive as exactly three parts.
  for (const std::string& name : {std::string("plan.txt"), std::string("we\"ird\r\nname.txt")}) {
    auto work = upload_work(scratch.path() / "file.source", bytes, name);
    auto uploaded = call([&](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
      return c.upload(context, work, scratch.path() / "file.source");
    });
    ASSERT_TRUE(uploaded) << name;
    const auto request = cloud.log().back();
    ASSERT_EQ(request.operation, "upload");
    EXPECT_EQ(request.http.path, "/api/integrations/plen/v1/organizations/org-1/mirrors");
    // This has to stop the test when it fails, because the lines below index the parts.
    ASSERT_EQ(request.http.form.size(), 3U) << name;
    EXPECT_EQ(request.http.form[0].name, "sourceFileId");
    EXPECT_EQ(request.http.form[0].content, "src-1");
    EXPECT_EQ(request.http.form[1].name, "contentHash");
    EXPECT_EQ(request.http.form[1].content, work.mirror.content_hash);
    EXPECT_EQ(request.http.form[2].name, "file");
    EXPECT_EQ(request.http.form[2].content_type, "text/plain");
    EXPECT_EQ(sha256sum_of(request.http.form[2].content), work.mirror.content_hash);
    // Only the plain name is compared. For the odd one, the part count and the content are what
    // matters.
    if (name == "plan.txt") {
      EXPECT_EQ(request.http.form[2].filename, "plan.txt");
    }
    EXPECT_EQ(uploaded->content_version, 1);
  }

  auto work = upload_work(scratch.path() / "changed.source", bytes, "plan.txt");
  // Appending after upload_work leaves the recorded digest describing the shorter file, so the
  // client finds a mismatch when it reads the source.
  std::ofstream(scratch.path() / "changed.source", std::ios::app) << "more";
  const auto sent = cloud.log().size();
  auto changed = call([&](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
    return c.upload(context, work, scratch.path() / "changed.source");
  });
  ASSERT_FALSE(changed);
  // The 409 is made by the client itself: the log does not grow, so no server gave this answer.
  EXPECT_EQ(changed.error(), CloudIntegrationError::remote("PLEN_LOCAL_SOURCE_CHANGED",
                                                           "本地资料原文件已变化，未上传到 Cloud", 409));
  EXPECT_EQ(changed.error().terminal_state(false), CloudMirrorState::Protected);
  EXPECT_EQ(cloud.log().size(), sent);

  // This file does match its digest, so the media type without a slash is the only reason left to
  // refuse it.
  auto bad_type = upload_work(scratch.path() / "typed.source", bytes, "a.txt", "text plain");
  auto refused = call([&](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
    return c.upload(context, bad_type, scratch.path() / "typed.source");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidResponse);
  EXPECT_EQ(cloud.log().size(), sent);
}

TEST_F(CloudClient, TrashSendsItsJsonBodyAndNeedsAJsonAnswer) {
  storage::CloudMirrorWork work;
  work.operation = storage::CloudMirrorOperation::Trash;
  work.mirror.source_file_id = "src-1";
  work.mirror.tenant_id = "org-1";
  work.mirror.cloud_document_id = "cdoc-9";
  work.mirror.content_hash = std::string(64, 'a');
  // `work` is captured by reference, so the changes to the document id further down take effect in
  // the next call.
  auto trash = [&] {
    return call(
        [&](CloudIntegrationRuntime& c, CloudIntegrationContext& context) { return c.trash(context, work); });
  };
  ASSERT_TRUE(trash());
  const auto request = cloud.log().back();
  EXPECT_EQ(request.http.path, "/api/integrations/plen/v1/organizations/org-1/mirrors/cdoc-9/trash");
  // The body is compared as text, so the key order and the lack of spaces count too, not just the
  // values.
  EXPECT_EQ(request.http.body, R"({"contentHash":")" + std::string(64, 'a') + R"(","sourceFileId":"src-1"})");
  EXPECT_EQ(request.http.header("content-type"), "application/json");

  // A 204 is a success status, but without a JSON answer nothing confirms the trash request, so it
  // is refused.
  cloud.set_knob("trash", Knob().answer(204).with_body("").typed(""));
  auto empty = trash();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::InvalidResponse);

  const auto sent = cloud.log().size();
  // As path segments, "." and ".." would be resolved away and the request would name another
  // resource: mirrors/../trash becomes trash. Such ids are refused before anything is sent.
  for (const std::string& id : {std::string(".."), std::string(".")}) {
    work.mirror.cloud_document_id = id;
    auto dotted = trash();
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().kind(), Kind::InvalidResponse);
  }
  // A mirror that never got a cloud document id has nothing to name in the path.
  work.mirror.cloud_document_id.reset();
  EXPECT_EQ(trash().error().kind(), Kind::InvalidResponse);
  // The 204 knob is still set and would give the same error kind, so only the unchanged log shows
  // that these ids were refused locally.
  EXPECT_EQ(cloud.log().size(), sent);
}

TEST_F(CloudClient, DocumentsOfMalformedOrganizationIdsSendNothing) {
  // The keys inside `source` are given out of order on purpose. nlohmann::json keeps object keys
  // sorted, so they come out as a, b and c, d, while the document's own fields keep their fixed,
  // unsorted order.
  cloud.set_documents("org-1",
                      nlohmann::json::parse(
                          R"([{"id":"d1","title":"T","originalFilename":"t.pdf","mimeType":"application/pdf",
                                       "sizeBytes":5,"sha256":"s","status":"ready","updatedAt":"u",
                                       "source":{"b":1,"a":{"d":0,"c":0}}}])"));
  auto listed = call([](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
    return c.documents(context, "org-1");
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ(
      cl::cloud_documents_json(*listed),
      R"([{"id":"d1","title":"T","originalFilename":"t.pdf","mimeType":"application/pdf","sizeBytes":5,)"
      R"("sha256":"s","status":"ready","updatedAt":"u","source":{"a":{"c":0,"d":0},"b":1}}])");
  const auto sent = cloud.log().size();
  // The ids break the rule in different ways: empty, one over the 200 characters allowed, a slash,
  // a space and the two dot segments. Each would otherwise become part of the request path.
  for (const std::string& id : {std::string(), std::string(201, 'a'), std::string("a/b"), std::string("a b"),
                                std::string(".."), std::string(".")}) {
    auto refused = call([&](CloudIntegrationRuntime& c, CloudIntegrationContext& context) {
      return c.documents(context, id);
    });
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind(), Kind::InvalidResponse) << id;
  }
  EXPECT_EQ(cloud.log().size(), sent);
}

TEST(CloudIntegrationErrorTerminalState, Table) {
  using E = CloudIntegrationError;
  // The message is the same throughout, as these rows vary only code and status.
  const auto remote = [](const char* code, std::uint16_t status) { return E::remote(code, "m", status); };
  struct Case {
    E error;
    std::optional<CloudMirrorState> upload;
    std::optional<CloudMirrorState> trash;
  };
  // nullopt leaves the mirror open for another attempt. Some codes decide whatever the status:
  // PLEN_MIRROR_PROTECTED with 500 is protected, although PLEN_X with 503 stays open. A 410
  // without the remote-deleted code detaches an upload but protects a trash. 401, 408, 425 and 429
  // stay open, while 400 and 499 are protected. A failed exchange follows its status: 401 and 500
  // stay open, 403 is protected.
  const std::vector<Case> cases = {
      {E::unavailable(), std::nullopt, std::nullopt},
      {E::invalid_response(), std::nullopt, std::nullopt},
      {E::account(account::AccountClientError::LoginRequired), std::nullopt, std::nullopt},
      {remote("PLEN_MIRROR_REMOTE_DELETED", 410), CloudMirrorState::RemoteDeleted,
       CloudMirrorState::RemoteDeleted},
      {remote("PLEN_X", 410), CloudMirrorState::Detached, CloudMirrorState::Protected},
      {remote("PLEN_LOCAL_SOURCE_MISSING", 410), CloudMirrorState::Detached, CloudMirrorState::Protected},
      {remote("PLEN_MIRROR_PROTECTED", 500), CloudMirrorState::Protected, CloudMirrorState::Protected},
      {remote("PLEN_LOCAL_SOURCE_CHANGED", 409), CloudMirrorState::Protected, CloudMirrorState::Protected},
      {remote("PLEN_MIRROR_SOURCE_CONFLICT", 503), CloudMirrorState::Protected, CloudMirrorState::Protected},
      {remote("PLEN_X", 408), std::nullopt, std::nullopt},
      {remote("PLEN_X", 425), std::nullopt, std::nullopt},
      {remote("PLEN_X", 429), std::nullopt, std::nullopt},
      {remote("PLEN_X", 401), std::nullopt, std::nullopt},
      {remote("PLEN_INTEGRATION_EXCHANGE_FAILED", 401), std::nullopt, std::nullopt},
      {remote("PLEN_INTEGRATION_EXCHANGE_FAILED", 403), CloudMirrorState::Protected,
       CloudMirrorState::Protected},
      {remote("PLEN_INTEGRATION_EXCHANGE_FAILED", 500), std::nullopt, std::nullopt},
      {remote("PLEN_X", 400), CloudMirrorState::Protected, CloudMirrorState::Protected},
      {remote("PLEN_X", 499), CloudMirrorState::Protected, CloudMirrorState::Protected},
      {remote("PLEN_X", 302), std::nullopt, std::nullopt},
      {remote("PLEN_X", 503), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The argument tells the operation: false for an upload, true for a trash.
    EXPECT_EQ(c.error.terminal_state(false), c.upload) << c.error.code() << " " << c.error.status();
    EXPECT_EQ(c.error.terminal_state(true), c.trash) << c.error.code() << " " << c.error.status();
  }
  EXPECT_EQ(E::account(account::AccountClientError::LoginRequired).code(), "PLEN_ACCOUNT_UNAVAILABLE");
}

}  // namespace
}  // namespace orvo::desktop::cloud_integration
