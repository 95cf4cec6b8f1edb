/*
 * Follows a local agent's secret through a real Secret Service, reading the keyring with
 * secret-tool and the database with sqlite3 so that the checks do not lean on the application's
 * own readers. The fixture's test takes one integration from creation through listing to
 * revocation, so its steps depend on their order. The other test covers creation with no reachable
 * session bus. It runs this executable a second time, and ORVO_TEST_NO_SECRET_SERVICE decides
 * whether the body acts as parent or child.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/local_agent/local_agent_integrations.h"
#include "desktop/platform/credential_store/secret_service_store.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::local_agent {
namespace {

// Runs inside keyring_session.sh (a private session bus and gnome-keyring).
class KeyringIntegrationLocalAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a desktop user's own
    // keyring is not touched.
    if (std::getenv("ORVO_TEST_KEYRING") == nullptr) GTEST_SKIP() << "runs inside keyring_session.sh only";
    shell.state->install_local_agent_platform(std::make_shared<const LocalAgentPlatform>(
        LocalAgentPlatform{std::make_shared<platform::SecretServiceCredentialStore>()}));
  }

  std::string keyring_trimmed(const std::string& command) {
    // The exit code is dropped: a lookup that finds nothing reads as an empty string, which the
    // check after revocation relies on.
    std::string out = orvo::testing::run_command(command).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  desktop::testing::WorkspaceShell shell;
};

TEST_F(KeyringIntegrationLocalAgent, SecretToolFindsTheSecretWhoseHashTheStoreKeepsUntilRevoked) {
  const nlohmann::json view =
      shell.ok("create_local_agent_integration", {{"label", "Agent"}, {"permission", "read_review_write"}});
  const std::string id = view["id"].get<std::string>();
  const std::string lookup = "secret-tool lookup service com.orvo.plen.local-agent account " + id;
  const std::string secret = keyring_trimmed(lookup);
  ASSERT_EQ(secret.size(), 64U);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // printf %s adds no line feed, which would change the hash. sha256sum prints the digest and then
  // a file name, so only the first 64 characters are kept.
  const std::string hashed = keyring_trimmed("printf %s " + secret + " | sha256sum").substr(0, 64);
  // sqlite3 is a separate process, so it sees the row only if creation committed it before
  // answering.
  EXPECT_EQ(keyring_trimmed("sqlite3 " + orvo::testing::shell_quote(shell.database().string()) +
                            " \"SELECT secret_hash FROM local_agent_integrations WHERE integration_id = '" +
                            id + "'\""),
            hashed);
  // The raw answer is searched as text, so neither value may appear under any member name.
  const std::string listed = shell.call("list_local_agent_integrations", "{}").json;
  EXPECT_EQ(listed.find(secret), std::string::npos);
  EXPECT_EQ(listed.find(hashed), std::string::npos);

  // A label the store refuses leaves no item behind.
  const std::string before = keyring_trimmed(
      "secret-tool search --all service com.orvo.plen.local-agent 2>&1 | grep -c '^attribute.account' || "
      "true");
  EXPECT_EQ(shell
                .error("create_local_agent_integration",
                       {{"label", std::string(81, 'a')}, {"permission", "read_only"}})
                .contains("code"),
            true);
  // Compared with the earlier count, not with 1, so other items in the keyring do not matter. grep
  // -c exits with 1 when it counts 0, hence the "|| true".
  EXPECT_EQ(keyring_trimmed("secret-tool search --all service com.orvo.plen.local-agent 2>&1 | grep -c "
                            "'^attribute.account' || true"),
            before);

  const platform::shell::IpcAnswer revoked =
      shell.call("revoke_local_agent_integration", nlohmann::json{{"integrationId", id}}.dump());
  EXPECT_EQ(revoked.json, "null");
  EXPECT_EQ(keyring_trimmed(lookup), "");
  // A second revocation is an error, not a silent success.
  EXPECT_EQ(shell.error("revoke_local_agent_integration", {{"integrationId", id}})["code"].get<std::string>(),
            "NOT_FOUND");
}

// The same creation where no Secret Service answers: this program runs itself
// again with a session bus address that leads nowhere.
TEST(LocalAgentWithoutSecretService, CreationFailsWithNothingStored) {
  // The child's branch. Its return matters: falling through would start another child, and so on
  // without end.
  if (std::getenv("ORVO_TEST_NO_SECRET_SERVICE") != nullptr) {
    desktop::testing::WorkspaceShell shell;
    shell.state->install_local_agent_platform(std::make_shared<const LocalAgentPlatform>(LocalAgentPlatform{
        std::make_shared<platform::SecretServiceCredentialStore>(std::chrono::seconds(5))}));
    const nlohmann::json error =
        shell.error("create_local_agent_integration", {{"label", "Agent"}, {"permission", "read_only"}});
    EXPECT_EQ(error["code"].get<std::string>(), "LOCAL_AGENT_KEYCHAIN_ERROR");
    EXPECT_EQ(error["message"].get<std::string>(), "无法访问系统钥匙串。");
    const std::string rows =
        orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(shell.database().string()) +
                                   " 'SELECT count(*) FROM local_agent_integrations'")
            .out;
    // Left untrimmed and compared with a printed 0, so a query that failed and printed nothing
    // does not pass for an empty table.
    EXPECT_EQ(rows, "0\n");
    return;
  }
  const std::optional<std::string> self = running_executable_path();
  ASSERT_TRUE(self.has_value());
  // env changes the variables for the child alone, and the filter keeps the child to this one
  // test.
  const orvo::testing::CommandOutput child = orvo::testing::run_command(
      "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvo-bus ORVO_TEST_NO_SECRET_SERVICE=1 " +
      orvo::testing::shell_quote(*self) +
      " --gtest_filter=LocalAgentWithoutSecretService.CreationFailsWithNothingStored 2>&1");
  EXPECT_EQ(child.exit_code, 0) << child.out;
  // Exit code 0 is not enough: googletest also returns it when a filter matches no test, for
  // instance after a rename.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace orvo::desktop::local_agent
