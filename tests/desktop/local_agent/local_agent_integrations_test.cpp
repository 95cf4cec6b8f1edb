/*
 * Runs the commands that create, list and revoke local agent integrations against a workspace
 * whose keyring lives in memory and whose program path the test can change. Creating one puts a
 * secret into the keyring and its hash into the store, so the tests look at both places beside the
 * command's answer. Command lines and hashes are checked with outside programs (python3,
 * sha256sum, sqlite3), which must be installed. The last tests leave the workspace aside and ask
 * the operating system for the path of the running program.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/local_agent/local_agent_integration_view.h"
#include "desktop/local_agent/local_agent_integrations.h"
#include "desktop/platform/credential_store/credential_store.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::local_agent {
namespace {

using platform::CredentialStoreError;
using platform::InMemoryCredentialStore;

// The blank and the single quote are there on purpose: a command line that left the path unquoted
// or quoted it naively would not split back into the same words.
constexpr std::string_view kIntegrationExecutable = "/opt/It's Mine/orvo-plen";

// Members are public because the failure cases reach them through a reference to this class. Each
// test is a derived class, and protected access would not allow that from there.
class LocalAgentIntegrationCommandsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto installed = std::make_shared<LocalAgentPlatform>();
    installed->keyring = keyring;
    // The lambda reads the member at each call, so a test that resets `executable` halfway changes
    // what the next command sees. The keyring is shared in the same way, which lets a test look at
    // or fail what the commands use.
    installed->executable_path = [this]() { return executable; };
    shell.state->install_local_agent_platform(std::move(installed));
  }

  // Does not require success: the answer comes back parsed either way, so a refusal can be
  // inspected by its code.
  nlohmann::json create(std::string_view label, std::string_view permission = "read_review_write") {
    return shell.call_json("create_local_agent_integration", {{"label", label}, {"permission", permission}});
  }
  std::optional<core::SecretText> secret_of(const std::string& id) const {
    return keyring->peek(core::local_agent::kLocalAgentSecretService, id);
  }
  // Asks the store file through a separate sqlite3 process, so the answer is what was really
  // written and not what the application holds in memory. The newline that ends the output is cut
  // off to leave the bare value.
  std::string integration_sql(std::string_view query) {
    std::string out =
        orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(shell.database().string()) + " " +
                                   orvo::testing::shell_quote(query))
            .out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  struct Shell : desktop::testing::WorkspaceShell {
    // The answer of a call, parsed, whether it succeeded or failed.
    nlohmann::json call_json(std::string_view command, const nlohmann::json& arguments) {
      // With exceptions off, an answer that is no JSON becomes a discarded value. It is not an
      // object, so the checks on it fail with a message instead of the test ending in a throw.
      return nlohmann::json::parse(call(command, arguments.dump()).json, nullptr, false);
    }
  };

  Shell shell;
  std::shared_ptr<InMemoryCredentialStore> keyring = std::make_shared<InMemoryCredentialStore>();
  // Empty stands for a program path that cannot be determined.
  std::optional<std::string> executable = std::string(kIntegrationExecutable);
};

TEST_F(LocalAgentIntegrationCommandsTest, CreationKeepsTheSecretInTheKeyringAndItsHashInTheStore) {
  const nlohmann::json view =
      shell.ok("create_local_agent_integration", {{"label", "  Agent  "}, {"permission", "read_only"}});
  const std::string id = view["id"].get<std::string>();
  // Blanks around the label are trimmed before it is kept.
  EXPECT_EQ(view["label"].get<std::string>(), "Agent");
  EXPECT_EQ(view["permission"].get<std::string>(), "read_only");
  EXPECT_EQ(view["profileId"].get<std::string>(), "test-profile");
  EXPECT_FALSE(view.contains("lastUsedAt"));
  const auto secret = secret_of(id);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->view().size(), 64U);
  EXPECT_EQ(secret->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // The hash is worked out by another program, so the test does not lean on the application's own
  // hashing. A secret of hex digits needs no shell quoting, printf %s adds no newline that would
  // change the digest, and the first 64 characters drop the input name that sha256sum prints after
  // it.
  const std::string hashed =
      orvo::testing::run_command("printf %s " + std::string(secret->view()) + " | sha256sum")
          .out.substr(0, 64);
  EXPECT_EQ(
      integration_sql("SELECT secret_hash FROM local_agent_integrations WHERE integration_id = '" + id + "'"),
      hashed);

  const std::string listed = shell.call("list_local_agent_integrations", "{}").json;
  const std::string created = view.dump();
  // Neither the secret nor its hash may appear in what the commands answer, on creation or in a
  // later listing.
  for (const std::string& reply : {listed, created}) {
    EXPECT_EQ(reply.find(secret->view()), std::string::npos);
    EXPECT_EQ(reply.find(hashed), std::string::npos);
  }
  EXPECT_EQ(nlohmann::json::parse(listed)[0], view);

  // Two creations with one label are two integrations with two secrets.
  const std::string second =
      shell.ok("create_local_agent_integration", {{"label", "Agent"}, {"permission", "read_only"}})["id"]
          .get<std::string>();
  EXPECT_NE(second, id);
  EXPECT_NE(secret_of(second)->view(), secret->view());
}

TEST_F(LocalAgentIntegrationCommandsTest, CommandLinesSplitBackIntoTheirWords) {
  const nlohmann::json view = create("Agent");
  const std::string id = view["id"].get<std::string>();
  // Python's shlex splits by the quoting rules of a POSIX shell, so it reads the two command lines
  // as a user's shell would and gives their words back as JSON.
  const std::string script =
      "import json,shlex,sys\n"
      "v=json.loads(sys.stdin.read())\n"
      "print(json.dumps([shlex.split(v['command']), shlex.split(v['codexCommand'])]))\n";
  const orvo::testing::CommandOutput split =
      orvo::testing::run_command("printf %s " + orvo::testing::shell_quote(view.dump()) + " | python3 -c " +
                                 orvo::testing::shell_quote(script));
  ASSERT_EQ(split.exit_code, 0);
  const nlohmann::json words = nlohmann::json::parse(split.out);
  const std::string path(kIntegrationExecutable);
  EXPECT_EQ(words[0], nlohmann::json::array({path, "mcp", "--integration", id}));
  // The words after "--" are those of the plain command, so the path has to survive quoting here
  // as well.
  EXPECT_EQ(words[1], nlohmann::json::array(
                          {"codex", "mcp", "add", "orvo-plen", "--", path, "mcp", "--integration", id}));
}

TEST_F(LocalAgentIntegrationCommandsTest, FailedCreationsLeaveNoRowAndNoKeyringItem) {
  // An empty message marks the cases where the store refuses the label. For those the loop checks
  // the keyring calls and leaves the code and message open.
  struct Case {
    std::string name;
    std::function<void(LocalAgentIntegrationCommandsTest&)> arrange;
    std::string label;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"executable unknown", [](auto& t) { t.executable.reset(); }, "Agent",
       "LOCAL_AGENT_COMMAND_UNAVAILABLE", "无法解析客户端程序路径。"},
      {"no Secret Service",
       [](auto& t) {
         // The failure is set for the next write only, so each case arranges its own and the
         // following ones start with a working keyring.
         t.keyring->fail_next(InMemoryCredentialStore::Operation::Write, CredentialStoreError::Unavailable);
       },
       "Agent", "LOCAL_AGENT_KEYCHAIN_ERROR", "无法访问系统钥匙串。"},
      {"locked keyring",
       [](auto& t) {
         t.keyring->fail_next(InMemoryCredentialStore::Operation::Write,
                              CredentialStoreError::InteractionNotAllowed);
       },
       "Agent", "LOCAL_AGENT_KEYCHAIN_ERROR", "无法访问系统钥匙串。"},
      {"write refused",
       [](auto& t) {
         t.keyring->fail_next(InMemoryCredentialStore::Operation::Write, CredentialStoreError::AccessDenied);
       },
       "Agent", "LOCAL_AGENT_KEYCHAIN_ERROR", "无法保存本地 Agent 凭据。"},
      {"81 characters", [](auto&) {}, std::string(81, 'a'), "", ""},
      {"blank label", [](auto&) {}, "   ", "", ""},
  };
  for (const Case& c : cases) {
    c.arrange(*this);
    // The counters run on through all the cases, so each case compares with the values from just
    // before its own call.
    const int writes = keyring->calls(InMemoryCredentialStore::Operation::Write);
    const int removes = keyring->calls(InMemoryCredentialStore::Operation::Remove);
    const nlohmann::json error = create(c.label);
    ASSERT_TRUE(error.is_object() && error.contains("code")) << c.name << ": " << error.dump();
    if (c.message.empty()) {
      // The store refused the label after the secret was written: it is taken out again.
      EXPECT_EQ(keyring->calls(InMemoryCredentialStore::Operation::Write), writes + 1) << c.name;
      EXPECT_EQ(keyring->calls(InMemoryCredentialStore::Operation::Remove), removes + 1) << c.name;
    } else {
      EXPECT_EQ(error["code"].get<std::string>(), c.code) << c.name;
      EXPECT_EQ(error["message"].get<std::string>(), c.message) << c.name;
      EXPECT_FALSE(error.contains("diagnosticId")) << c.name;
    }
    if (c.name == "executable unknown") {
      // The path is checked before a secret is issued, so the keyring sees no write at all. The
      // path is then put back, as the later cases would otherwise stop at this same check and not
      // reach their own failure.
      EXPECT_EQ(keyring->calls(InMemoryCredentialStore::Operation::Write), writes) << "nothing issued";
      executable = std::string(kIntegrationExecutable);
    }
    // The table has to stay empty through the whole loop, which is why the one creation that
    // succeeds comes after it.
    EXPECT_EQ(integration_sql("SELECT count(*) FROM local_agent_integrations"), "0") << c.name;
  }
  // Eighty characters after trimming are accepted.
  EXPECT_EQ(create(" " + std::string(80, 'a') + " ")["label"].get<std::string>(), std::string(80, 'a'));
}

TEST_F(LocalAgentIntegrationCommandsTest, RevokingRemovesTheSecretAndCannotBeRepeated) {
  const std::string id = create("Agent")["id"].get<std::string>();
  ASSERT_TRUE(secret_of(id).has_value());
  // Uses the raw call because success carries no value: the answer is the JSON text null.
  const platform::shell::IpcAnswer revoked =
      shell.call("revoke_local_agent_integration", nlohmann::json{{"integrationId", id}}.dump());
  EXPECT_TRUE(revoked.ok);
  EXPECT_EQ(revoked.json, "null");
  EXPECT_FALSE(secret_of(id).has_value());
  EXPECT_EQ(shell.ok("list_local_agent_integrations", nlohmann::json::object()), nlohmann::json::array());
  // Revoking is not silently repeatable: the second call for the same id is refused as not found.
  EXPECT_EQ(shell.error("revoke_local_agent_integration", {{"integrationId", id}})["code"].get<std::string>(),
            "NOT_FOUND");
}

TEST_F(LocalAgentIntegrationCommandsTest, PermissionIsDecodedBeforeTheBodyRuns) {
  // "write" is not one of the permission names, so the arguments fail to decode and the command
  // does not start. The absence of any keyring write shows that, since a creation that began would
  // have stored a secret.
  const platform::shell::IpcAnswer answer =
      shell.call("create_local_agent_integration", R"({"label":"Agent","permission":"write"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("invalid args `permission` for command `create_local_agent_integration`"),
            std::string::npos)
      << answer.json;
  EXPECT_EQ(keyring->calls(InMemoryCredentialStore::Operation::Write), 0);
}

TEST_F(LocalAgentIntegrationCommandsTest, ListingStopsWhenTheExecutableIsUnknown) {
  (void)create("Agent");
  // Has to follow the creation, which needs the path itself. The listing then fails as a whole
  // instead of answering the integration without its command line.
  executable.reset();
  const nlohmann::json error = shell.error("list_local_agent_integrations", nlohmann::json::object());
  EXPECT_EQ(error["code"].get<std::string>(), "LOCAL_AGENT_COMMAND_UNAVAILABLE");
}

TEST(LocalAgentExecutablePath, NamesTheRunningProgram) {
  const std::optional<std::string> path = running_executable_path();
  ASSERT_TRUE(path.has_value());
  // Tied to the file name of the test program: building it under another name breaks this check.
  EXPECT_TRUE(path->ends_with("desktop_tests")) << *path;
}

// The running program as the operating system names it: this test program,
// linked into a folder whose name holds a blank and a single quote, runs
// itself there and prints the command line it would hand out.
TEST(LocalAgentExecutablePath, CommandOfAProgramInAQuotedFolderSplitsBackIntoItsWords) {
  // This branch runs in the child, which the variable marks. It prints and returns before the part
  // that starts a process, so the test does not start itself without end.
  if (const char* id = std::getenv("ORVO_TEST_PRINT_MCP_COMMAND")) {
    core::task::LocalAgentIntegration integration;
    integration.id = id;
    // A platform with nothing set makes the view fall back on the path of the running program,
    // which is the linked file in the quoted folder.
    auto view = integration_view(integration, LocalAgentPlatform{});
    ASSERT_TRUE(view.has_value());
    std::printf("MCP-COMMAND:%s\n", view->lines.command.c_str());
    return;
  }
  const std::optional<std::string> self = running_executable_path();
  ASSERT_TRUE(self.has_value());
  orvo::testing::TempDirectory directory;
  const std::filesystem::path folder = directory.path() / "It's Mine";
  std::filesystem::create_directory(folder);
  const std::filesystem::path program = folder / "orvo-plen";
  std::error_code linked;
  // A hard link gives the same file a second real path, while a symbolic link could be resolved
  // back to the first. Hard links do not cross file systems, so a temporary folder on another one
  // gets a copy instead.
  std::filesystem::create_hard_link(*self, program, linked);
  if (linked) std::filesystem::copy_file(*self, program);
  // The assignment in front of the command sets the variable for the child alone. The filter
  // spells out this test's full name, so renaming the test means changing it here too, or the
  // child runs nothing and prints no marker.
  const orvo::testing::CommandOutput child = orvo::testing::run_command(
      "ORVO_TEST_PRINT_MCP_COMMAND=0190-abc " + orvo::testing::shell_quote(program.string()) +
      " --gtest_filter=LocalAgentExecutablePath.CommandOfAProgramInAQuotedFolderSplitsBackIntoItsWords");
  const std::size_t at = child.out.find("MCP-COMMAND:");
  ASSERT_NE(at, std::string::npos) << child.out;
  // The marker is 12 characters long. The command line starts right after it and runs to the
  // newline, which sets it apart from the test framework's own output.
  const std::string line = child.out.substr(at + 12, child.out.find('\n', at) - at - 12);
  const orvo::testing::CommandOutput split = orvo::testing::run_command(
      "python3 -c 'import json,shlex,sys; print(json.dumps(shlex.split(sys.argv[1])))' " +
      orvo::testing::shell_quote(line));
  ASSERT_EQ(split.exit_code, 0) << line;
  EXPECT_EQ(nlohmann::json::parse(split.out),
            nlohmann::json::array({program.string(), "mcp", "--integration", "0190-abc"}));
}

}  // namespace
}  // namespace orvo::desktop::local_agent
