#pragma once
// A workspace on a real store file with the application's commands, one
// registered integration and one MCP session's ledger, for driving the
// broker's operations in process: each dispatch takes the store mutex as the
// broker does and runs with that session's ledger.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/tasks/local_agent.h"
#include "desktop/local_agent/broker_operations.h"
#include "desktop/state/app_state.h"
#include "storage/tasks/local_agent_repository.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::local_agent::testing {

inline core::task::LocalAgentIntegration fixture_integration(std::string id,
                                                             core::task::LocalAgentPermission permission) {
  core::task::LocalAgentIntegration integration;
  integration.id = std::move(id);
  integration.profile_id = "test-profile";
  integration.label = "Coder";
  integration.permission = permission;
  return integration;
}

class LocalAgentBrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guard = state::lock(shell.state->repository(), state::kDocumentRepositoryLockName);
    ASSERT_TRUE(guard.has_value());
    for (const core::task::LocalAgentIntegration* integration : {&writer, &reader}) {
      auto created = (**guard)->local_agents().create_local_agent_integration(
          integration->id, integration->profile_id, integration->label, integration->permission,
          core::hash::sha256_hex(integration->id));
      ASSERT_TRUE(created.has_value()) << created.error().message();
    }
  }

  // The operation's answer, or its error as {"code","message"}.
  nlohmann::json dispatch(std::string_view operation, std::string_view arguments,
                          const core::task::LocalAgentIntegration* integration = nullptr,
                          SessionLedger* session = nullptr) {
    auto node = core::json::parse(arguments);
    EXPECT_TRUE(node.has_value()) << arguments;
    if (!node) return nullptr;
    auto guard = state::lock(shell.state->repository(), state::kDocumentRepositoryLockName);
    EXPECT_TRUE(guard.has_value());
    auto result = dispatch_operation(***guard, session != nullptr ? *session : ledger,
                                     integration != nullptr ? *integration : writer, ProfileKind::Guest,
                                     operation, *node);
    if (!result) return nlohmann::json{{"code", result.error().code}, {"message", result.error().message}};
    return *result;
  }
  nlohmann::json dispatch(std::string_view operation, const nlohmann::json& arguments,
                          const core::task::LocalAgentIntegration* integration = nullptr,
                          SessionLedger* session = nullptr) {
    return dispatch(operation, std::string_view(arguments.dump()), integration, session);
  }

  // A new document made by importing `markdown`; its id.
  std::string import_document(std::string_view title, std::string_view markdown) {
    return shell.ok("import_markdown", {{"title", title}, {"markdown", markdown}})["id"].get<std::string>();
  }
  // Every block of the document, read in this session (recorded in the ledger).
  nlohmann::json read_all(const std::string& document_id) {
    return dispatch("read_document", nlohmann::json{{"documentId", document_id}, {"limit", 100}});
  }
  // One value of the store, through the sqlite3 program.
  std::string sql(std::string_view query) {
    std::string out =
        orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(shell.database().string()) + " " +
                                   orvo::testing::shell_quote(query))
            .out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  desktop::testing::WorkspaceShell shell;
  core::task::LocalAgentIntegration writer =
      fixture_integration("agent-writer", core::task::LocalAgentPermission::ReadReviewWrite);
  core::task::LocalAgentIntegration reader =
      fixture_integration("agent-reader", core::task::LocalAgentPermission::ReadOnly);
  SessionLedger ledger{"test-profile", "agent-writer"};
};

// The error answer's code and message as "CODE message".
inline std::string agent_failure(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("code")) return "(no error) " + answer.dump();
  return answer["code"].get<std::string>() + " " + answer["message"].get<std::string>();
}

}  // namespace orvo::desktop::local_agent::testing
