#include "desktop/local_agent/local_agent_server.h"

#include <gtest/gtest.h>

#include <memory>

#include "desktop/state/app_state.h"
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

}  // namespace
}  // namespace orvo::desktop::local_agent
