/*
 * Fixes the JSON form of a ChangeSet from both sides: the exact text the writer produces, and what
 * the reader accepts or reports. A filled sample is written, extended, read back and compared for
 * equality. A table of small inputs then runs through parse_change_set, each paired with its exact
 * error message or with an empty string for success.
 */
#include "core/patch/change_set.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::core::patch {
namespace {

ChangeSet sample_change_set() {
  ChangeSet c;
  c.id = "c1";
  c.workspace_id = "w";
  c.document_id = "d";
  c.device_id = "dev";
  c.base_revision = 3;
  c.actor = ChangeActor::Human;
  c.operations = {RenameDocument{"a", "b"}};
  c.created_at = Timestamp::from_unix(5);
  return c;
}

TEST(ChangeSetJson, KeysInOrder) {
  ChangeSet c = sample_change_set();
  // Comparing the whole string fixes the key order and shows that the unset task and undo ids are
  // left out, not written as null.
  EXPECT_EQ(
      change_set_json(c),
      R"({"id":"c1","workspaceId":"w","documentId":"d","deviceId":"dev","baseRevision":3,"actor":"human","operations":[{"operation":"rename_document","expected_title":"a","title":"b"}],"createdAt":"1970-01-01T00:00:05Z"})");
  c.task_id = "t";
  c.undoes_change_id = "u";
  c.actor = ChangeActor::Undo;
  c.created_at = Timestamp::from_unix(5, 123'456'789);
  const std::string text = change_set_json(c);
  EXPECT_NE(text.find(R"("actor":"undo","taskId":"t","undoesChangeId":"u","operations")"), std::string::npos);
  EXPECT_NE(text.find("05.123456789Z"), std::string::npos);
  auto back = parse_change_set(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, c);
  ChangeSet later = c;
  // One nanosecond more must already make two change sets unequal.
  later.created_at = Timestamp::from_unix(5, 123'456'790);
  EXPECT_NE(later, c);
  EXPECT_EQ(change_actor_json(ChangeActor::Import), "\"import\"");
}

TEST(ChangeSetJson, ReaderRules) {
  const std::string head =
      R"("id":"c","workspaceId":"w","documentId":"d","deviceId":"v","baseRevision":0,"operations":[])";
  struct Case {
    std::string json;
    std::string error;
  };
  // In the first row the null taskId reads as unset, the unknown key x is skipped, and 10:00 at
  // +02:00 becomes 08:00 UTC.
  const Case cases[] = {
      {"{" + head + R"(,"actor":"agent","taskId":null,"x":1,"createdAt":"2026-01-01T10:00:00+02:00"})", ""},
      {"{" + head + R"(,"actor":"agent"})", "missing field `createdAt`"},
      {"{" + head + R"(,"actor":"agent","actor":"human","createdAt":"2026-01-01T10:00:00Z"})",
       "duplicate field `actor`"},
      {"{" + head + R"(,"actor":"Human","createdAt":"2026-01-01T10:00:00Z"})",
       "unknown variant `Human`, expected one of `human`, `agent`, `undo`, `import`"},
      {"{" + head + R"(,"actor":"human","createdAt":7})",
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string"},
      {"[]", "invalid type: sequence, expected struct ChangeSet"},
  };
  for (const Case& c : cases) {
    auto read = parse_change_set(c.json);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      EXPECT_FALSE(read->task_id);
      EXPECT_EQ(read->created_at.to_rfc3339(), "2026-01-01T08:00:00Z");
      EXPECT_EQ(change_set_json(*read).find("taskId"), std::string::npos);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace orvo::core::patch
