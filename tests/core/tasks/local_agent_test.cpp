#include "core/tasks/local_agent.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "tests/core/tasks/task_fixtures.h"

namespace orvo::core::task {
namespace {

std::string permission_outcome(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return "parse: " + node.error().message;
  auto permission = read_local_agent_permission(*node);
  if (!permission) return permission.error().message;
  return std::string(local_agent_permission_text(*permission));
}

TEST(LocalAgentPermission, ReadsTheStringAndTheOneKeyObjectForm) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {R"("read_only")", "read_only"},
      {R"("read_review_write")", "read_review_write"},
      {R"({"read_review_write":null})", "read_review_write"},
      {R"({"read_only":null})", "read_only"},
      {R"("READ_ONLY")", "unknown variant `READ_ONLY`, expected `read_only` or `read_review_write`"},
      {R"({"read_only":1})", "invalid type: map, expected variant identifier"},
      {R"({"read_only":null,"read_review_write":null})", "invalid type: map, expected variant identifier"},
      {R"({"write":null})", "unknown variant `write`, expected `read_only` or `read_review_write`"},
      {"1", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_outcome(c.input), c.expected) << c.input;
}

TEST(LocalAgentIntegration, JsonLeavesOutAbsentTimes) {
  LocalAgentIntegration integration{.id = "a1",
                                    .profile_id = "p1",
                                    .label = "Coder",
                                    .permission = LocalAgentPermission::ReadOnly,
                                    .created_at = testing::kT1,
                                    .updated_at = testing::kT2,
                                    .last_used_at = std::nullopt,
                                    .revoked_at = testing::kT2};
  EXPECT_EQ(local_agent_integration_json(integration),
            R"({"id":"a1","profileId":"p1","label":"Coder","permission":"read_only","createdAt":")" +
                testing::kT1.to_rfc3339() + R"(","updatedAt":")" + testing::kT2.to_rfc3339() +
                R"(","revokedAt":")" + testing::kT2.to_rfc3339() + R"("})");
  EXPECT_EQ(local_agent_document_page_json({}), R"({"documents":[]})");
  EXPECT_EQ(local_agent_document_page_json({.documents = {}, .next_cursor = "50"}),
            R"({"documents":[],"nextCursor":"50"})");
}

}  // namespace
}  // namespace orvo::core::task
