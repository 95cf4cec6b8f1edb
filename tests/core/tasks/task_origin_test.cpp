#include <gtest/gtest.h>

#include "core/result.h"
#include "core/tasks/task_origin.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::task {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TaskOrigin, ExternalAgentRules) {
  struct Row {
    std::string integration_id;
    std::string label;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"i1", repeat("語", 80), true},
      {"i1", repeat("語", 81), false},
      {"i1", repeat("a", 80), true},
      {"i1", " ", false},
      {"i1", "\u3000", false},
      {"", "Agent", false},
      {std::string("i\0d", 3), "Agent", false},
      {"i1", std::string("A\0", 2), false},
      {"i1", "\xff", false},
      {repeat("x", 10'000), "Agent", true},
  };
  for (const Row& row : rows) {
    const auto origin = TaskOrigin::external_agent(row.integration_id, row.label);
    EXPECT_EQ(origin.has_value(), row.accepted) << row.label.size();
    if (!origin) {
      EXPECT_EQ(origin.error(),
                DomainError::make(DomainErrc::InvalidTaskScope, "external Agent task origin is invalid"));
    }
  }
}

TEST(TaskOrigin, Writer) {
  EXPECT_EQ(task_origin_json(TaskOrigin::gateway()), R"({"kind":"gateway"})");
  EXPECT_EQ(task_origin_json(MUST(TaskOrigin::external_agent("i\"1", "語"))),
            R"({"kind":"externalAgent","integrationId":"i\"1","label":"語"})");
}

TEST(TaskOrigin, Reader) {
  struct Row {
    std::string text;
    std::string expected;  // the rewritten JSON or the error text
  };
  const std::vector<Row> rows = {
      {R"({"label":"Agent","kind":"externalAgent","integrationId":"i1","extra":[1,{"a":null}]})",
       R"({"kind":"externalAgent","integrationId":"i1","label":"Agent"})"},
      {" {\"kind\":\"gateway\",\"label\":5} \n", R"({"kind":"gateway"})"},
      // The constructor's rules are not the reader's.
      {R"({"kind":"externalAgent","integrationId":" ","label":""})",
       R"({"kind":"externalAgent","integrationId":" ","label":""})"},
      {R"({"kind":"externalAgent","integrationId":"i1"})", "missing field `label`"},
      {R"({"kind":"robot"})", "unknown variant `robot`, expected `gateway` or `externalAgent`"},
      {R"({"label":"A"})", "missing field `kind`"},
      {R"({"kind":"gateway","kind":"gateway"})", "duplicate field `kind`"},
      {R"({"kind":"externalAgent","integrationId":"a","integrationId":"b","label":"A"})",
       "duplicate field `integrationId`"},
      {R"({"kind":"externalAgent","integrationId":1,"label":"A"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"gateway"} x)", ""},
      {R"(["gateway"])", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto origin = parse_task_origin(row.text);
    if (origin) {
      EXPECT_EQ(task_origin_json(*origin), row.expected);
    } else if (!row.expected.empty()) {
      EXPECT_EQ(origin.error().message, row.expected);
    }
    if (row.expected.empty()) {
      EXPECT_FALSE(origin.has_value());
    }
  }
}

}  // namespace
}  // namespace orvo::core::task
