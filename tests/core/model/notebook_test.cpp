#include "core/model/notebook.h"

#include <gtest/gtest.h>

#include "core/json/json_writer.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::model {
namespace {

TEST(NotebookJson, FormAndReader) {
  Notebook n{"n1", "w", "笔记", Timestamp::from_unix(0), Timestamp::from_unix(1, 500'000'000), std::nullopt};
  EXPECT_EQ(
      notebook_json(n),
      R"({"id":"n1","workspaceId":"w","name":"笔记","createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:01.500Z"})");
  n.deleted_at = Timestamp::from_unix(2);
  const std::string deleted = notebook_json(n);
  EXPECT_TRUE(deleted.ends_with(R"("deletedAt":"1970-01-01T00:00:02Z"})"));
  auto back = parse_notebook(deleted);
  ASSERT_OK(back);
  EXPECT_EQ(*back, n);

  struct Case {
    std::string json;
    std::string error;
  };
  const std::string base = R"("id":"n","workspaceId":"w","name":"x","createdAt":"1970-01-01T08:00:00+08:00")";
  const Case cases[] = {
      {"{" + base + R"(,"updatedAt":"1970-01-01T00:00:00Z","deletedAt":null})", ""},
      {"{" + base + R"(,"updatedAt":"1970-01-01T00:00:00Z","color":"red"})",
       "unknown field `color`, expected one of `id`, `workspaceId`, `name`, `createdAt`, `updatedAt`, "
       "`deletedAt`"},
      {"{" + base + "}", "missing field `updatedAt`"},
      {"{" + base + R"(,"updatedAt":"1970-01-01T00:00:00Z","name":"y"})", "duplicate field `name`"},
      {"{" + base + R"(,"updatedAt":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"[]", "invalid type: sequence, expected struct Notebook"},
  };
  for (const Case& c : cases) {
    auto read = parse_notebook(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      EXPECT_FALSE(read->deleted_at);
      EXPECT_EQ(read->created_at, read->updated_at);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(WorkspaceAndDeviceJson, KeyOrder) {
  json::JsonWriter w;
  write_workspace(w, Workspace{"w", "My Workspace", Timestamp::from_unix(0), Timestamp::from_unix(0)});
  EXPECT_EQ(
      w.text(),
      R"({"id":"w","name":"My Workspace","createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})");
  json::JsonWriter d;
  write_device(d, Device{"d", "This Device", Timestamp::from_unix(0), Timestamp::from_unix(60)});
  EXPECT_EQ(
      d.text(),
      R"({"id":"d","name":"This Device","createdAt":"1970-01-01T00:00:00Z","lastSeenAt":"1970-01-01T00:01:00Z"})");
}

}  // namespace
}  // namespace orvo::core::model
