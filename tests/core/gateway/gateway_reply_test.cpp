#include "core/gateway/gateway_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::core::gateway {
namespace {

TEST(GatewayReply, RequestIdsAndErrorCodesFollowTheirRules) {
  EXPECT_TRUE(is_gateway_request_id(std::string(160, 'a')));
  EXPECT_FALSE(is_gateway_request_id(std::string(161, 'a')));
  EXPECT_FALSE(is_gateway_request_id(""));
  EXPECT_FALSE(is_gateway_request_id("req.1"));
  EXPECT_TRUE(is_gateway_request_id("Req_1-x"));
  EXPECT_TRUE(is_gateway_error_code(std::string(80, 'C')));
  EXPECT_FALSE(is_gateway_error_code(std::string(81, 'C')));
  EXPECT_EQ(validated_gateway_request_id(std::string("req-1")), "req-1");
  EXPECT_EQ(validated_gateway_request_id(std::string("req.1")), std::nullopt);
  EXPECT_EQ(validated_gateway_request_id(std::nullopt), std::nullopt);
}

TEST(GatewayReply, BodiesYieldTheirRequestIdAndErrorCode) {
  struct Row {
    std::string body;
    std::optional<std::string> request_id;
    std::optional<std::string> code;
  };
  const std::vector<Row> rows = {
      {R"({"requestId":"r1","error":{"code":"DAILY_QUOTA_EXHAUSTED","requestId":"r2"}})", "r1",
       "DAILY_QUOTA_EXHAUSTED"},
      {R"({"error":{"code":"MODEL_INPUT_TOO_LARGE","requestId":"r2"}})", "r2", "MODEL_INPUT_TOO_LARGE"},
      // A "requestId" key that breaks the rule is not replaced by the nested one.
      {R"({"requestId":"bad.id","error":{"requestId":"r2"}})", std::nullopt, std::nullopt},
      {R"({"requestId":")" + std::string(161, 'a') + R"("})", std::nullopt, std::nullopt},
      {R"({"requestId":7,"error":{"code":7}})", std::nullopt, std::nullopt},
      {R"({"error":{"code":"bad code"}})", std::nullopt, std::nullopt},
      {R"({"error":{"code":")" + std::string(81, 'C') + R"("}})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"(["requestId"])", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(extract_gateway_request_id(row.body), row.request_id) << row.body;
    EXPECT_EQ(extract_gateway_error_code(row.body), row.code) << row.body;
  }
}

}  // namespace
}  // namespace orvo::core::gateway
