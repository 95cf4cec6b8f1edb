/*
 * Checks the two translations that account errors go through: from an enum value to its name and
 * command error, and from an HTTP reply of the native login endpoints to an enum value. The first
 * is compared with a golden file in the source tree, the second with a table of replies built in
 * memory. Both tests call plain functions, so no server, client or token store takes part.
 */
#include "desktop/account_client/account_client_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include "tests/support/test_paths.h"

namespace orvo::desktop::account {
namespace {

// A golden line's position is the numeric value of its enumerator, so reordering the enum or
// inserting a value in the middle fails here until the golden file follows.
TEST(AccountClientError, EveryValueAnswersItsGoldenCommandError) {
  std::ifstream golden(std::string(ORVO_SOURCE_DIR) +
                       "/tests/desktop/account_client/account_errors.golden.jsonl");
  ASSERT_TRUE(golden);
  std::string line;
  std::size_t index = 0;
  while (std::getline(golden, line)) {
    auto expected = nlohmann::json::parse(line);
    // Stops at the first line out of step, because the cast below would pair each later line with
    // the wrong enumerator.
    ASSERT_EQ(expected["index"], index);
    auto value = static_cast<AccountClientError>(index);
    EXPECT_EQ(error_name(value), expected["value"].get<std::string>());
    CommandError error = account_error(value);
    auto answer = nlohmann::json::parse(error.to_json());
    // Compares whole objects, so an additional member in the JSON fails just like a wrong code or
    // message.
    EXPECT_EQ(answer, (nlohmann::json{{"code", expected["code"]}, {"message", expected["message"]}}))
        << expected["value"];
    EXPECT_FALSE(error.diagnostic_id().has_value());
    ++index;
  }
  // The loop cannot notice an enumerator without a golden line: with 20 lines and a count of 21,
  // each line would pass and only this check would fail.
  EXPECT_EQ(index, kAccountClientErrorCount);
}

http::HttpResponse reply(std::uint16_t status, std::optional<std::string> content_type, std::string body) {
  http::HttpResponse response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = core::SecretText(std::move(body));
  return response;
}

// The code goes into the JSON unescaped, so callers must pass text without quotes or backslashes.
std::string envelope(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"m","requestId":"r"}})";
}

// Each reply is mapped with both flag values. The two columns differ only for a 400 without a
// usable code: the request endpoint then reports RequestRejected, the verify endpoint CodeInvalid.
TEST(AccountClientError, NativeLoginRepliesMapByCodeThenStatus) {
  const std::string json = "application/json";
  struct Row {
    std::string name;
    http::HttpResponse response;
    AccountClientError request_endpoint;
    AccountClientError verify_endpoint;
  };
  using E = AccountClientError;
  std::vector<Row> rows;
  // A 503 outranks a readable code in the body, and the 429 row below shows the same for rate
  // limiting.
  rows.push_back({"503 with a code", reply(503, json, envelope("ACCOUNT_CODE_INVALID")),
                  E::AccountUnavailable, E::AccountUnavailable});
  rows.push_back({"400 attempts exceeded", reply(400, json, envelope("ACCOUNT_CODE_ATTEMPTS_EXCEEDED")),
                  E::CodeInvalid, E::CodeInvalid});
  rows.push_back({"400 unreadable", reply(400, json, "not json"), E::RequestRejected, E::CodeInvalid});
  rows.push_back({"429 signup code", reply(429, json, envelope("ACCOUNT_SIGNUP_NOT_ALLOWED")), E::RateLimited,
                  E::RateLimited});
  rows.push_back({"403 signup code", reply(403, json, envelope("ACCOUNT_SIGNUP_NOT_ALLOWED")),
                  E::SignupNotAllowed, E::SignupNotAllowed});
  rows.push_back(
      {"403 without code", reply(403, std::nullopt, ""), E::SignupNotAllowed, E::SignupNotAllowed});
  // The media type is matched in lower case here, unlike in require_json_content_type, which
  // accepts upper case too.
  rows.push_back({"400 upper-case type ignored",
                  reply(400, "APPLICATION/JSON", envelope("ACCOUNT_RATE_LIMITED")), E::RequestRejected,
                  E::CodeInvalid});
  rows.push_back({"charset parameter read",
                  reply(401, "application/json; charset=utf-8", envelope("ACCOUNT_LOGIN_REQUEST_MISMATCH")),
                  E::LoginFlowExpired, E::LoginFlowExpired});
  rows.push_back(
      {"extra member means no code",
       reply(400, json, R"({"error":{"code":"ACCOUNT_RATE_LIMITED","message":"m","requestId":"r","x":1}})"),
       E::RequestRejected, E::CodeInvalid});
  rows.push_back(
      {"duplicate member means no code",
       reply(410, json,
             R"({"error":{"code":"ACCOUNT_RATE_LIMITED","code":"x","message":"m","requestId":"r"}})"),
       E::LoginFlowExpired, E::LoginFlowExpired});
  rows.push_back({"native login off", reply(400, json, envelope("ACCOUNT_NATIVE_AUTH_DISABLED")),
                  E::InvalidConfiguration, E::InvalidConfiguration});
  rows.push_back({"404 plain", reply(404, std::nullopt, ""), E::RequestRejected, E::RequestRejected});
  rows.push_back({"200 plain", reply(200, std::nullopt, ""), E::RequestRejected, E::RequestRejected});
  rows.push_back({"429 plain", reply(429, std::nullopt, ""), E::RateLimited, E::RateLimited});
  rows.push_back({"410 plain", reply(410, std::nullopt, ""), E::LoginFlowExpired, E::LoginFlowExpired});
  // One letter short of the media type, to catch a comparison that stops at the end of the shorter
  // string.
  rows.push_back({"short content type", reply(400, "application/jso", envelope("ACCOUNT_RATE_LIMITED")),
                  E::RequestRejected, E::CodeInvalid});
  for (const Row& row : rows) {
    EXPECT_EQ(map_native_api_error(row.response, false), row.request_endpoint) << row.name;
    EXPECT_EQ(map_native_api_error(row.response, true), row.verify_endpoint) << row.name;
  }
}

}  // namespace
}  // namespace orvo::desktop::account
