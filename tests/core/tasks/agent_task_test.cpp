// Creating a task, its identity rules, origin changes and the JSON form.

#include <gtest/gtest.h>

#include <functional>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/scope/scope_hash.h"
#include "core/scope/scope_json.h"
#include "core/tasks/agent_task.h"
#include "tests/core/tasks/task_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::task {
namespace {

using namespace testing;
using scope::ScopeLevel;
using scope::TaskScope;

using ::orvo::testing::outcome_text;

// Adds the prefix shared by the scope errors. The out-of-scope and not-frozen messages do not
// carry it, so they are written out in full.
std::string scope_text(std::string_view m) { return "task scope is invalid: " + std::string(m); }

const std::string kRequired = scope_text("task ID and initial instruction are required");
const std::string kIdMismatch = scope_text("task ID must match its Scope task ID");
const std::string kHashMismatch = scope_text("task Scope hash does not match its Scope");
const std::string kReadOnly = scope_text("conversation tasks must be strictly read-only");
const std::string kFastEdit = scope_text("Fast Edit task must use its legacy inferred Scope and entry point");
// One message covers several causes: no primary document, no write mode, a replaceSelection write
// mode, or an origin other than the gateway. A test that expects it therefore has to change one
// thing at a time to show which rule refused.
const std::string kDocumentAgent =
    scope_text("Document Agent task requires one target document and a delivery-compatible Scope");
const std::string kOutOfScope = "document d9 is outside the task read scope";

// The scope is a function, so it is built when its row runs and no row can alter another's. The
// expected text is "ok" for an accepted task, otherwise the exact error message.
struct NewRow {
  std::string name;
  std::function<TaskScope()> scope;
  TaskExecutionMode mode = TaskExecutionMode::FastEdit;
  TaskPurpose purpose = TaskPurpose::Edit;
  std::optional<std::string> primary = "d1";
  std::string expected;
};

// Takes the scope by value, edits that copy and returns it, which lets a row state only how it
// differs from the fixture scope.
TaskScope changed(TaskScope s, const std::function<void(TaskScope&)>& change) {
  change(s);
  return s;
}

TEST(AgentTaskNew, Table) {
  using M = TaskExecutionMode;
  using P = TaskPurpose;
  // The blank task ID row uses a space followed by U+3000, the ideographic space, so an ID made of
  // Unicode whitespace counts as blank too. A missing primary document is accepted for a fast edit
  // but refused in the document loop, for edits and conversations alike.
  const std::vector<NewRow> rows = {
      {"document read", [] { return read_only_scope(); }, M::FastEdit, P::Edit, "d1", "ok"},
      {"blank task id",
       [] { return changed(read_only_scope(), [](TaskScope& s) { s.task_id = " \u3000"; }); }, M::FastEdit,
       P::Edit, "d1", kRequired},
      // Blank instruction is refused before the snapshot (frozen in the
      // future here) is looked at.
      {"whitespace instruction first",
       [] {
         return changed(read_only_scope(), [](TaskScope& s) {
           s.instruction = "\n\t ";
           s.read_scope.frozen_at = kT2;
         });
       },
       M::FastEdit, P::Edit, "d1", kRequired},
      {"frozen in the future",
       [] { return changed(read_only_scope(), [](TaskScope& s) { s.read_scope.frozen_at = kT2; }); },
       M::FastEdit, P::Edit, "d1", "task scope must be frozen before execution"},
      {"primary not readable", [] { return read_only_scope(); }, M::FastEdit, P::Edit, "d9", kOutOfScope},
      {"no primary", [] { return read_only_scope(); }, M::FastEdit, P::Edit, std::nullopt, "ok"},
      {"conversation with seed",
       [] {
         return changed(read_only_scope(), [](TaskScope& s) {
           // The scope is otherwise the plain read-only one, which a conversation accepts, so the
           // seed alone causes the refusal.
           s.conversation_seed = scope::ConversationSeed{"t0", "m0", std::string(64, 'b')};
         });
       },
       M::FastEdit, P::Conversation, "d1", kReadOnly},
      {"conversation with large delete only",
       [] {
         return changed(read_only_scope(ScopeLevel::Collection),
                        [](TaskScope& s) { s.action_scope.allow_large_delete = true; });
       },
       M::FastEdit, P::Conversation, "d1", kReadOnly},
      {"conversation writing", [] { return block_edit_scope(); }, M::FastEdit, P::Conversation, "d1",
       kReadOnly},
      {"fast edit with write mode", [] { return block_edit_scope(true); }, M::FastEdit, P::Edit, "d1",
       kFastEdit},
      {"document loop edit blocks", [] { return block_edit_scope(true); }, M::DocumentLoopV1, P::Edit, "d1",
       "ok"},
      {"document loop without write mode", [] { return block_edit_scope(); }, M::DocumentLoopV1, P::Edit,
       "d1", kDocumentAgent},
      {"document loop without primary", [] { return block_edit_scope(true); }, M::DocumentLoopV1, P::Edit,
       std::nullopt, kDocumentAgent},
      {"document loop conversation", [] { return read_only_scope(ScopeLevel::Collection); },
       M::DocumentLoopV1, P::Conversation, "d1", "ok"},
      {"document loop conversation without primary", [] { return read_only_scope(); }, M::DocumentLoopV1,
       P::Conversation, std::nullopt, kDocumentAgent},
  };
  for (const NewRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Creation runs at kT1. A scope frozen at kT2 therefore lies in the future and is refused,
    // while the unchanged fixture scope passes.
    const auto task = AgentTask::new_with_execution_mode_and_purpose("w1", row.primary, row.scope(), row.mode,
                                                                     row.purpose, held(kT1));
    EXPECT_EQ(outcome_text(task), row.expected);
  }
}

// A write mode can be valid for a scope and still be refused by the document loop, so the two
// checks are made separately here.
TEST(AgentTaskNew, ReplaceSelectionIsNotADeliveryMode) {
  // A valid selection scope with the replaceSelection contract.
  TaskScope s = block_edit_scope();
  s.document_write_mode = scope::DocumentWriteMode::ReplaceSelection;
  s.selection_snapshot =
      scope::TaskSelectionSnapshot{"d1", 3, {{"b1", std::string(64, 'a'), std::string(64, 'c'), 4, 0, 2}}};
  // Proves that the scope is valid by itself. Without this step, the refusal below could come from
  // a badly built selection snapshot and not from the task's delivery rule.
  ASSERT_OK(s.validate_task_snapshot(kT1));
  EXPECT_EQ(outcome_text(AgentTask::new_with_execution_mode_and_purpose(
                "w1", "d1", s, TaskExecutionMode::DocumentLoopV1, TaskPurpose::Edit, held(kT1))),
            kDocumentAgent);
}

TEST(AgentTaskNew, NewTaskFields) {
  const AgentTask t = make_task(read_only_scope());
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_EQ(t.attempt, 0);
  EXPECT_TRUE(t.origin.is_gateway());
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_FALSE(t.completed_at);
  // The hash is computed again from the stored scope, so the task must keep the same scope that it
  // hashed.
  EXPECT_EQ(t.scope_hash, MUST(scope::scope_hash(t.scope)));
}

// For a fast edit the scope level picks the entry point, and Collection and Workspace share
// "workspace". In the document loop the level has no effect: Blocks gives "inline" for a fast edit
// but "document" there.
TEST(AgentTaskNew, EntryPointFollowsTheLevel) {
  struct Row {
    ScopeLevel level;
    TaskExecutionMode mode;
    TaskPurpose purpose;
    std::string_view expected;
  };
  using M = TaskExecutionMode;
  using P = TaskPurpose;
  const std::vector<Row> rows = {
      {ScopeLevel::Blocks, M::FastEdit, P::Edit, "inline"},
      {ScopeLevel::Document, M::FastEdit, P::Edit, "document"},
      {ScopeLevel::Collection, M::FastEdit, P::Edit, "workspace"},
      {ScopeLevel::Workspace, M::FastEdit, P::Edit, "workspace"},
      {ScopeLevel::Blocks, M::DocumentLoopV1, P::Conversation, "document"},
      {ScopeLevel::Document, M::DocumentLoopV1, P::Conversation, "document"},
      {ScopeLevel::Collection, M::DocumentLoopV1, P::Conversation, "document"},
      {ScopeLevel::Workspace, M::DocumentLoopV1, P::Conversation, "document"},
  };
  for (const Row& row : rows) {
    const AgentTask t = make_task(read_only_scope(row.level), row.mode, row.purpose);
    EXPECT_EQ(task_entry_point_text(t.entry_point), row.expected) << scope::scope_level_text(row.level);
  }
}

// The change is applied to a task that was already built and valid. Creation rules do not run
// again, and the stored hash stays as it was unless the row edits it.
struct IdentityRow {
  std::string name;
  std::function<void(AgentTask&)> change;
  std::string expected;
};

TEST(AgentTaskIdentity, Table) {
  // The hash row turns a leading '0' into '1' and any other digit into '0', so the text differs
  // whatever the hash was. The last row leaves the hash alone after moving the freeze time, yet
  // the freeze error is the one reported. A blank ID is reported as a mismatch with the scope's
  // task ID, not as a missing ID.
  const std::vector<IdentityRow> rows = {
      {"unchanged", [](AgentTask&) {}, "ok"},
      {"blank id", [](AgentTask& t) { t.id = " "; }, kIdMismatch},
      {"other id", [](AgentTask& t) { t.id = "t2"; }, kIdMismatch},
      {"one hash digit", [](AgentTask& t) { t.scope_hash[0] = t.scope_hash[0] == '0' ? '1' : '0'; },
       kHashMismatch},
      {"scope changed under its hash", [](AgentTask& t) { t.scope.instruction = "other"; }, kHashMismatch},
      {"entry point", [](AgentTask& t) { t.entry_point = TaskEntryPoint::Inline; }, kFastEdit},
      {"primary not readable", [](AgentTask& t) { t.primary_document_id = "d9"; }, kOutOfScope},
      {"external origin blank label",
       [](AgentTask& t) {
         // Filled in directly, without the external_agent factory, so that the blank label reaches
         // the identity check.
         t.origin = TaskOrigin{ExternalAgentOrigin{"i", " "}};
       },
       scope_text("external Agent task origin is invalid")},
      {"frozen after now", [](AgentTask& t) { t.scope.read_scope.frozen_at = kT2; },
       "task scope must be frozen before execution"},
  };
  for (const IdentityRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new task for each row keeps one row's damage out of the next.
    AgentTask t = make_task(read_only_scope());
    row.change(t);
    EXPECT_EQ(outcome_text(t.validate_immutable_identity(kT1)), row.expected);
  }
}

// The same task is accepted with its gateway origin, so swapping in a valid external origin is the
// only cause of the refusal. This check gives the general Document Agent message, while
// with_origin names the origin rule itself.
TEST(AgentTaskIdentity, DocumentLoopNeedsTheGatewayOrigin) {
  AgentTask t = make_task(block_edit_scope(true), TaskExecutionMode::DocumentLoopV1);
  t.origin = MUST(TaskOrigin::external_agent("i", "A"));
  EXPECT_EQ(outcome_text(t.validate_immutable_identity(kT1)), kDocumentAgent);
}

TEST(AgentTaskOrigin, WithOrigin) {
  const AgentTask fast = make_task(read_only_scope());
  const TaskOrigin external = MUST(TaskOrigin::external_agent("i1", "Agent"));
  // Works on a copy and returns it. The fast task is still used below as the base for the expected
  // value and for the refused call.
  const AgentTask changed_task = MUST(AgentTask::with_origin(fast, external));
  EXPECT_EQ(changed_task.origin, external);
  // Only the origin changes.
  AgentTask want = fast;
  want.origin = external;
  EXPECT_EQ(changed_task, want);
  // The origin's rules are applied again.
  EXPECT_EQ(outcome_text(AgentTask::with_origin(fast, TaskOrigin{ExternalAgentOrigin{"", "A"}})),
            scope_text("external Agent task origin is invalid"));
  const AgentTask loop = make_task(block_edit_scope(true), TaskExecutionMode::DocumentLoopV1);
  EXPECT_EQ(outcome_text(AgentTask::with_origin(loop, external)),
            scope_text("Document Agent runs require the Gateway task origin"));
}

// Turning a task into a conversation applies the same read-only rule as creating one: the
// read-only task changes its purpose, and the block-editing task is refused with the same message.
TEST(AgentTaskOrigin, AsConversation) {
  const AgentTask read = make_task(read_only_scope());
  const AgentTask conversation = MUST(AgentTask::as_conversation(read, held(kT1)));
  EXPECT_EQ(conversation.task_purpose, TaskPurpose::Conversation);
  EXPECT_EQ(outcome_text(AgentTask::as_conversation(make_task(block_edit_scope()), held(kT1))), kReadOnly);
}

// The whole text is compared, so key order and spacing are part of the check. Optional fields
// without a value are left out, not written as null.
TEST(AgentTaskJson, QueuedTaskOmitsAbsentFields) {
  AgentTask t = make_task(read_only_scope(), TaskExecutionMode::FastEdit, TaskPurpose::Edit, std::nullopt);
  // The scope's JSON comes from its own writer and is inserted as an object without quotes. This
  // test therefore fixes only the task's fields around it.
  const std::string scope = MUST(scope::task_scope_text(t.scope));
  // The expected times carry nine fractional digits, so the 500 nanoseconds in .000000500Z must
  // survive writing.
  EXPECT_EQ(
      MUST(agent_task_json(t)),
      R"({"id":"t1","workspaceId":"w1","scope":)" + scope + R"(,"scopeHash":")" + t.scope_hash +
          R"(","entryPoint":"document","executionMode":"fastEdit","taskPurpose":"edit",)"
          R"("origin":{"kind":"gateway"},"status":"queued","attempt":0,)"
          R"("createdAt":"2027-01-15T08:00:00.000000500Z","updatedAt":"2027-01-15T08:00:00.000000500Z"})");
  // The fields are set directly, not through transitions. The writer accepts a paused task that
  // also has an error and a completion time, so it does not check whether lifecycle fields fit the
  // status.
  t.primary_document_id = "d1";
  t.status = TaskStatus::Paused;
  t.current_proposal_id = "p";
  t.pause_reason = "r";
  t.last_error = "e";
  t.completed_at = kT1;
  const std::string full = MUST(agent_task_json(t));
  for (std::string_view key :
       {"primaryDocumentId", "currentProposalId", "pauseReason", "lastError", "completedAt"}) {
    // Looks for the key with its quotes, and checks only that it is present, not its value or
    // position.
    EXPECT_NE(full.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
}

TEST(AgentTaskJson, ExecutionModeReader) {
  for (std::string_view text : {"fastEdit", "documentLoopV1"}) {
    // Quotes are added so that the bare name parses as a JSON string. Reading it and writing it
    // back must give the same spelling.
    const json::Node node = MUST(json::parse("\"" + std::string(text) + "\""));
    EXPECT_EQ(task_execution_mode_text(MUST(read_task_execution_mode(node))), text);
  }
  const json::Node other = MUST(json::parse(R"("fast-edit")"));
  // Names must match exactly, with no hyphenated alias. The error quotes the text it received and
  // lists both accepted spellings.
  EXPECT_EQ(read_task_execution_mode(other).error().message,
            "unknown variant `fast-edit`, expected `fastEdit` or `documentLoopV1`");
}

}  // namespace
}  // namespace orvo::core::task
