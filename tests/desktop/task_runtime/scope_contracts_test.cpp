/*
 * Builds a task whose scope is frozen from known documents, then alters either the task or the
 * documents and runs the execution-scope validators on the pair. The untouched pair has to pass,
 * and each alteration has to be refused with its exact message. The insertion tests use one
 * document that is both read and written; the workspace test reads a source and writes a separate
 * output. Every table row works on its own copy of the task, so rows do not affect each other.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/id/new_id.h"
#include "core/result.h"
#include "core/tasks/agent_task.h"
#include "desktop/task_runtime/scope_documents.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using core::task::AgentTask;

// Each text becomes one paragraph block, in order, so blocks[i] holds texts[i]. The workspace id
// is the one contract_task gives its tasks, so document and task agree on it.
Document contract_document(const std::string& title, const std::vector<std::string>& texts) {
  core::model::Blocks blocks;
  for (const std::string& text : texts) {
    BlockContent content = MUST(BlockContent::from_inline_markdown(BlockKind::Paragraph, text));
    blocks.push_back(MUST(Block::create(std::move(content))));
  }
  return Document::create("ws-1", title, std::move(blocks));
}

// Mode and purpose are fixed, so tasks differ only in their scope and in the document named as
// primary.
AgentTask contract_task(const Document& primary, core::scope::TaskScope scope) {
  return MUST(AgentTask::new_with_execution_mode_and_purpose("ws-1", primary.id, std::move(scope),
                                                             core::task::TaskExecutionMode::FastEdit,
                                                             core::task::TaskPurpose::Edit));
}

TEST(DocumentExecutionScope, TheContractOfAnInsertion) {
  const Document document = contract_document("Doc", {"One.", "Two."});
  // The anchor is blocks[1], the last block. The without_anchor copy below relies on that
  // position.
  const AgentTask task =
      contract_task(document, MUST(core::scope::TaskScope::for_document_insert(
                                  core::new_id(), "Add", document, document.blocks[1].id)));
  const std::string contract =
      "文档任务必须全文只读、仅授权已确认锚点插入，且只允许空白未命名文档首次成稿时拟题";
  // A copy keeps the document's id and its first two blocks, so the added third block is the only
  // difference from what the scope was built from.
  Document grown = document;
  grown.blocks.push_back(contract_document("Doc", {"Three."}).blocks[0]);
  // pop_back drops "Two.", the anchor block, and leaves "One." in place.
  Document without_anchor = document;
  without_anchor.blocks.pop_back();
  struct Row {
    std::string name;
    std::function<void(AgentTask&)> change;
    std::vector<Document> documents;
    std::string message;  // empty: accepted
  };
  // Each refused row departs from the accepted one in a single step, so the message shows which
  // rule answered. Removing the anchor block also changes the block set, yet the expected text is
  // the one about the anchor, not the general contract text that an added block gets.
  const std::vector<Row> rows = {
      {"as frozen", [](AgentTask&) {}, {document}, ""},
      {"one block more", [](AgentTask&) {}, {grown}, contract},
      {"rename of a named document",
       [](AgentTask& t) { t.scope.action_scope.allow_rename = true; },
       {document},
       contract},
      {"no anchor",
       [](AgentTask& t) { t.scope.write_scope.insert_after_block_id.reset(); },
       {document},
       "文档任务缺少插入锚点"},
      {"two documents", [](AgentTask&) {}, {document, document}, "文档任务必须且只能读取当前一篇文档"},
      {"the anchor gone", [](AgentTask&) {}, {without_anchor}, "文档插入锚点不存在"},
      {"no primary document",
       [](AgentTask& t) { t.primary_document_id.reset(); },
       {document},
       "文档任务缺少当前文档"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentTask changed = task;
    row.change(changed);
    const auto checked = validate_document_execution_scope(changed, row.documents);
    if (row.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // ASSERT leaves the test at a row that was wrongly accepted, so error() is not read from a
      // success; the rows after it then do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code(), "INVALID_TASK_SCOPE");
      EXPECT_EQ(checked.error().message(), row.message);
    }
  }
}

// The same allow_rename flag that is refused for the document titled "Doc" is accepted here,
// because the document still has the untitled name and its single paragraph is empty.
TEST(DocumentExecutionScope, AnUntitledEmptyDocumentMayBeNamed) {
  const Document document = contract_document("未命名文档", {""});
  AgentTask task = contract_task(document, MUST(core::scope::TaskScope::for_document_insert(
                                               core::new_id(), "Add", document, document.blocks[0].id)));
  task.scope.action_scope.allow_rename = true;
  EXPECT_TRUE(validate_document_execution_scope(task, std::vector<Document>{document}));
}

TEST(WorkspaceExecutionScope, ReadManyWriteOne) {
  const Document source = contract_document("Source", {"One.", "Two."});
  const Document output = contract_document("Draft", {""});
  // The output is the primary document and the only one written; the source goes in as the list of
  // documents to read.
  const AgentTask task =
      contract_task(output, MUST(core::scope::TaskScope::for_workspace_draft(
                                core::new_id(), "Sum", std::vector<Document>{source}, output)));
  // The draft output starts with one empty block, so a single extra block is enough to break the
  // rule for the output.
  Document two_blocks = output;
  two_blocks.blocks.push_back(contract_document("x", {"Extra."}).blocks[0]);
  // The scope was built from the two original source blocks, so the third one is content the task
  // never froze.
  Document grown_source = source;
  grown_source.blocks.push_back(contract_document("x", {"Three."}).blocks[0]);
  struct Row {
    std::string name;
    std::vector<Document> documents;
    std::function<void(AgentTask&)> change;
    std::string message;
  };
  // Rows with both documents list the source before the output. The last row passes the source
  // alone, which shows that the output has to be among the documents read even though it is the
  // one to be written.
  const std::vector<Row> rows = {
      {"as frozen", {source, output}, [](AgentTask&) {}, ""},
      {"an output of two blocks",
       {source, two_blocks},
       [](AgentTask&) {},
       "工作区任务必须保持读多写一，且文档管理动作全部禁用"},
      {"a rename allowed",
       {source, output},
       [](AgentTask& t) { t.scope.action_scope.allow_rename = true; },
       "工作区任务必须保持读多写一，且文档管理动作全部禁用"},
      {"a source block not frozen",
       {grown_source, output},
       [](AgentTask&) {},
       "工作区任务必须冻结每篇来源文档的全部内容"},
      {"the output not read", {source}, [](AgentTask&) {}, "工作区输出文档不可读"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentTask changed = task;
    row.change(changed);
    const auto checked = validate_workspace_execution_scope(changed, row.documents);
    if (row.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), row.message);
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
