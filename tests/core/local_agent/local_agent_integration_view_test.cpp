/*
 * Checks what is presented for an integration: shell command lines built from an executable path
 * and an id, the same lines appended to the integration's JSON, and newly issued secrets with
 * their hashes. Quoting is tested first on its own, then inside the command lines, and the view
 * takes those lines as input.
 */
#include "core/local_agent/local_agent_integration_view.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/hash/sha256.h"

namespace orvo::core::local_agent {
namespace {

TEST(LocalAgentIntegrationViewTest, ShellQuoteQuotesEveryText) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: It's becomes 'It'\''s'. Dollar signs, backticks and
  // backslashes need no change there. Empty text still yields '' so that it stays an argument.
  const std::vector<Case> cases{
      {"", "''"},
      {"plain", "'plain'"},
      {"It's Mine", R"('It'\''s Mine')"},
      {"''", R"(''\'''\''')"},
      {"$HOME `x` \"y\" \\", "'$HOME `x` \"y\" \\'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

TEST(LocalAgentIntegrationViewTest, CommandLinesQuoteThePathAndTheId) {
  const LocalAgentCommandLines lines =
      local_agent_command_lines("/opt/It's Mine/orvo-plen", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(lines.command,
            R"('/opt/It'\''s Mine/orvo-plen' mcp --integration '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b')");
  EXPECT_EQ(lines.codex_command, "codex mcp add orvo-plen -- " + lines.command);
  // A path that is not UTF-8 is shown with replacement characters.
  EXPECT_EQ(local_agent_command_lines("/tmp/a\xFFz", "i").command,
            "'/tmp/a\xEF\xBF\xBDz' mcp --integration 'i'");
}

TEST(LocalAgentIntegrationViewTest, ViewAddsTheCommandLinesAfterTheMembers) {
  task::LocalAgentIntegration integration;
  integration.id = "i1";
  integration.profile_id = "p1";
  integration.label = "Agent";
  integration.permission = task::LocalAgentPermission::ReadReviewWrite;
  const std::string text =
      local_agent_integration_view_json(integration, local_agent_command_lines("/usr/bin/orvo-plen", "i1"));
  const std::string members = task::local_agent_integration_json(integration);
  // Fatal because the closing brace is cut off below with size() - 1, which would wrap around for
  // an empty string.
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(
      text,
      members.substr(0, members.size() - 1) +
          R"(,"command":"'/usr/bin/orvo-plen' mcp --integration 'i1'",)"
          R"("codexCommand":"codex mcp add orvo-plen -- '/usr/bin/orvo-plen' mcp --integration 'i1'"})");
}

TEST(LocalAgentIntegrationViewTest, SecretsAreFreshHexAndHashedAsText) {
  auto first = issue_local_agent_secret();
  auto second = issue_local_agent_secret();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const SecretText* secret : {&*first, &*second}) {
    ASSERT_EQ(secret->size(), 64U);
    for (char c : secret->view()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
  // The hash covers the 64 characters of the secret, not the 32 bytes they spell.
  EXPECT_EQ(local_agent_secret_hash(*first), hash::sha256_hex(first->view()));
  EXPECT_NE(local_agent_secret_hash(*first), local_agent_secret_hash(*second));
}

}  // namespace
}  // namespace orvo::core::local_agent
