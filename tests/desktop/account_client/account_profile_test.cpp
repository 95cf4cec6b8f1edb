/*
 * Tests how the client reads the signed-in user's profile, changes the nickname and validates the
 * text and identifiers involved. The fixture logs a client in first; the tests then vary the
 * double's replies and check the error, the stored credentials and the requests sent. Replies are
 * read strictly, so an unexpected, missing or mistyped member fails the whole profile. The plain
 * text functions and the fixed JSON record are tested without a client.
 */
#include "desktop/account_client/account_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/account_client/account_client.h"
#include "tests/desktop/account_client/login_fixture.h"

namespace orvo::desktop::account {
namespace {

using nlohmann::json;
using orvo::testing::Gate;
using orvo::testing::ScriptedReply;
using E = AccountClientError;

// Passes every profile check as it stands, so a row can break a single field and know the cause of
// the failure.
json organization(int i) {
  return {{"id", "org-" + std::to_string(i)},
          {"name", "Team " + std::to_string(i)},
          {"status", "active"},
          {"role", "member"},
          {"memberStatus", "active"}};
}

// The list is created as an explicit array, because with no organizations an untouched value would
// be null rather than an empty list.
json profile(int organizations) {
  json me = {{"user", {{"id", "user-1"}, {"displayName", "Ada"}, {"avatarUrl", "https://a.example/x.png"}}},
             {"organizations", json::array()}};
  for (int i = 0; i < organizations; ++i) me["organizations"].push_back(organization(i));
  return me;
}

// Counts pieces, not bytes: 40 times a CJK character gives 120 bytes of UTF-8.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The record is compared as text because the order of its keys is part of the format. Reading it
// back allows white space at the end but no other trailing character.
TEST(AccountProfileRecord, WritesTheFixedKeyOrderAndReadsItBack) {
  AccountMe me{{"user-1", "Ada", ""}, {{"org-1", "Team", "active", "owner", "active"}}};
  const std::string text = account_me_json(me);
  EXPECT_EQ(
      text,
      R"({"user":{"id":"user-1","displayName":"Ada","avatarUrl":""},)"
      R"("organizations":[{"id":"org-1","name":"Team","status":"active","role":"owner","memberStatus":"active"}]})");
  EXPECT_EQ(parse_account_me(text).value(), me);
  EXPECT_EQ(parse_account_me(text + " \n").value(), me);
  EXPECT_EQ(parse_account_me(text + "x").error(), E::InvalidResponse);
}

class AccountProfileTest : public LoginFixture {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so each test can rely on a
  // logged-in client.
  void SetUp() override {
    client.emplace(make_client());
    ASSERT_TRUE(log_in(*client));
  }
  std::optional<AccountClient> client;
};

TEST_F(AccountProfileTest, MeRepliesAreReadStrictlyAndValidated) {
  struct Row {
    // Alters a valid profile of two organizations before it is served; the two size rows replace
    // it altogether.
    std::string name;
    std::function<void(json&)> edit;
    std::optional<E> error;
  };
  // The limits are 256 organizations, 256 bytes of display name and 2,048 of avatar address, each
  // tried one step beyond. A malformed id gives InvalidConfiguration instead of InvalidResponse,
  // the same error validate_identifier returns when called directly.
  const std::vector<Row> rows = {
      {"256 organizations", [](json& me) { me = profile(256); }, std::nullopt},
      {"257 organizations", [](json& me) { me = profile(257); }, E::InvalidResponse},
      {"inactive organization", [](json& me) { me["organizations"][1]["status"] = "suspended"; },
       E::InvalidResponse},
      {"inactive membership", [](json& me) { me["organizations"][0]["memberStatus"] = "invited"; },
       E::InvalidResponse},
      {"unknown role", [](json& me) { me["organizations"][0]["role"] = "guest"; }, E::InvalidResponse},
      {"empty organization name", [](json& me) { me["organizations"][0]["name"] = ""; }, E::InvalidResponse},
      {"user id with a full stop", [](json& me) { me["user"]["id"] = "user.1"; }, E::InvalidConfiguration},
      {"organization id with a blank", [](json& me) { me["organizations"][0]["id"] = "org 1"; },
       E::InvalidConfiguration},
      {"extra key in the user", [](json& me) { me["user"]["email"] = "a@b"; }, E::InvalidResponse},
      {"extra top-level key", [](json& me) { me["x"] = 1; }, E::InvalidResponse},
      {"null display name", [](json& me) { me["user"]["displayName"] = nullptr; }, E::InvalidResponse},
      {"missing avatar", [](json& me) { me["user"].erase("avatarUrl"); }, E::InvalidResponse},
      {"257-byte display name", [](json& me) { me["user"]["displayName"] = std::string(257, 'a'); },
       E::InvalidResponse},
      {"2,049-byte avatar", [](json& me) { me["user"]["avatarUrl"] = std::string(2049, 'a'); },
       E::InvalidResponse},
      {"organizations not a list", [](json& me) { me["organizations"] = json::object(); },
       E::InvalidResponse},
  };
  for (const Row& row : rows) {
    json me = profile(2);
    row.edit(me);
    double_.set_profile(me.dump());
    auto answer = client->account_me();
    EXPECT_EQ(answer.has_value(), !row.error) << row.name;
    if (!answer && row.error) {
      EXPECT_EQ(answer.error(), *row.error) << row.name << ": " << error_name(answer.error());
    }
  }
  // A bad profile says nothing about the login, so none of these replies may remove the
  // credentials.
  EXPECT_TRUE(store->peek());
}

// The 401 row has to stay last: it ends the session, and any row after it would fail for want of
// credentials.
TEST_F(AccountProfileTest, StatusesOfTheMeReply) {
  struct Row {
    int status;
    E error;
    bool keeps_credentials;
  };
  const std::vector<Row> rows = {{403, E::RequestRejected, true},
                                 {503, E::AccountUnavailable, true},
                                 {404, E::InvalidResponse, true},
                                 {401, E::LoginRequired, false}};
  for (const Row& row : rows) {
    double_.server.script("/api/account/me", ScriptedReply::text(row.status, "application/json", "{}"));
    EXPECT_EQ(client->account_me().error(), row.error) << row.status;
    EXPECT_EQ(store->peek().has_value(), row.keeps_credentials) << row.status;
  }
}

// A 401 condemns the token the request was sent with, not the one stored by the time the reply
// arrives. Removing credentials without that comparison would sign the user out of the session
// just begun.
TEST_F(AccountProfileTest, AStaleUnauthorizedReplyLeavesTheNewerCredentials) {
  auto gate = std::make_shared<Gate>();
  ScriptedReply unauthorized = ScriptedReply::text(401, "application/json", "{}");
  // Holds the 401 until the gate opens, which leaves time for the second login.
  unauthorized.hold = gate;
  double_.server.script("/api/account/me", unauthorized);
  AccountResult<AccountMe> answer;
  std::thread reader([&] { answer = client->account_me(); });
  gate->wait_arrivals(1);
  ASSERT_TRUE(log_in(*client));  // a new session while the reply is on its way
  const std::string newer(store->peek()->access_token().view());
  gate->open();
  reader.join();
  // The answer is read only after the join, so the two threads never touch it at once.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), E::SessionChanged);
  ASSERT_TRUE(store->peek());
  EXPECT_EQ(store->peek()->access_token().view(), newer);
}

// The limit is 40 characters after trimming, whatever their size in bytes. Control characters
// inside the name are refused, while those around it are trimmed away like blanks.
TEST_F(AccountProfileTest, NicknamesAreTrimmedCountedAndChecked) {
  struct Row {
    std::string name;
    std::string nickname;
    std::optional<std::string> sent;  // nothing: ProfileInvalid and no request
  };
  // The blanks tried include the no-break space, the C1 next-line control and the ideographic
  // space. The literal is split before Ada because the hex escape would otherwise swallow its
  // letters as further digits.
  const std::vector<Row> rows = {
      {"40 CJK characters", repeat("汉", 40), repeat("汉", 40)},
      {"41 CJK characters", repeat("汉", 41), std::nullopt},
      {"blanks around",
       "\x20\xC2\xA0\xC2\x85"
       "Ada Lovelace\u3000 ",
       "Ada Lovelace"},
      {"line feed around", "\nAda\t", "Ada"},
      {"blanks only", " \xC2\xA0\u3000 ", std::nullopt},
      {"empty", "", std::nullopt},
      {"inner tab", "Ada\tLovelace", std::nullopt},
      {"inner C1 control", "Ada\xC2\x9Fx", std::nullopt},
      {"not UTF-8", "Ada\xFF", std::nullopt},
  };
  for (const Row& row : rows) {
    // Counts all requests to this path, whatever their method, so a refused name is checked
    // against the count just before the call and not against zero.
    const int patches_before = double_.requests_to("/api/account/me");
    auto answer = client->update_account_profile(row.nickname);
    if (row.sent) {
      ASSERT_TRUE(answer) << row.name << ": " << error_name(answer.error());
      EXPECT_EQ(answer->user.display_name, *row.sent) << row.name;
      // The body must hold the trimmed name and nothing else.
      EXPECT_EQ(json::parse(double_.server.log().back().body), json({{"displayName", *row.sent}}))
          << row.name;
      EXPECT_EQ(double_.server.log().back().method, "PATCH");
    } else {
      ASSERT_FALSE(answer) << row.name;
      EXPECT_EQ(answer.error(), E::ProfileInvalid) << row.name;
      EXPECT_EQ(double_.requests_to("/api/account/me"), patches_before) << row.name;
    }
  }
}

TEST_F(AccountProfileTest, TheUpdateNeedsTheWriteScopeAndTheSameNameBack) {
  // A reply that trimmed differently.
  double_.script_profile_patch(ScriptedReply::text(
      200, "application/json",
      R"({"user":{"id":"user-1","displayName":"Ada ","avatarUrl":""},"organizations":[]})"));
  // The name in the reply must equal the one sent, byte for byte, so a trailing blank makes the
  // reply invalid.
  EXPECT_EQ(client->update_account_profile("Ada").error(), E::InvalidResponse);
  struct Row {
    int status;
    E error;
  };
  // On this endpoint a 403 means the write permission is missing, while reading the profile
  // reports it as RequestRejected. A status with no meaning of its own, such as 409, becomes
  // InvalidResponse.
  for (const Row& row : std::vector<Row>{{400, E::ProfileInvalid},
                                         {422, E::ProfileInvalid},
                                         {403, E::ProfileWriteRequired},
                                         {429, E::RateLimited},
                                         {500, E::AccountUnavailable},
                                         {409, E::InvalidResponse}}) {
    double_.script_profile_patch(ScriptedReply::text(row.status, "application/json", "{}"));
    EXPECT_EQ(client->update_account_profile("Ada").error(), row.error) << row.status;
  }

  // Credentials of the legacy scope: refused before anything is sent.
  auto pair = double_.mint();
  // Replaces the login made in SetUp. The access token is still valid for an hour, so the scope
  // alone causes the refusal.
  store->set(StoredCredentials::with_refresh_state(
                 core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), now + 3600,
                 now + 86'400, std::string(::orvo::testing::kTestLegacyScope), true, std::nullopt)
                 .value());
  // Compares the whole log, so a refresh or any other request before the refusal would be noticed
  // too.
  const auto sent = double_.server.log().size();
  EXPECT_EQ(client->update_account_profile("Ada").error(), E::ProfileWriteRequired);
  EXPECT_EQ(double_.server.log().size(), sent);
}

TEST(AccountProfileText, DisplayTextAndIdentifiers) {
  struct Row {
    std::string text;
    bool ok;
  };
  // Surrounding blanks are allowed because this check does not trim, but text made only of blanks
  // is not. Control characters are refused even at the end, and the limit includes its last byte:
  // 256 passes, 257 fails.
  const std::vector<Row> rows = {{std::string(256, 'a'), true},
                                 {std::string(257, 'a'), false},
                                 {"   ", false},
                                 {"Ada\n", false},
                                 {" Ada ", true},
                                 {"\xC2\xA0"
                                  "Ada",
                                  true},
                                 {"A\x7F", false},
                                 {"", false}};
  for (const Row& row : rows) EXPECT_EQ(valid_display_text(row.text, 256), row.ok) << row.text;
  // Identifiers take 1 to 128 characters, among them letters, digits, hyphen and underscore, but
  // no full stop.
  EXPECT_TRUE(validate_identifier("A-z_09"));
  EXPECT_TRUE(validate_identifier(std::string(128, 'a')));
  EXPECT_EQ(validate_identifier(std::string(129, 'a')).error(), E::InvalidConfiguration);
  EXPECT_EQ(validate_identifier("").error(), E::InvalidConfiguration);
  EXPECT_EQ(validate_identifier("a.b").error(), E::InvalidConfiguration);
}

}  // namespace
}  // namespace orvo::desktop::account
