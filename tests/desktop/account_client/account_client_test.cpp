/*
 * Drives the account client through configuration, token refresh, session invalidation, revocation
 * and authorized calls against a local HTTPS double. The tests put credentials straight into a
 * shared memory store, call the client, then look at both ends: what the double logged and what is
 * left in the store. Time comes from a clock the fixture controls, while waiting deadlines use the
 * real steady clock. Gates hold a reply back where a test needs a second action during a refresh.
 */
#include "desktop/account_client/account_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/support/account_double.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::account {
namespace {

using orvo::testing::AccountDouble;
using orvo::testing::Gate;
using orvo::testing::ScriptedReply;
using E = AccountClientError;

constexpr std::uint64_t kNow = 1'800'000'000;

// Clients made in one test share the store, the clock and the double, so a later client sees the
// credentials an earlier one left or removed.
class AccountClientTest : public ::testing::Test {
 protected:
  // The transport is real and only the server is a double. The clock lambda captures this fixture,
  // so a client must not be used after the fixture is gone.
  AccountClient make_client() {
    auto config =
        AccountClientConfig::create(double_.server.origin(), "https://gateway.example/base/").value();
    return AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[this]() -> AccountResult<std::uint64_t> { return now.load(); }});
  }

  // Credentials as a login would have left them, their access part expiring in `seconds`.
  AccountDouble::Pair sign_in(std::uint64_t seconds, bool refresh_enabled = true) {
    // Writes to the store directly and replaces whatever was there, including a pending refresh
    // attempt id. With 30 seconds the access token expires at 1,800,000,030 and the refresh token
    // at 1,800,086,400.
    AccountDouble::Pair pair = double_.mint();
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), now + seconds,
                   now + 86'400, std::string(kFullScope), refresh_enabled, std::nullopt)
                   .value());
    return pair;
  }

  // Members are built in this order and destroyed in reverse, so the trust setting is in place
  // before the double exists and outlasts it.
  orvo::testing::TrustTestCa trust;
  AccountDouble double_;
  // Atomic because the clock lambda may be called from several client threads at once.
  std::atomic<std::uint64_t> now{kNow};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
};

// Surrounding blanks, upper case and the default port are tolerated. The account origin may have
// no path beyond a slash, while the gateway may have one. Even an empty query or fragment, a bare
// ? or #, is refused.
TEST(AccountClientConfig, OnlyHttpsServiceAddressesAreAccepted) {
  struct Row {
    std::string origin;
    std::string gateway;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"https://account.example", "https://gateway.example/", true},
      {"https://account.example/", "https://gateway.example/base/path", true},
      {" HTTPS://Account.Example:443/ ", "https://gateway.example", true},
      {"https://account.example/api", "https://gateway.example/", false},
      {"http://account.example/", "https://gateway.example/", false},
      {"http://127.0.0.1/", "https://gateway.example/", false},
      {"https://user@account.example/", "https://gateway.example/", false},
      {"https://u:p@account.example/", "https://gateway.example/", false},
      {"https://account.example/?", "https://gateway.example/", false},
      {"https://account.example/#", "https://gateway.example/", false},
      {"https://account.example/", "https://gateway.example/?q=1", false},
      {"https://account.example/", "http://gateway.example/", false},
      {"not a url", "https://gateway.example/", false},
  };
  for (const Row& row : rows) {
    auto config = AccountClientConfig::create(row.origin, row.gateway);
    EXPECT_EQ(config.has_value(), row.ok) << row.origin << " " << row.gateway;
    if (!config) {
      EXPECT_EQ(config.error(), E::InvalidConfiguration);
    }
  }
}

// Names under .invalid are reserved and never resolve, so an unconfigured client fails as
// unavailable instead of reaching some real host.
TEST(AccountClientConfig, UnsetVariablesTakeUnreachableDefaults) {
  orvo::testing::ScopedEnvironment origin(std::string(kAccountOriginVariable), std::nullopt);
  // A blank value counts as unset and takes the default too.
  orvo::testing::ScopedEnvironment gateway(std::string(kGatewayUrlVariable), " ");
  auto config = AccountClientConfig::from_environment();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->account_origin.href(), "https://account.orvo.invalid/");
  EXPECT_EQ(config->gateway_url.href(), "https://gateway.orvo.invalid/");
  auto client = AccountClient::create(*config, std::make_shared<MemoryTokenStore>()).value();
  auto answer =
      client.execute_unauthorized_account_json("/api/account/native/request", core::SecretText("{}"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(code(answer.error()), "ACCOUNT_UNAVAILABLE");
}

// The http address points at a port that is really listening, so the empty log shows that nothing
// was sent.
TEST(AccountClientConfig, AnHttpOriginIsNotConfiguredAndSendsNothing) {
  orvo::testing::HttpsDouble server;
  std::string http_origin = "http://127.0.0.1:" + std::to_string(server.port());
  orvo::testing::ScopedEnvironment origin(std::string(kAccountOriginVariable), http_origin);
  auto config = AccountClientConfig::from_environment();
  ASSERT_FALSE(config);
  EXPECT_EQ(account_error(config.error()).code(), "ACCOUNT_NOT_CONFIGURED");
  EXPECT_TRUE(server.log().empty());
}

TEST(AccountReplyChecks, ContentTypeAndNoStoreRules) {
  struct Row {
    std::optional<std::string> type;
    bool ok;
  };
  // The media type is trimmed and compared without regard to case, and parameters after the
  // semicolon are ignored. A longer subtype such as json-seq must not pass as json.
  const std::vector<Row> types = {{"application/json", true},
                                  {" APPLICATION/JSON ; charset=utf-8", true},
                                  {"application/json-seq", false},
                                  {"text/json", false},
                                  {std::nullopt, false}};
  for (const Row& row : types)
    EXPECT_EQ(require_json_content_type(row.type).has_value(), row.ok) << *row.type;
  struct NoStore {
    std::optional<std::string> cache;
    std::optional<std::string> pragma;
    bool ok;
  };
  const std::vector<NoStore> rows = {
      {"private, no-store", "No-Cache", true}, {"no-store", "no-cache", true},
      {"NO-STORE", "no-cache", false},         {"no-store", " no-cache", false},
      {"no-store", std::nullopt, false},       {std::nullopt, "no-cache", false},
      {"no-storex", "no-cache", false}};
  for (const NoStore& row : rows) {
    http::HttpResponse response;
    response.content_type = "application/json";
    response.cache_control = row.cache;
    response.pragma = row.pragma;
    EXPECT_EQ(require_account_no_store_json(response).has_value(), row.ok)
        << row.cache.value_or("-") << " / " << row.pragma.value_or("-");
  }
  // An empty value is kept as b=, but an empty name is refused.
  EXPECT_EQ(encode_form({{"a", "x y"}, {"b", ""}}).value().view(), "a=x+y&b=");
  EXPECT_EQ(encode_form({{"", "x"}}).error(), E::InvalidConfiguration);
  // The length is given explicitly because a view built from the literal alone would end at the
  // NUL and hide it.
  EXPECT_EQ(encode_form({{"a", std::string_view("x\0y", 3)}}).error(), E::InvalidConfiguration);
  // The value alone has 65,536 bytes, and the name and equals sign bring the form to 65,538.
  std::string big(65'536, 'a');
  EXPECT_EQ(encode_form({{"k", big}}).error(), E::RequestTooLarge);
}

// With 30 seconds left each caller finds the token due for refresh. One of them must do it while
// the others take its result, even though each thread works on its own copy of the client:
// coordination has to be shared between copies.
TEST_F(AccountClientTest, ThirtyTwoCallersShareOneRefresh) {
  AccountClient client = make_client();
  sign_in(30);
  constexpr int kThreads = 32;
  std::latch start(kThreads);
  std::vector<std::optional<std::string>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The captured copy is const inside the lambda, so the thread makes a non-const one to call.
    // The index is captured by value because the loop keeps changing it.
    threads.emplace_back([&, i, copy = client] {
      AccountClient mine = copy;
      // Releases the threads together once the last has arrived, so that their calls overlap.
      start.arrive_and_wait();
      auto credential = mine.current_access_token_before(std::nullopt);
      // Each thread writes only its own element, so no lock is needed. A failed call leaves its
      // element empty and fails the comparison at the end.
      if (credential) tokens[i] = std::string(credential->access_token.view());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 1);
  auto stored = store->peek();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->refresh_attempt_id());
  for (const auto& token : tokens) EXPECT_EQ(token, std::string(stored->access_token().view()));
}

// Pins the refresh threshold on both sides: at 61 seconds the stored token is returned untouched,
// at 60 it is replaced.
TEST_F(AccountClientTest, SixtySecondsLeftRefreshesSixtyOneDoNot) {
  AccountClient client = make_client();
  auto pair = sign_in(61);
  EXPECT_EQ(client.current_access_token_before(std::nullopt).value().access_token.view(), pair.access_token);
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 0);
  sign_in(60);
  auto refreshed = client.current_access_token_before(std::nullopt).value();
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 1);
  EXPECT_EQ(refreshed.generation, 1u);
  // The clock stands still during the test, so the new expiry is exact: 1,800,000,000 plus 3,600.
  EXPECT_EQ(store->peek()->access_expires_at(), kNow + 3600);
  // A passed deadline still gets a token that needs no refresh.
  EXPECT_TRUE(client.current_access_token_before(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  const auto log = double_.server.log();
  auto form = core::url::decode_form(log.back().body);
  // The fields are checked by position, so their order in the body is fixed as well as their
  // names.
  ASSERT_EQ(form.size(), 4u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "refresh_token"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"client_id", "orvo-plen-desktop"}));
  EXPECT_EQ(form[2].first, "refresh_token");
  EXPECT_EQ(form[3].first, "refresh_attempt_id");
  // The id cannot be known beforehand, so only its length is compared with that of a freshly made
  // one.
  EXPECT_TRUE(core::new_id().size() == form[3].second.size());
  EXPECT_EQ(log.back().header("content-type"), "application/x-www-form-urlencoded");
}

// The attempt id is stored before the request leaves and stays there when the answer is lost. The
// next call finds it and repeats the same request, so the server can recognise the repetition and
// replay its answer instead of seeing a used refresh token.
TEST_F(AccountClientTest, ALostAnswerIsRepeatedWithTheSameAttemptAndReplayed) {
  AccountClient client = make_client();
  sign_in(30);
  double_.drop_next_refresh();
  auto lost = client.current_access_token_before(std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(code(lost.error()), "ACCOUNT_UNAVAILABLE");
  auto pending = store->peek();
  ASSERT_TRUE(pending && pending->refresh_attempt_id());
  std::string attempt = *pending->refresh_attempt_id();
  auto again = client.current_access_token_before(std::nullopt);
  ASSERT_TRUE(again) << error_name(again.error());
  auto log = double_.server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(core::url::decode_form(log[1].body)[3].second, attempt);
  // Equality of the whole form shows that the refresh token was repeated along with the attempt
  // id.
  EXPECT_EQ(core::url::decode_form(log[0].body), core::url::decode_form(log[1].body));
  // Storing the new pair clears the pending attempt, so the next refresh starts with an id of its
  // own.
  EXPECT_FALSE(store->peek()->refresh_attempt_id());
  EXPECT_EQ(again->access_token.view(), store->peek()->access_token().view());
}

// Only a 400 with a JSON invalid_grant proves the session is over and removes the credentials.
// Other failures, malformed successes among them, count as an unavailable service and leave the
// session for a later try.
TEST_F(AccountClientTest, RefreshRepliesDecideWhetherCredentialsStay) {
  auto token_reply = [](int status, std::string type, std::string body, bool no_store = true) {
    ScriptedReply reply = ScriptedReply::text(status, std::move(type), std::move(body));
    if (no_store) {
      reply.headers.emplace_back("Cache-Control", "no-store");
      reply.headers.emplace_back("Pragma", "no-cache");
    }
    return reply;
  };
  // Starts with a comma and lacks the closing brace, so a row can put another beginning before it
  // or a further member after it. The expires_in 60 row spells out its whole body because the tail
  // fixes 3,600.
  const std::string good_tail =
      R"(,"expires_in":3600,"refresh_token":"refresh-token-new-0123456789","refresh_expires_in":86400,"scope":")" +
      std::string(kFullScope) + "\"";
  const std::string good =
      R"({"token_type":"Bearer","access_token":"access-token-new-0123456789")" + good_tail + "}";
  struct Row {
    std::string name;
    ScriptedReply reply;
    std::optional<E> error;
    bool kept;
  };
  std::vector<Row> rows = {
      {"400 invalid_grant", token_reply(400, "application/json", R"({"error":"invalid_grant"})"),
       E::LoginRequired, false},
      {"401 invalid_grant", token_reply(401, "application/json", R"({"error":"invalid_grant"})"),
       E::AccountUnavailable, true},
      {"400 other error", token_reply(400, "application/json", R"({"error":"invalid_request"})"),
       E::AccountUnavailable, true},
      {"invalid_grant as text/plain", token_reply(400, "text/plain", R"({"error":"invalid_grant"})"),
       E::AccountUnavailable, true},
      {"invalid_grant with charset",
       token_reply(400, "application/json; charset=utf-8",
                   R"({"error":"invalid_grant","error_description":"x"})"),
       E::LoginRequired, false},
      {"no pragma",
       [&] {
         ScriptedReply r = ScriptedReply::text(200, "application/json", good);
         r.headers.emplace_back("Cache-Control", "no-store");
         return r;
       }(),
       E::AccountUnavailable, true},
      {"bearer in lower case",
       token_reply(
           200, "application/json",
           R"({"token_type":"bearer","access_token":"access-token-new-0123456789")" + good_tail + "}"),
       E::AccountUnavailable, true},
      {"expires_in 60",
       token_reply(
           200, "application/json",
           R"({"token_type":"Bearer","access_token":"access-token-new-0123456789","expires_in":60,"refresh_token":"refresh-token-new-0123456789","refresh_expires_in":86400,"scope":")" +
               std::string(kFullScope) + "\"}"),
       E::AccountUnavailable, true},
      {"extra member",
       token_reply(200, "application/json",
                   R"({"token_type":"Bearer","access_token":"access-token-new-0123456789")" + good_tail +
                       R"(,"x":1})"),
       E::AccountUnavailable, true},
      {"503", token_reply(503, "application/json", "{}"), E::AccountUnavailable, true},
      {"good", token_reply(200, "application/json", good), std::nullopt, true},
  };
  for (Row& row : rows) {
    AccountClient client = make_client();
    // Needed in each pass, since the row before may have removed the credentials or left an
    // attempt id pending.
    sign_in(30);
    double_.override_refresh(row.reply);
    auto credential = client.current_access_token_before(std::nullopt);
    if (row.error) {
      ASSERT_FALSE(credential) << row.name;
      EXPECT_EQ(credential.error(), *row.error) << row.name;
    } else {
      ASSERT_TRUE(credential) << row.name << ": " << error_name(credential.error());
      EXPECT_EQ(credential->access_token.view(), "access-token-new-0123456789");
    }
    EXPECT_EQ(store->peek().has_value(), row.kept) << row.name;
    // The attempt id must survive these failures, or the next call could not repeat the same
    // attempt.
    if (row.error == E::AccountUnavailable) {
      EXPECT_TRUE(store->peek()->refresh_attempt_id()) << row.name;
    }
  }
}

// The deadline limits how long a caller waits for somebody else's refresh, not the refresh itself,
// which goes on and stores its result.
TEST_F(AccountClientTest, AWaiterWithABudgetGivesUpWhileTheRefreshCompletes) {
  AccountClient client = make_client();
  sign_in(30);
  auto gate = std::make_shared<Gate>();
  double_.hold_next_refresh(gate);
  std::optional<AccountResult<AccessCredential>> refresher;
  std::thread first([&] { refresher = client.current_access_token_before(std::nullopt); });
  // Makes sure the refresh is already at the server. Without this the call below might start the
  // refresh itself instead of waiting for one.
  gate->wait_arrivals(1);
  auto waiter =
      client.current_access_token_before(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(waiter);
  // Running out of budget has its own code, distinct from an unavailable account service.
  EXPECT_EQ(code(waiter.error()), "AGENT_CONTEXT_TOO_LARGE");
  EXPECT_EQ(message(waiter.error()), "Agent 处理时间已超过当前任务上限");
  // Must come before the join, because the first thread is still waiting for the reply held back
  // by the gate.
  gate->open();
  first.join();
  ASSERT_TRUE(refresher && refresher->has_value());
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 1);
  EXPECT_EQ((*refresher)->access_token.view(), store->peek()->access_token().view());
}

// Whoever ends a session must win over a refresh already under way. Otherwise the refresh would
// store a new pair after the invalidation and sign the user in again.
TEST_F(AccountClientTest, AnInvalidationDuringTheRefreshDiscardsTheNewTokens) {
  AccountClient client = make_client();
  auto pair = sign_in(30);
  auto gate = std::make_shared<Gate>();
  double_.hold_next_refresh(gate);
  std::optional<AccountResult<AccessCredential>> refresher;
  std::thread first([&] { refresher = client.current_access_token_before(std::nullopt); });
  gate->wait_arrivals(1);
  auto invalidation = client.begin_session_invalidation(false, std::nullopt, true);
  ASSERT_TRUE(invalidation);
  // A second exclusive invalidation is refused while the first runs.
  EXPECT_EQ(client.begin_session_invalidation(false, std::nullopt, true).error(), E::LoginRequired);
  gate->open();
  first.join();
  ASSERT_TRUE(refresher && !refresher->has_value());
  EXPECT_EQ(code(refresher->error()), "ACCOUNT_LOGIN_REQUIRED");
  // Beginning an invalidation leaves the stored credentials alone; they go when it is finished.
  ASSERT_TRUE(store->peek());
  EXPECT_EQ(store->peek()->refresh_token().view(), pair.refresh_token);  // the new pair was not stored
  // Finishing takes the generation handed out by the matching begin call.
  EXPECT_EQ(client.finish_session_invalidation(invalidation->generation, true).value(), true);
  EXPECT_FALSE(store->peek());
  auto snapshot = client.state().value();
  // The refused second invalidation does not count, so the epoch is 1 after two attempts.
  EXPECT_EQ(snapshot.invalidation_epoch, 1u);
  EXPECT_TRUE(snapshot.signed_out);
  EXPECT_FALSE(snapshot.invalidating);
}

// Covers sessions that cannot be refreshed: the access token is used for as long as it is valid,
// and after that the credentials are removed without asking the server.
TEST_F(AccountClientTest, SessionsEndWithoutAValidRefresh) {
  struct Row {
    std::string name;
    std::uint64_t access_in;
    bool refresh_enabled;
    std::int64_t refresh_in;
    std::optional<E> error;
  };
  // In the first row 10 seconds are left, under the 60-second threshold, yet the token is returned
  // because refreshing is off.
  const std::vector<Row> rows = {
      {"refresh off, still valid", 10, false, 86'400, std::nullopt},
      {"refresh off, expired", 0, false, 86'400, E::LoginRequired},
      {"refresh token expired", 0, true, 0, E::LoginRequired},
  };
  for (const Row& row : rows) {
    AccountClient client = make_client();
    auto pair = double_.mint();
    // Zero marks an expired token here and becomes now - 10. For the refresh token below zero
    // means now itself, so a token that expires at this very second is already expired.
    std::uint64_t access_at = row.access_in == 0 ? now - 10 : now + row.access_in;
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), access_at,
                   row.refresh_in == 0 ? now.load() : now + row.refresh_in, std::string(kFullScope),
                   row.refresh_enabled, std::nullopt)
                   .value());
    auto credential = client.current_access_token_before(std::nullopt);
    EXPECT_EQ(credential.has_value(), !row.error) << row.name;
    if (row.error) {
      EXPECT_EQ(credential.error(), *row.error) << row.name;
      EXPECT_FALSE(store->peek()) << row.name;
      // A second call finds the store empty and must give the same answer.
      EXPECT_EQ(client.current_access_token_before(std::nullopt).error(), E::LoginRequired) << row.name;
    }
  }
  // The count covers all rows, including the one with refresh enabled, whose refresh token has run
  // out.
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 0);
  AccountClient empty = make_client();
  store->set(std::nullopt);
  EXPECT_EQ(empty.current_access_token_before(std::nullopt).error(), E::LoginRequired);
}

// A refresh sent without a stored attempt id could not be repeated after a lost answer. So when
// the id cannot be written, nothing is sent and the session ends.
TEST_F(AccountClientTest, AnAttemptIdThatCannotBeStoredEndsTheSession) {
  AccountClient client = make_client();
  sign_in(30);
  // Fails a single write, the one for the attempt id, so the removal of the credentials afterwards
  // still works.
  store->fail_next_store(TokenStoreError::Unavailable);
  EXPECT_EQ(client.current_access_token_before(std::nullopt).error(), E::CredentialStoreUnavailable);
  EXPECT_FALSE(store->peek());
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 0);
  AccountClient poisoned = make_client();
  poisoned.poison_for_test();
  EXPECT_EQ(poisoned.current_access_token_before(std::nullopt).error(), E::CoordinationUnavailable);
}

// The credentials are dropped locally even when the server refuses or fails; the caller still gets
// the error. Only 204 is success, so a 200 with a body is reported as a runtime error.
TEST_F(AccountClientTest, RevokingAllSessionsClearsTheCredentialsWhateverTheAnswer) {
  struct Row {
    std::string name;
    ScriptedReply reply;
    std::optional<std::string> code;
  };
  const std::vector<Row> rows = {
      {"204", ScriptedReply::text(204, "", ""), std::nullopt},
      {"200", ScriptedReply::text(200, "application/json", "{}"), "ACCOUNT_RUNTIME_ERROR"},
      {"403", ScriptedReply::text(403, "", ""), "ACCOUNT_REQUEST_REJECTED"},
      {"502", ScriptedReply::text(502, "", ""), "ACCOUNT_UNAVAILABLE"},
  };
  for (const Row& row : rows) {
    AccountClient client = make_client();
    // An hour of validity keeps a refresh out of the way, so the last logged request is the
    // revocation and carries this access token.
    auto pair = sign_in(3600);
    double_.set_revoke_all_reply(row.reply);
    auto revoked = client.revoke_all_devices();
    EXPECT_EQ(revoked.has_value(), !row.code) << row.name;
    if (row.code && !revoked) {
      EXPECT_EQ(code(revoked.error()), *row.code) << row.name;
    }
    EXPECT_FALSE(store->peek()) << row.name;
    auto request = double_.server.log().back();
    EXPECT_EQ(request.path, "/api/account/sessions/revoke-all");
    EXPECT_EQ(request.header("authorization"), "Bearer " + pair.access_token);
    EXPECT_EQ(request.body, "");
  }
  // The last row emptied the shared store, so this client starts without credentials.
  AccountClient signed_out = make_client();
  EXPECT_EQ(signed_out.revoke_all_devices().error(), E::LoginRequired);
}

TEST_F(AccountClientTest, RevokingThisDeviceForgetsTheCredentialsEvenWhenUnreachable) {
  AccountClient client = make_client();
  auto pair = sign_in(3600);
  // The refresh token is the one revoked, named as such by the type hint, and the access token
  // does not appear in the form.
  ASSERT_TRUE(client.revoke_current_device());
  auto form = core::url::decode_form(double_.server.log().back().body);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"client_id", "orvo-plen-desktop"},
                                                                    {"token", pair.refresh_token},
                                                                    {"token_type_hint", "refresh_token"}}));
  EXPECT_FALSE(store->peek());
  EXPECT_EQ(client.revoke_current_device().error(), E::LoginRequired);

  sign_in(3600);
  // From here no request can be answered. The call must report that, yet still forget the
  // credentials.
  double_.server.stop();
  auto unreachable = client.revoke_current_device();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(code(unreachable.error()), "ACCOUNT_UNAVAILABLE");
  EXPECT_FALSE(store->peek());
}

TEST_F(AccountClientTest, ServiceCallsCheckTheirInputsAndPassEveryStatus) {
  AccountClient client = make_client();
  sign_in(3600);
  double_.server.script("/v1/thing", ScriptedReply::text(401, "application/json", "{\"x\":1}"));
  auto url = core::url::parse(double_.server.origin() + "/v1/thing?page=2").value();
  // A line feed in a header value could begin a header of its own, so the value is refused before
  // anything is sent.
  auto bad_header =
      client.execute_authorized_service(ServiceMethod::Get, url, {{"x-orvo-device-id", "a\nb"}}, {});
  EXPECT_EQ(bad_header.error(), E::InvalidConfiguration);
  auto empty_header =
      client.execute_authorized_service(ServiceMethod::Get, url, {{"x-orvo-device-id", ""}}, {});
  EXPECT_EQ(empty_header.error(), E::InvalidConfiguration);
  // One byte over 16 MiB, which is 16,777,216 bytes.
  auto too_large = client.execute_authorized_service(ServiceMethod::Post, url, {},
                                                     core::SecretText(std::string(16'777'217, 'b')));
  EXPECT_EQ(too_large.error(), E::RequestTooLarge);
  // Shows that the three refused calls never reached the server.
  EXPECT_TRUE(double_.server.log().empty());
  auto answered =
      client.execute_authorized_service(ServiceMethod::Get, url, {{"x-orvo-device-id", "device-1"}}, {});
  ASSERT_TRUE(answered);
  // A service's 401 is handed to the caller as an ordinary answer and leaves the session alone,
  // unlike a 401 on an account JSON call.
  EXPECT_EQ(answered->status, 401);
  EXPECT_TRUE(store->peek());
  auto logged = double_.server.log().back();
  EXPECT_EQ(logged.header("accept"), "application/json");
  EXPECT_EQ(logged.header("x-orvo-device-id"), "device-1");
}

TEST_F(AccountClientTest, AnAccountJsonCallAnsweredUnauthorizedEndsTheSession) {
  AccountClient client = make_client();
  sign_in(3600);
  double_.server.script("/api/account/phone/verify", ScriptedReply::text(401, "application/json", "{}"));
  auto answer = client.execute_authorized_account_json("/api/account/phone/verify", core::SecretText("{}"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), E::LoginRequired);
  EXPECT_FALSE(store->peek());
  // The session has just ended, so the missing login is reported even though the path is not
  // absolute.
  EXPECT_EQ(client.execute_authorized_account_json("relative", core::SecretText("{}")).error(),
            E::LoginRequired);
}

}  // namespace
}  // namespace orvo::desktop::account
