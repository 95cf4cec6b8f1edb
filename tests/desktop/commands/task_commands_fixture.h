#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/patch/patch_operation.h"
#include "desktop/task_runtime/task_jobs.h"
#include "storage/documents/document_store.h"
#include "storage/sources/source_store.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/scripted_model_context.h"

namespace orvo::desktop::testing {

// What the task commands' tests share: the account profile of "u1", signed in with its
// workspace active, a task runtime whose attempts talk to `model`, and an in-process shell
// with a main window serving both.
class TaskCommandsFixture : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override {
    app = open_account_test_state(dir.path() / "profile", "u1");
    store_credentials();
    runtime = std::make_shared<account_runtime::AccountRuntime>(make_runtime());
    ASSERT_TRUE(runtime->refresh_session());
    {
      auto session = runtime->lock_session().value();
      session->active_workspace = account_runtime::WorkspaceMarker{"u1", session->generation};
    }
    app->set_account_runtime(runtime);
    tasks = std::make_shared<task_runtime::TaskRuntimeState>();
    tasks->set_model_factory([this](task_runtime::AttemptModelSetup) {
      return std::make_unique<orvo::testing::BorrowedModelContext>(model);
    });
    m_shell = std::make_unique<CommandShell>(std::vector<ipc::CommandDefinition>{},
                                             [this](platform::shell::Shell& shell) {
                                               shell.manage(app);
                                               shell.manage(tasks);
                                             });
    platform::shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(m_shell->shell.create_window(main).has_value());
  }
  void TearDown() override { m_shell.reset(); }

  CommandShell& command_shell() { return *m_shell; }

  core::model::Document seed(const std::vector<std::string>& texts, const std::string& title = "Doc",
                             const std::optional<std::string>& notebook = std::nullopt) {
    core::model::Blocks blocks;
    for (const std::string& text : texts) {
      core::model::BlockContent content =
          MUST(core::model::BlockContent::from_inline_markdown(core::model::BlockKind::Paragraph, text));
      blocks.push_back(MUST(core::model::Block::create(std::move(content))));
    }
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    core::model::Document document =
        core::model::Document::create((*store)->bootstrap_state().workspace_id, title, std::move(blocks));
    document.notebook_id = notebook;
    MUST((*store)->documents().write_document(document));
    return MUST((*store)->get_document(document.id));
  }
  core::source::SourceFile ready_source(const std::string& name, const std::string& text) {
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    auto file = MUST((*store)->sources().create_source_file(storage::testing::pending_source(**store, name)));
    auto chunk = MUST(core::source::SourceChunk::create(file.id, 0, "Part", 1, text));
    return MUST(
        (*store)->sources().replace_source_chunks(file.id, std::vector<core::source::SourceChunk>{chunk},
                                                  core::source::SourceExtractionStrategy::ChunkedRetrieval));
  }
  std::string chunk_of(const core::source::SourceFile& file) {
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    return MUST((*store)->sources().list_source_chunks(file.id)).front().id;
  }
  core::model::Document current(const std::string& document_id) {
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    return MUST((*store)->get_document(document_id));
  }
  void edit(const core::model::Document& document, std::size_t index, const std::string& text) {
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    const core::model::Document now = MUST((*store)->get_document(document.id));
    core::model::BlockContent replacement =
        MUST(core::model::BlockContent::from_inline_markdown(core::model::BlockKind::Paragraph, text));
    MUST((*store)->documents().apply_human_change(
        now, {core::patch::ReplaceBlock{now.blocks[index].id, now.blocks[index].content_hash, replacement}}));
  }

  platform::shell::IpcAnswer call(std::string_view command, const nlohmann::json& arguments) {
    return command_shell().call(command, arguments.dump());
  }
  std::future<platform::shell::IpcAnswer> call_async(std::string_view command,
                                                     const nlohmann::json& arguments) {
    return command_shell().shell.invoke("main", command, arguments.dump());
  }
  std::string cli(const std::string& sql) {
    const auto result = orvo::testing::run_command(
        "sqlite3 " + orvo::testing::shell_quote(database().string()) + " " + orvo::testing::shell_quote(sql));
    EXPECT_EQ(result.exit_code, 0) << sql << result.out;
    return result.out;
  }
  std::filesystem::path database() const { return dir.path() / "profile" / "workspace.sqlite3"; }
  int task_count() { return std::stoi(cli("SELECT count(*) FROM tasks")); }

  std::shared_ptr<state::AppState> app;
  std::shared_ptr<account_runtime::AccountRuntime> runtime;
  std::shared_ptr<task_runtime::TaskRuntimeState> tasks;
  orvo::testing::ScriptedModelContext model;

 private:
  std::unique_ptr<CommandShell> m_shell;
};

}  // namespace orvo::desktop::testing
