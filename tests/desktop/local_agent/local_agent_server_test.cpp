#include "desktop/local_agent/local_agent_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/hash/sha256.h"
#include "core/local_agent/broker_records.h"
#include "desktop/platform/local_socket/local_agent_socket.h"
#include "desktop/state/app_state.h"
#include "storage/tasks/local_agent_repository.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::local_agent {
namespace {

// The server's threads share the application state. Once the server is gone
// none of them may still hold it: the state's stores must close (and their
// write-ahead logs fold back) before the process ends, however late a busy
// machine schedules the threads.
TEST(LocalAgentServer, ReleasesTheApplicationStateWhenDestroyed) {
  const orvo::testing::TempDirectory dir;
  auto state = std::make_shared<state::AppState>();
  const std::weak_ptr<state::AppState> watched = state;
  auto server = LocalAgentServer::start_at(std::move(state), nullptr, dir / "agent.sock");
  ASSERT_TRUE(server) << server.error().message;
  server->reset();
  EXPECT_TRUE(watched.expired());
}

// One request through the socket, as the MCP server sends it: the answer's
// "CODE message", or "ok" for a result.
std::string ask(const std::filesystem::path& socket, std::string_view integration, std::string_view secret,
                std::string_view session = "session-1") {
  auto connection = platform::local_socket::connect_local_agent_socket(socket);
  if (!connection) return "connect: " + connection.error().message;
  const std::string request =
      core::local_agent::broker_request_text(session, integration, secret, "workspace_status", "{}");
  if (auto written = platform::local_socket::write_frame(connection->get(), request); !written)
    return "write: " + written.error().message;
  auto frame = platform::local_socket::read_frame(connection->get());
  if (!frame) return "read: " + frame.error().message;
  auto response = core::local_agent::read_broker_response(*frame);
  if (!response) return "unreadable: " + *frame;
  if (response->error) return response->error->code + " " + response->error->message;
  return response->result ? "ok" : "empty: " + *frame;
}

// The refusals of an integration, in the order the broker checks: the
// secret's form, the integration (unknown or revoked), its profile, then the
// secret itself. Each says what is wrong, and only an authentication records
// a use.
TEST(LocalAgentServer, RefusesEachIntegrationFaultInItsOwnWords) {
  const std::string secret(64, 'a');
  const std::string wrong(64, 'b');
  desktop::testing::WorkspaceShell shell;
  {
    auto guard = state::lock(shell.state->repository(), state::kDocumentRepositoryLockName);
    ASSERT_TRUE(guard.has_value());
    auto agents = (**guard)->local_agents();
    for (const auto& [id, profile] :
         {std::pair{"agent-1", "test-profile"}, std::pair{"withdrawn", "test-profile"},
          std::pair{"elsewhere", "other-profile"}}) {
      auto created = agents.create_local_agent_integration(
          id, profile, "Coder", core::task::LocalAgentPermission::ReadOnly, core::hash::sha256_hex(secret));
      ASSERT_TRUE(created.has_value()) << created.error().message();
    }
    ASSERT_TRUE(agents.revoke_local_agent_integration("withdrawn", "test-profile").has_value());
  }
  shell.state->set_workspace_ready();
  const orvo::testing::TempDirectory dir;
  auto server = LocalAgentServer::start_at(shell.state, nullptr, dir / "agent.sock");
  ASSERT_TRUE(server) << server.error().message;

  constexpr std::string_view kRevoked = "INTEGRATION_REVOKED 本地 Agent 授权无效或已撤销。";
  constexpr std::string_view kOtherProfile =
      "PROFILE_MISMATCH Orvo Plen Profile 已切换，请重新配置本地 Agent。";
  constexpr std::string_view kNotAuthenticated =
      "INTEGRATION_REVOKED 本地 Agent 授权无效、已撤销或不属于当前 Profile。";
  struct Case {
    std::string_view label;
    std::string_view integration;
    std::string secret;
    std::string_view expected;
  };
  const Case cases[] = {
      {"secret of 63 digits", "agent-1", secret.substr(1), kRevoked},
      {"secret not hexadecimal", "agent-1", std::string(64, 'g'), kRevoked},
      {"malformed secret of an unknown integration", "nobody", "x", kRevoked},
      {"unknown integration", "nobody", secret, kRevoked},
      {"revoked integration", "withdrawn", secret, kRevoked},
      {"another profile's integration", "elsewhere", secret, kOtherProfile},
      {"another profile's integration, wrong secret", "elsewhere", wrong, kOtherProfile},
      {"wrong secret", "agent-1", wrong, kNotAuthenticated},
      {"upper-case secret", "agent-1", std::string(64, 'A'), kNotAuthenticated},
      {"the issued secret", "agent-1", secret, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ask(dir / "agent.sock", c.integration, c.secret), c.expected) << c.label;

  auto guard = state::lock(shell.state->repository(), state::kDocumentRepositoryLockName);
  ASSERT_TRUE(guard.has_value());
  auto used = (**guard)->local_agents().list_local_agent_integrations("other-profile");
  ASSERT_TRUE(used.has_value());
  ASSERT_EQ(used->size(), 1U);
  EXPECT_FALSE(used->front().last_used_at.has_value());
}

}  // namespace
}  // namespace orvo::desktop::local_agent
