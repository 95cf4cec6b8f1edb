/*
 * Checks the phone-code login from its single pieces to the whole flow against the account double.
 * A login runs in three client calls: start_native_authorization makes the pending flow,
 * request_native_login_code has a code sent for it, and verify_native_login_code trades that code
 * for a redirect, whose authorization code is exchanged for tokens. The pending object ties the
 * three together, so both later calls must get the one that start returned. The flow tests break
 * one link at a time and check the error, what was sent or what the token store holds afterwards.
 */
#include "desktop/account_client/native_login.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/account_client/account_client.h"
#include "tests/desktop/account_client/login_fixture.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::account {
namespace {

using orvo::testing::ScriptedReply;
using E = AccountClientError;

// The address a login registers with; a returned redirect has to match its scheme, port and path.
constexpr std::string_view kRedirect = "http://127.0.0.1:49152/oauth2/callback";

// Binary mode keeps line ends as they are. A file that cannot be opened reads as empty, which a
// comparison then reports.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The authorization object of a logged SMS body, as sent.
std::string authorization_of(const std::string& body) {
  // Cuts the bytes out without parsing them, so key order and spacing stay comparable. A body of
  // another shape gives an empty string.
  constexpr std::string_view kHead = R"({"authorization":)";
  std::size_t end = body.find(R"(,"phone":)");
  if (!body.starts_with(kHead) || end == std::string::npos) return {};
  return body.substr(kHead.size(), end - kHead.size());
}

// A reply the client may accept: the cacheable row further down lacks these two headers and is
// refused for it.
ScriptedReply no_store(std::string body) {
  ScriptedReply reply = ScriptedReply::text(200, "application/json", std::move(body));
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Pragma", "no-cache");
  return reply;
}

TEST(NativeLoginPieces, S256MatchesTheRfc7636Vector) {
  EXPECT_EQ(pkce_s256_challenge("dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(NativeLoginPieces, RandomTextIsFreshBase64url) {
  auto a = random_base64url().value();
  auto b = random_base64url().value();
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a.view(), b.view());
  EXPECT_EQ(a.view().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string_view::npos);
}

TEST(NativeLoginPieces, OpaqueTokensAndStateComparison) {
  struct Row {
    std::string text;
    bool ok;
  };
  // Both ends of the range count as valid, 16 and 8,192 bytes, with one byte less or more refused.
  // The characters run from ! to ~: the blank and 0x7f rows are long enough and fail on that one
  // byte alone.
  const std::vector<Row> rows = {{std::string(16, 'a'), true},          {std::string(15, 'a'), false},
                                 {std::string(8192, '~'), true},        {std::string(8193, 'a'), false},
                                 {"aaaaaaaa aaaaaaaa", false},          {std::string(16, '!'), true},
                                 {std::string(15, 'a') + "\x7f", false}};
  for (const Row& row : rows) EXPECT_EQ(validate_opaque_token(row.text).has_value(), row.ok) << row.text;
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

// The comparison is of bytes, so key order, spacing and even a line feed at the end of the golden
// file matter. The pending object is filled by hand because a started one holds random values.
TEST(NativeLoginPieces, TheAuthorizationObjectIsByteEqualToTheGoldenFile) {
  PendingNativeAuthorization pending;
  pending.state = core::SecretText("c3DtsRKvm5YvcEGwc0SfiJBxk7ZfyARit4MuqJCfe9Q");
  pending.code_verifier = core::SecretText("dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi");
  pending.code_challenge = pkce_s256_challenge(pending.code_verifier.view());
  pending.redirect = core::url::parse(kRedirect).value();
  EXPECT_EQ(native_authorization_request_json(pending),
            read_file(std::string(ORVO_SOURCE_DIR) +
                      "/tests/desktop/account_client/native_authorization.golden.json"));
  pending.flow_id = "0190f000-0000-7000-8000-000000000000";
  pending.expires_at = 1'800'000'600;
  EXPECT_EQ(native_login_start_json(pending),
            R"({"flowId":"0190f000-0000-7000-8000-000000000000","expiresAt":1800000600})");
  // The time is passed on as text, with its offset and not converted to UTC.
  EXPECT_EQ(native_login_code_challenge_json("2026-12-14T01:10:00+08:00"),
            R"({"expiresAt":"2026-12-14T01:10:00+08:00"})");
}

class NativeLoginTest : public LoginFixture {};

TEST_F(NativeLoginTest, AFullLoginPassesTheDoublesChecksAndStoresTheFullScope) {
  AccountClient client = make_client();
  auto pending = client.start_native_authorization().value();
  EXPECT_EQ(pending.state.size(), 43u);
  EXPECT_EQ(pending.code_challenge, pkce_s256_challenge(pending.code_verifier.view()));
  EXPECT_TRUE(core::is_uuid_text(pending.flow_id));
  EXPECT_EQ(pending.expires_at, kLoginNow + 600);
  EXPECT_EQ(client.request_native_login_code(pending, kPhone).value(), "2026-12-14T01:10:00Z");
  auto session = client.verify_native_login_code(
      pending, kPhone, testing::AccountDouble::sms_code(std::string(kPhone)), kGatewayDeviceName);
  ASSERT_TRUE(session) << error_name(session.error());
  // front() on an empty list is not reached: the macro evaluates the message when the check has
  // failed, and then the list has an entry.
  EXPECT_TRUE(double_.login_faults().empty()) << double_.login_faults().front();
  EXPECT_EQ(session->scope, kFullScope);
  EXPECT_EQ(session->access_expires_at, kLoginNow + 3600);
  EXPECT_EQ(session->mode, CredentialStorageMode::Memory);

  std::vector<std::string> sms_bodies;
  for (const auto& r : double_.server.log()) {
    if (r.path.starts_with("/api/account/oauth/native/sms/")) sms_bodies.push_back(r.body);
  }
  ASSERT_EQ(sms_bodies.size(), 2u);
  EXPECT_EQ(authorization_of(sms_bodies[0]), native_authorization_request_json(pending));
  // The verification repeats the authorization object of the code request byte for byte, as both
  // are built from the same pending flow.
  EXPECT_EQ(authorization_of(sms_bodies[1]), authorization_of(sms_bodies[0]));
  EXPECT_NE(sms_bodies[1].find(R"("deviceName":"Orvo Plen Linux")"), std::string::npos) << sms_bodies[1];

  // What the keyring would hold: the version 3 record with the full scope.
  auto stored = store->peek();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(scope_matches_exact(stored->scope(), kFullScope));
  auto blob = encode_blob(*stored).value();
  EXPECT_TRUE(blob.view().starts_with("ORPL3"));
  EXPECT_EQ(client.stored_account_session().value().refresh_expires_at, stored->refresh_expires_at());
}

TEST_F(NativeLoginTest, AnAuthorizationCodeIsExchangedOnce) {
  AccountClient client = make_client();
  std::string first;
  // Hands out the first login's code again but keeps the current state, so the second login passes
  // the state check and fails in the token exchange.
  double_.rewrite_redirect([&](const std::string& code, const std::string& state) {
    if (first.empty()) first = code;
    return std::string(kRedirect) + "?code=" + first + "&state=" + state;
  });
  ASSERT_TRUE(log_in(client));
  auto again = log_in(client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), E::LoginRequired);
  // The double's fault list proves that the used code did reach the token endpoint and was turned
  // down there.
  ASSERT_EQ(double_.login_faults().size(), 1u);
  EXPECT_EQ(double_.login_faults()[0], "token: unknown or used code");
}

TEST_F(NativeLoginTest, ReturnedRedirectsAreCheckedLikeALoopbackCallback) {
  using Rewrite = std::function<std::string(const std::string&, const std::string&)>;
  const std::string r(kRedirect);
  struct Row {
    std::string name;
    Rewrite rewrite;
    E error;
  };
  // The error depends on what is wrong. A wrong address or an extra or repeated key is
  // InvalidCallback, no query or just a state is AuthorizationDenied, and a missing or different
  // state is StateMismatch. The + in one code decodes to a blank, which a token may not hold. The
  // last row also has a fragment, yet gives InvalidResponse, so length is judged before shape.
  const std::vector<Row> rows = {
      {"fragment", [&](auto& c, auto& s) { return r + "?code=" + c + "&state=" + s + "#x"; },
       E::InvalidCallback},
      {"third key", [&](auto& c, auto& s) { return r + "?code=" + c + "&state=" + s + "&x=1"; },
       E::InvalidCallback},
      {"code twice", [&](auto& c, auto& s) { return r + "?code=" + c + "&code=" + c + "&state=" + s; },
       E::InvalidCallback},
      {"port 49153",
       [&](auto& c, auto& s) { return "http://127.0.0.1:49153/oauth2/callback?code=" + c + "&state=" + s; },
       E::InvalidCallback},
      {"other path",
       [&](auto& c, auto& s) { return "http://127.0.0.1:49152/oauth2/cb?code=" + c + "&state=" + s; },
       E::InvalidCallback},
      {"https",
       [&](auto& c, auto& s) { return "https://127.0.0.1:49152/oauth2/callback?code=" + c + "&state=" + s; },
       E::InvalidCallback},
      {"user name",
       [&](auto& c, auto& s) { return "http://u@127.0.0.1:49152/oauth2/callback?code=" + c + "&state=" + s; },
       E::InvalidCallback},
      {"error key", [&](auto&, auto& s) { return r + "?error=access_denied&state=" + s; },
       E::InvalidCallback},
      {"only state", [&](auto&, auto& s) { return r + "?state=" + s; }, E::AuthorizationDenied},
      {"no query", [&](auto&, auto&) { return r; }, E::AuthorizationDenied},
      {"code without state", [&](auto& c, auto&) { return r + "?code=" + c; }, E::StateMismatch},
      {"code of 15 bytes", [&](auto&, auto& s) { return r + "?code=abcdefghijklmno&state=" + s; },
       E::InvalidResponse},
      {"code with a blank", [&](auto&, auto& s) { return r + "?code=abcdefgh+ijklmnop&state=" + s; },
       E::InvalidResponse},
      {"other state", [&](auto& c, auto& s) { return r + "?code=" + c + "&state=" + s.substr(1) + "A"; },
       E::StateMismatch},
      {"state one byte short", [&](auto& c, auto& s) { return r + "?code=" + c + "&state=" + s.substr(1); },
       E::StateMismatch},
      {"not a URL", [&](auto&, auto&) { return std::string("not a url"); }, E::InvalidResponse},
      {"2,049 bytes",
       [&](auto& c, auto& s) { return r + "?code=" + c + "&state=" + s + "#" + std::string(2049, 'a'); },
       E::InvalidResponse},
  };
  AccountClient client = make_client();
  for (const Row& row : rows) {
    double_.rewrite_redirect(row.rewrite);
    auto result = log_in(client);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name << ": " << error_name(result.error());
    // Checked after each row: a bad redirect is turned down before its code is sent on.
    EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 0) << row.name;
  }
  EXPECT_FALSE(store->peek());
  // With the double's own redirect back in place the same client logs in, which pins the failures
  // on the rewrites.
  double_.rewrite_redirect(nullptr);
  EXPECT_TRUE(log_in(client));
}

TEST_F(NativeLoginTest, ChallengeRepliesAreReadStrictly) {
  struct Row {
    std::string name;
    ScriptedReply reply;
    bool ok;
  };
  // The 65-byte time is 20 characters up to the point, 44 zeros and Z: a valid date-time that
  // fails on length alone. The optional code may have 16 bytes, not 17, and an unknown or repeated
  // key refuses the whole reply.
  const std::vector<Row> rows = {
      {"plain", no_store(R"({"ok":true,"expiresAt":"2026-12-14T01:10:00Z"})"), true},
      {"16-byte code",
       no_store(R"({"ok":true,"expiresAt":"2026-12-14T01:10:00Z","code":"0123456789abcdef"})"), true},
      {"ok false", no_store(R"({"ok":false,"expiresAt":"2026-12-14T01:10:00Z"})"), false},
      {"65-byte expiresAt",
       no_store(R"({"ok":true,"expiresAt":"2026-12-14T01:10:00.)" + std::string(44, '0') + R"(Z"})"), false},
      {"17-byte code",
       no_store(R"({"ok":true,"expiresAt":"2026-12-14T01:10:00Z","code":"0123456789abcdefg"})"), false},
      {"unknown key", no_store(R"({"ok":true,"expiresAt":"2026-12-14T01:10:00Z","x":1})"), false},
      {"repeated key", no_store(R"({"ok":true,"ok":true,"expiresAt":"2026-12-14T01:10:00Z"})"), false},
      {"not a date", no_store(R"({"ok":true,"expiresAt":"tomorrow"})"), false},
      {"missing expiresAt", no_store(R"({"ok":true})"), false},
      {"cacheable",
       ScriptedReply::text(200, "application/json", R"({"ok":true,"expiresAt":"2026-12-14T01:10:00Z"})"),
       false},
  };
  // The 65-byte row really is 65 bytes and otherwise a valid date-time.
  ASSERT_EQ((std::string("2026-12-14T01:10:00.") + std::string(44, '0') + "Z").size(), 65u);
  AccountClient client = make_client();
  // One flow for all rows, as a refused reply does not end it.
  auto pending = client.start_native_authorization().value();
  for (const Row& row : rows) {
    double_.script_sms_request(row.reply);
    auto answer = client.request_native_login_code(pending, kPhone);
    EXPECT_EQ(answer.has_value(), row.ok) << row.name;
    if (!answer) {
      EXPECT_EQ(answer.error(), E::InvalidResponse) << row.name;
    }
  }
  // An error status is read by its code, so it gives RateLimited though it has no no-store header.
  double_.script_sms_request(
      ScriptedReply::text(429, "application/json", R"({"code":"ACCOUNT_RATE_LIMITED"})"));
  EXPECT_EQ(client.request_native_login_code(pending, kPhone).error(), E::RateLimited);
}

// The double grants a scope other than the full one. The client has tokens in hand by then, so
// besides refusing it must give them up: one revocation, of the refresh token, and an empty store.
TEST_F(NativeLoginTest, ALegacyScopeAtLoginIsRevokedAndNothingKept) {
  AccountClient client = make_client();
  double_.set_login_scope(std::string(::orvo::testing::kTestLegacyScope));
  auto result = log_in(client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), E::InvalidResponse);
  EXPECT_FALSE(store->peek());
  ASSERT_EQ(double_.revoked_tokens().size(), 1u);
  EXPECT_TRUE(double_.revoked_tokens()[0].starts_with("refresh-token-"));
}

TEST_F(NativeLoginTest, AnExpiredOrInvalidatedFlowIsRefusedWithNothingSent) {
  AccountClient client = make_client();
  auto pending = client.start_native_authorization().value();
  ASSERT_TRUE(client.request_native_login_code(pending, kPhone));
  const auto sent = double_.server.log().size();
  // Now the clock stands exactly at expires_at, which already counts as expired.
  now += 600;
  EXPECT_EQ(client.verify_native_login_code(pending, kPhone, "138000", kGatewayDeviceName).error(),
            E::LoginFlowExpired);
  now += 1;
  EXPECT_EQ(client.request_native_login_code(pending, kPhone).error(), E::LoginFlowExpired);
  EXPECT_EQ(double_.server.log().size(), sent);

  // A new flow starts from the moved clock and has not expired, so the errors below come from the
  // epoch alone.
  auto fresh = client.start_native_authorization().value();
  // Revoking this device is an exclusive invalidation: it moves the epoch.
  EXPECT_EQ(client.revoke_current_device().error(), E::LoginRequired);
  // Counted after the revocation, so that a request of its own would not blur the comparison.
  const auto before = double_.server.log().size();
  EXPECT_EQ(client.request_native_login_code(fresh, kPhone).error(), E::SessionChanged);
  EXPECT_EQ(client.verify_native_login_code(fresh, kPhone, "138000", kGatewayDeviceName).error(),
            E::SessionChanged);
  EXPECT_EQ(double_.server.log().size(), before);
}

TEST_F(NativeLoginTest, AWrongCodeIsCodeInvalidAndTheFlowStaysUsable) {
  AccountClient client = make_client();
  auto pending = client.start_native_authorization().value();
  ASSERT_TRUE(client.request_native_login_code(pending, kPhone));
  EXPECT_EQ(client.verify_native_login_code(pending, kPhone, "000000", kGatewayDeviceName).error(),
            E::CodeInvalid);
  // The same pending flow and no new code request: the wrong attempt used up neither.
  EXPECT_TRUE(client.verify_native_login_code(pending, kPhone, "138000", kGatewayDeviceName));
}

TEST_F(NativeLoginTest, PersistingWithNothingStoredSignsOutUntilTheNextLogin) {
  AccountClient client = make_client();
  EXPECT_EQ(client.stored_account_session().error(), E::LoginRequired);
  // Persisting with an empty store is more than a failed read: it puts the client in the
  // signed-out state, and a repeat gives the same error.
  EXPECT_EQ(client.persist_account_credentials().error(), E::LoginRequired);
  EXPECT_TRUE(client.state().value().signed_out);
  EXPECT_EQ(client.persist_account_credentials().error(), E::LoginRequired);
  const auto generation = client.state().value().generation;
  ASSERT_TRUE(log_in(client));
  EXPECT_FALSE(client.state().value().signed_out);
  EXPECT_EQ(client.state().value().generation, generation + 1);
  auto persisted = client.persist_account_credentials();
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->scope, kFullScope);
}

TEST_F(NativeLoginTest, APoisonedCoordinatorRefusesToStart) {
  AccountClient client = make_client();
  // A poisoned coordinator blocks the first step already, so there is no pending flow to continue
  // with.
  client.poison_for_test();
  EXPECT_EQ(client.start_native_authorization().error(), E::CoordinationUnavailable);
}

}  // namespace
}  // namespace orvo::desktop::account
