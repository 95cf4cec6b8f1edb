/*
 * Pins the broker's exchange format in both directions: JSON text for requests and responses, and
 * the four-byte frame length prefix. Readers are fed literal text and judged by whether they
 * accept it, while writers are compared character for character, so member order and spacing are
 * part of what is fixed. The tests share only the secret constant and no state.
 */
#include "core/local_agent/broker_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orvo::core::local_agent {
namespace {

// Sixty-four hex digits, the form secret_has_form accepts. Reading a request does not demand that
// form, since cases below pass with the secret "x".
constexpr std::string_view kBrokerSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BrokerRecordsTest, RequestReadsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string secret(kBrokerSecret);
  // Object members match by name in any order and unknown ones are ignored, but an absent or
  // repeated member refuses the whole text. Null arguments count as given. Version 2 is read, so
  // reading does not itself compare versions; 4294967296 is 2^32, one more than 32 unsigned bits
  // hold.
  const Case cases[] = {
      {R"({"protocolVersion":1,"sessionId":"s","integrationId":"i","secret":"x","operation":"o","arguments":{}})",
       true},
      {R"({"arguments":null,"operation":"o","secret":"x","integrationId":"i","sessionId":"s","protocolVersion":2,"extra":[1]})",
       true},
      {R"([1,"s","i","x","o",{"a":1}])", true},
      {R"({"protocolVersion":1,"sessionId":"s","integrationId":"i","secret":"x","operation":"o"})", false},
      {R"({"protocolVersion":1.0,"sessionId":"s","integrationId":"i","secret":"x","operation":"o","arguments":{}})",
       false},
      {R"({"protocolVersion":4294967296,"sessionId":"s","integrationId":"i","secret":"x","operation":"o","arguments":{}})",
       false},
      {R"({"protocolVersion":1,"protocolVersion":1,"sessionId":"s","integrationId":"i","secret":"x","operation":"o","arguments":{}})",
       false},
      {R"([1,"s","i","x","o"])", false},
      {R"([1,"s","i","x","o",{},7])", false},
      {R"({"protocolVersion":1,"sessionId":"s","integrationId":"i","secret":"x","operation":"o","arguments":{}} x)",
       false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const Case& c : cases) {
    auto request = read_broker_request(c.text);
    EXPECT_EQ(request.has_value(), c.accepted) << c.text;
  }
  // The array form is positional: version, session, integration, secret, operation, arguments.
  // Five or seven elements are refused above.
  auto array = read_broker_request(R"([1,"s","i","x","o",{"a":[true]}])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->operation, "o");
  EXPECT_EQ(json::to_value(array->arguments), nlohmann::json::parse(R"({"a":[true]})"));
}

TEST(BrokerRecordsTest, RequestTextReadsBackAsWritten) {
  // The arguments go in as ready JSON text and come out as a nested object, not as a quoted
  // string.
  const std::string text =
      broker_request_text("s", "i", kBrokerSecret, "read_document", R"({"documentId":"d"})");
  EXPECT_EQ(text, std::string(R"({"protocolVersion":1,"sessionId":"s","integrationId":"i","secret":")") +
                      std::string(kBrokerSecret) +
                      R"(","operation":"read_document","arguments":{"documentId":"d"}})");
  auto request = read_broker_request(text);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->protocol_version, kBrokerProtocolVersion);
  EXPECT_EQ(request->secret, kBrokerSecret);
}

TEST(BrokerRecordsTest, ResponsesReadWithAbsentAndNullMembersAlike) {
  EXPECT_EQ(broker_result_text(nlohmann::json::parse(R"([1,"a"])")), R"({"result":[1,"a"]})");
  EXPECT_EQ(broker_result_text(nullptr), R"({"result":null})");
  EXPECT_EQ(broker_error_text(LocalAgentError{"C", "说明"}), R"({"error":{"code":"C","message":"说明"}})");

  struct Case {
    std::string_view text;
    bool readable, has_result, has_error;
  };
  // Null and absent both leave the optional empty, whereas 0 is a result. A result and an error
  // may stand together. An error without both code and message makes the whole response unreadable
  // instead of being dropped.
  const Case cases[] = {
      {R"({})", true, false, false},
      {R"({"result":null,"error":null})", true, false, false},
      {R"({"result":0})", true, true, false},
      {R"({"result":1,"error":{"code":"C","message":"m"}})", true, true, true},
      {R"({"other":1,"error":{"code":"C","message":"m"}})", true, false, true},
      {R"({"error":{"code":"C"}})", false, false, false},
      {R"({"error":"C"})", false, false, false},
      {R"([)", false, false, false},
  };
  for (const Case& c : cases) {
    auto response = read_broker_response(c.text);
    ASSERT_EQ(response.has_value(), c.readable) << c.text;
    if (!response) continue;
    EXPECT_EQ(response->result.has_value(), c.has_result) << c.text;
    EXPECT_EQ(response->error.has_value(), c.has_error) << c.text;
  }
}

TEST(BrokerRecordsTest, IdentifiersSecretsAndFrameLengths) {
  EXPECT_TRUE(valid_local_agent_identifier(std::string(128, 'a')));
  EXPECT_TRUE(valid_local_agent_identifier("  padded  "));
  // Blank text is refused even when the blank is U+3000, yet blanks around other characters pass.
  // The explicit length 3 keeps the NUL inside the string; without it the text would end after
  // "a".
  for (const std::string& refused : {std::string(129, 'a'), std::string(""), std::string("  "),
                                     std::string("\u3000"), std::string("a\0b", 3)})
    EXPECT_FALSE(valid_local_agent_identifier(refused)) << refused;

  EXPECT_TRUE(secret_has_form(kBrokerSecret));
  EXPECT_TRUE(secret_has_form(std::string(64, 'F')));
  EXPECT_FALSE(secret_has_form(std::string(63, 'a')));
  EXPECT_FALSE(secret_has_form(std::string(64, 'g')));

  EXPECT_FALSE(frame_length_allowed(0));
  EXPECT_TRUE(frame_length_allowed(1));
  EXPECT_TRUE(frame_length_allowed(kMaxBrokerFrameBytes));
  EXPECT_FALSE(frame_length_allowed(kMaxBrokerFrameBytes + 1));
  // The most significant byte comes first, so 0x01020304 becomes 1, 2, 3, 4.
  const auto prefix = frame_length_prefix(0x01020304);
  EXPECT_EQ(prefix, (std::array<unsigned char, 4>{1, 2, 3, 4}));
  EXPECT_EQ(frame_length_of(prefix), 0x01020304U);
}

}  // namespace
}  // namespace orvo::core::local_agent
