// The message limits and the scope-request checks, in their orders.

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/tasks/task_message.h"
#include "tests/core/tasks/task_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::task {
namespace {

using namespace testing;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

using ::orvo::testing::outcome_text;

std::string too_long(int limit) {
  return "task message is invalid: message content must not exceed " + std::to_string(limit) +
         " characters or 64000 UTF-8 bytes";
}

TEST(TaskMessage, ValidateTable) {
  using R = TaskMessageRole;
  struct Row {
    std::string name;
    TaskMessageRole role;
    std::string content;
    std::int64_t sequence;
    std::string expected;
  };
  const std::string nul_inside = repeat("a", 10) + std::string(1, '\0') + repeat("a", 20'000);
  const std::vector<Row> rows = {
      {"user 4000", R::User, repeat("a", 4'000), 0, "ok"},
      {"user 4001", R::User, repeat("a", 4'001), 0, too_long(4000)},
      {"user 4000 four-byte", R::User, repeat("\U0001F600", 4'000), 0, "ok"},
      {"assistant 4001", R::Assistant, repeat("a", 4'001), 0, "ok"},
      {"tool 16000 four-byte", R::Tool, repeat("\U0001F600", 16'000), 0, "ok"},
      {"tool 16000 four-byte and one", R::Tool, repeat("\U0001F600", 16'000) + "a", 0, too_long(16000)},
      {"assistant 16000 three-byte", R::Assistant, repeat("語", 16'000), 0, "ok"},
      {"system 20000 ascii", R::System, repeat("a", 20'000), 0, too_long(16000)},
      {"blank", R::User, " \n\t\r\n\u3000", 0, "task message must not be empty"},
      {"nul inside over-long", R::System, nul_inside, 0,
       "task message is invalid: message content must not contain NUL"},
      {"not utf-8", R::User, "a\xc3", 0, "task message is invalid: message content must be valid UTF-8"},
      {"sequence -1", R::User, "hi", -1, "task message sequence must be non-negative, found -1"},
      {"sequence 0", R::User, "hi", 0, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TaskMessage m{"m1", "t1", row.sequence, row.role, row.content, kT0};
    EXPECT_EQ(outcome_text(m.validate()), row.expected);
  }
}

TEST(TaskMessage, IdsComeFirst) {
  const TaskMessage no_id{" ", "t1", -1, TaskMessageRole::User, "", kT0};
  EXPECT_EQ(no_id.validate().error(),
            DomainError::make(DomainErrc::InvalidTaskMessage, "message and task IDs are required"));
  EXPECT_EQ(TaskMessage::create("", 0, TaskMessageRole::User, "hi", held()).error().code(),
            DomainErrc::InvalidTaskMessage);
}

TEST(TaskMessage, CreateAndWrite) {
  const TaskMessage m = MUST(TaskMessage::create("t1", 2, TaskMessageRole::Tool, "a\"b", held()));
  EXPECT_EQ(m.created_at, kT0);
  EXPECT_EQ(task_message_json(m), R"({"id":")" + m.id +
                                      R"(","taskId":"t1","sequence":2,"role":"tool","content":"a\"b",)"
                                      R"("createdAt":"2027-01-15T08:00:00.000000500Z"})");
}

AgentScopeRequest request(AgentScopeRequestKind kind, std::vector<std::string> blocks,
                          std::optional<std::string> anchor = std::nullopt) {
  AgentScopeRequest r;
  r.id = "r1";
  r.task_id = "t1";
  r.kind = kind;
  r.document_id = "d1";
  r.block_ids = std::move(blocks);
  r.anchor_block_id = std::move(anchor);
  r.reason = "Needs a fix";
  r.created_at = kT0;
  return r;
}

TEST(AgentScopeRequest, ValidateTable) {
  using K = AgentScopeRequestKind;
  using S = AgentScopeRequestStatus;
  const std::string invalid = "task scope is invalid: Agent write-scope request is invalid";
  const std::string unique = "task scope is invalid: Agent write-scope request Block IDs must be unique";
  const std::string target = "task scope is invalid: Agent write-scope request target is invalid";
  const std::string resolution = "task scope is invalid: Agent write-scope request resolution is invalid";
  struct Row {
    std::string name;
    std::function<void(AgentScopeRequest&)> change;
    std::string expected;
  };
  const auto kind = [](K k, std::vector<std::string> blocks, std::optional<std::string> anchor) {
    return [=](AgentScopeRequest& r) {
      r.kind = k;
      r.block_ids = blocks;
      r.anchor_block_id = anchor;
    };
  };
  const auto status = [](S s, std::optional<std::string> child, std::optional<Timestamp> resolved) {
    return [=](AgentScopeRequest& r) {
      r.status = s;
      r.child_task_id = child;
      r.resolved_at = resolved;
    };
  };
  const std::vector<Row> rows = {
      {"valid", [](AgentScopeRequest&) {}, "ok"},
      {"blank id", [](AgentScopeRequest& r) { r.id = ""; }, invalid},
      {"blank task", [](AgentScopeRequest& r) { r.task_id = "\t"; }, invalid},
      {"blank document", [](AgentScopeRequest& r) { r.document_id = " "; }, invalid},
      {"reason leading blank", [](AgentScopeRequest& r) { r.reason = "\u00A0why"; }, invalid},
      {"reason trailing line feed", [](AgentScopeRequest& r) { r.reason = "why\n"; }, invalid},
      {"reason nul", [](AgentScopeRequest& r) { r.reason = std::string("a\0b", 3); }, invalid},
      {"reason 1000", [](AgentScopeRequest& r) { r.reason = repeat("語", 1'000); }, "ok"},
      {"reason 1001", [](AgentScopeRequest& r) { r.reason = repeat("語", 1'001); }, invalid},
      {"blank block", kind(K::EditBlocks, {"b1", " "}, std::nullopt), invalid},
      {"blank anchor", kind(K::InsertAfterAnchor, {}, " "), invalid},
      {"repeated block in editDocument", kind(K::EditDocument, {"b1", "b1"}, std::nullopt), unique},
      {"editSelection with blocks", kind(K::EditSelection, {"b1"}, std::nullopt), "ok"},
      {"editSelection without blocks", kind(K::EditSelection, {}, std::nullopt), target},
      {"editBlocks with anchor", kind(K::EditBlocks, {"b1"}, "b1"), target},
      {"editDocument", kind(K::EditDocument, {}, std::nullopt), "ok"},
      {"editDocument with blocks", kind(K::EditDocument, {"b1"}, std::nullopt), target},
      {"insertAfterAnchor", kind(K::InsertAfterAnchor, {}, "b1"), "ok"},
      {"insertAfterAnchor without anchor", kind(K::InsertAfterAnchor, {}, std::nullopt), target},
      {"pending", status(S::Pending, std::nullopt, std::nullopt), "ok"},
      {"pending with decision time", status(S::Pending, std::nullopt, kT1), resolution},
      {"pending with child", status(S::Pending, "t2", std::nullopt), resolution},
      {"approved", status(S::Approved, "t2", kT1), "ok"},
      {"approved without child", status(S::Approved, std::nullopt, kT1), resolution},
      {"approved with blank child", status(S::Approved, " ", kT1), resolution},
      {"approved without time", status(S::Approved, "t2", std::nullopt), resolution},
      {"answer only", status(S::AnswerOnly, std::nullopt, kT1), "ok"},
      {"answer only with child", status(S::AnswerOnly, "t2", kT1), resolution},
      {"cancelled", status(S::Cancelled, std::nullopt, kT1), "ok"},
      {"cancelled without time", status(S::Cancelled, std::nullopt, std::nullopt), resolution},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentScopeRequest r = request(K::EditBlocks, {"b1", "b2"});
    row.change(r);
    EXPECT_EQ(outcome_text(r.validate()), row.expected);
  }
}

TEST(AgentScopeRequest, CreateAndWrite) {
  const AgentScopeRequest r = MUST(AgentScopeRequest::create("t1", AgentScopeRequestKind::EditDocument, "d1",
                                                             {}, std::nullopt, "Fix the title", held()));
  EXPECT_EQ(r.status, AgentScopeRequestStatus::Pending);
  EXPECT_EQ(
      agent_scope_request_json(r),
      R"({"id":")" + r.id +
          R"(","taskId":"t1","kind":"editDocument","documentId":"d1","blockIds":[],"reason":"Fix the title",)"
          R"("status":"pending","createdAt":"2027-01-15T08:00:00.000000500Z"})");
  AgentScopeRequest approved = request(AgentScopeRequestKind::InsertAfterAnchor, {}, "b1");
  approved.status = AgentScopeRequestStatus::Approved;
  approved.child_task_id = "t2";
  approved.resolved_at = kT1;
  EXPECT_EQ(agent_scope_request_json(approved),
            R"({"id":"r1","taskId":"t1","kind":"insertAfterAnchor","documentId":"d1","blockIds":[],)"
            R"("anchorBlockId":"b1","reason":"Needs a fix","status":"approved","childTaskId":"t2",)"
            R"("createdAt":"2027-01-15T08:00:00.000000500Z","resolvedAt":"2027-01-15T08:01:40Z"})");
}

TEST(AgentScopeRequest, KindReader) {
  const json::Node known = MUST(json::parse(R"("editSelection")"));
  EXPECT_EQ(MUST(read_agent_scope_request_kind(known)), AgentScopeRequestKind::EditSelection);
  const json::Node other = MUST(json::parse(R"("editAll")"));
  EXPECT_FALSE(read_agent_scope_request_kind(other).has_value());
}

}  // namespace
}  // namespace orvo::core::task
