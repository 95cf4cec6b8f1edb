// The own-key settings commands as the page calls them, through the
// application's command table on an in-process shell: u1's account profile
// installed, the account runtime signed in at the account double, the
// own-key runtime over an in-memory keyring, and a scripted OpenAI-compatible
// endpoint on loopback HTTPS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/byok/byok_secret_store.h"
#include "desktop/commands/byok/byok_commands.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/desktop/support/command_shell.h"

namespace orvo::desktop::commands::byok {
namespace {

using desktop::byok::ByokCompatibilityFailure;
using desktop::byok::ByokCompatibilityStage;
using desktop::byok::ByokRejection;
using desktop::byok::ByokTransportError;
using nlohmann::json;
using orvo::testing::ScriptedReply;
using platform::shell::IpcAnswer;
using E = desktop::account::AccountClientError;

// Takes the own-key settings through view, save, replace and delete, and checks each step in the
// command's answer, the settings file, the keyring and the endpoint's request log. A save makes
// two requests, one streamed and one for a tool call, and the fixture answers them from two
// replies that a test may swap or hold back. The workspace must be activated before the commands
// work, and a test does this itself. The last test needs no shell and checks how save errors map
// to codes and texts.
std::string byok_stream_reply_body(std::string_view content) {
  // Three server-sent events, each closed by a blank line: the whole content in a single delta, an
  // empty delta with the finish reason, and the `[DONE]` marker that ends an OpenAI-style stream.
  return "data: " + json{{"choices", json::array({json{{"delta", json{{"content", content}}}}})}}.dump() +
         "\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
}

// The answer to the request that is not streamed. `arguments` is a string holding JSON text, as
// the chat completions format has it, and not a nested object.
std::string byok_tool_reply_body() {
  return json{{"choices",
               json::array({json{
                   {"finish_reason", "tool_calls"},
                   {"message", json{{"role", "assistant"},
                                    {"tool_calls",
                                     json::array({json{{"id", "call-1"},
                                                       {"type", "function"},
                                                       {"function", json{{"name", "byok_compatibility_check"},
                                                                         {"arguments", "{}"}}}}})}}}}})}}
      .dump();
}

class ByokCommandsTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override {
    // The order matters from here on: the profile and the stored credentials have to exist before
    // the account runtime refreshes its session, and both runtimes are put into `app` before the
    // shell is built around it.
    auto installed = profile_installation::install_account_profile(data_dir(), "u1");
    profile_dir = installed.account_profile.directory;
    app = std::shared_ptr<state::AppState>(std::move(installed.state));
    store_credentials();
    account_runtime::AccountRuntimeOptions options;
    // Reports success without switching anything, since the profile installed above is already the
    // one for u1.
    options.profile_switch = [](std::string_view, const account_runtime::WorkspaceSyncContext&) {
      return CommandResult<void>{};
    };
    runtime = std::make_shared<account_runtime::AccountRuntime>(make_runtime(std::move(options)));
    ASSERT_TRUE(runtime->refresh_session());
    app->set_account_runtime(runtime);
    // The secret store works on the same keyring object the fixture holds, so tests can look into
    // it, remove items and make a write fail. The fixed clock makes `validatedAt` predictable:
    // 1'800'000'000 is 2027-01-15T08:00:00Z.
    app->install_byok_runtime(std::make_shared<desktop::byok::ByokRuntime>(
        std::make_shared<desktop::byok::KeyringByokSecretStore>(byok_keyring),
        desktop::byok::ByokRuntimeOptions{
            .clock = [] { return core::Timestamp::from_unix(1'800'000'000); }}));
    // One path serves both requests and the `stream` flag in the body picks the reply. A body
    // without the flag gives null, which is not equal to true, and gets the tool reply. The
    // members are read when a request arrives, so assigning a new reply affects the next save.
    endpoint.handle("/v1/chat/completions", [this](const orvo::testing::LoggedRequest& request) {
      if (json::parse(request.body)["stream"] == true) return stream_reply;
      return tool_reply;
    });
    m_shell = std::make_unique<testing::CommandShell>(
        std::vector<ipc::CommandDefinition>{}, [this](platform::shell::Shell& shell) { shell.manage(app); });
    platform::shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(m_shell->shell.create_window(main).has_value());
  }
  // Not part of `SetUp`, because one test needs the state in which the user is signed in and the
  // workspace is not yet active.
  void activate() { ASSERT_TRUE(account_runtime::activate_authenticated_workspace(*runtime, "u1")); }

  IpcAnswer call(std::string_view command, std::string_view arguments = "{}") {
    return m_shell->call(command, arguments);
  }
  static json body_of(const IpcAnswer& answer) { return json::parse(answer.json); }
  // Gives an empty string for a success or a plain string error, so a wrong outcome shows up as a
  // mismatched code and not as a JSON exception.
  static std::string code_of(const IpcAnswer& answer) {
    const json value = body_of(answer);
    return !answer.ok && value.is_object() ? value.value("code", "") : "";
  }
  // The defaults make a valid save. The spaces around the model are deliberate: the saved view is
  // expected to show "m1". An empty `base` stands for the endpoint's full completions address,
  // which is only known once the endpoint runs.
  std::string save_arguments(const std::string& model = " m1 ", const std::string& key = "sk-test",
                             bool acknowledged = true, std::string base = "") {
    if (base.empty()) base = endpoint.origin() + "/v1/chat/completions";
    return json{{"input", json{{"baseUrl", base},
                               {"model", model},
                               {"apiKey", key},
                               {"acknowledgeAutomaticFallback", acknowledged}}}}
        .dump();
  }
  // A file that is absent reads as an empty string, so tests check its existence separately.
  std::string settings_file() const {
    std::ifstream in(profile_dir / "byok-settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Looks up one credential id, so the result is 0 or 1. It does not count other items that may be
  // left in the keyring.
  std::size_t keyring_items(const std::string& credential_id) const {
    return byok_keyring->peek(desktop::byok::kByokKeyringService, credential_id).has_value() ? 1 : 0;
  }

  std::filesystem::path profile_dir;
  std::shared_ptr<state::AppState> app;
  std::shared_ptr<account_runtime::AccountRuntime> runtime;
  std::shared_ptr<platform::InMemoryCredentialStore> byok_keyring =
      std::make_shared<platform::InMemoryCredentialStore>();
  orvo::testing::HttpsDouble endpoint;
  ScriptedReply stream_reply = [] {
    ScriptedReply reply;
    reply.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
    reply.body = {{byok_stream_reply_body(R"({"ok":true})")}};
    reply.chunked = true;
    return reply;
  }();
  ScriptedReply tool_reply = ScriptedReply::text(200, "application/json", byok_tool_reply_body());

 private:
  // Declared last, so the shell is destroyed before the endpoint, the keyring handle and the
  // application state that its commands use.
  std::unique_ptr<testing::CommandShell> m_shell;
};

TEST_F(ByokCommandsTest, ViewSaveSaveAgainAndDelete) {
  activate();
  auto empty = call("get_byok_settings");
  ASSERT_TRUE(empty.ok) << empty.json;
  // Compares the whole text, so an extra field in the unconfigured view would fail.
  EXPECT_EQ(empty.json, R"({"status":"notConfigured"})");

  auto saved = call("validate_and_save_byok_settings", save_arguments());
  ASSERT_TRUE(saved.ok) << saved.json;
  const json view = body_of(saved);
  EXPECT_EQ(view["status"], "ready");
  // The address went in ending with `/v1/chat/completions`; what is kept and shown is the base up
  // to `/v1/`.
  EXPECT_EQ(view["baseUrl"], endpoint.origin() + "/v1/");
  // The host keeps the endpoint's port, as the form shows it while validating.
  EXPECT_EQ(view["endpointHost"], endpoint.origin().substr(std::string("https://").size()));
  EXPECT_NE(view["endpointHost"].get<std::string>().find(':'), std::string::npos);
  EXPECT_EQ(view["model"], "m1");
  EXPECT_EQ(view["validatedAt"], "2027-01-15T08:00:00Z");  // the runtime's clock
  // The key must not come back to the page in the answer, nor be written to the settings file
  // checked further down.
  EXPECT_EQ(saved.json.find("sk-test"), std::string::npos);
  // The streamed check and the tool check make exactly one request each.
  EXPECT_EQ(endpoint.log().size(), 2U);
  struct stat info {};
  ASSERT_EQ(::stat((profile_dir / "byok-settings.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(settings_file().find("sk-test"), std::string::npos);
  // The file holds only this id, and the key lies in the keyring under it. The two have to change
  // together, which the following steps verify.
  const std::string first_id = json::parse(settings_file())["credentialId"].get<std::string>();
  EXPECT_EQ(keyring_items(first_id), 1U);

  ASSERT_TRUE(call("validate_and_save_byok_settings", save_arguments("m2", "sk-second")).ok);
  const json stored = json::parse(settings_file());
  // A second save gets a new id and does not overwrite the old item. The old key is gone
  // afterwards, and no `retiredCredentialIds` remains to say that a cleanup is pending.
  EXPECT_NE(stored["credentialId"].get<std::string>(), first_id);
  EXPECT_FALSE(stored.contains("retiredCredentialIds"));
  EXPECT_EQ(keyring_items(first_id), 0U);
  EXPECT_EQ(keyring_items(stored["credentialId"].get<std::string>()), 1U);

  auto deleted = call("delete_byok_settings");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  // A command with no result answers the JSON literal null.
  EXPECT_EQ(deleted.json, "null");
  EXPECT_FALSE(std::filesystem::exists(profile_dir / "byok-settings.json"));
  EXPECT_EQ(keyring_items(stored["credentialId"].get<std::string>()), 0U);
  EXPECT_EQ(call("get_byok_settings").json, R"({"status":"notConfigured"})");
  // Nothing to delete is still a success.
  EXPECT_EQ(call("delete_byok_settings").json, "null");
}

TEST_F(ByokCommandsTest, RefusalsSendNothing) {
  activate();
  struct Row {
    std::string name;
    std::string arguments;
  };
  // Each row changes one value of a valid save. The newline row shows that a key is refused and
  // not trimmed, whereas the spaces around the model are accepted.
  const std::vector<Row> rows = {
      {"no acknowledgement", save_arguments(" m1 ", "sk-test", false)},
      {"http", save_arguments(" m1 ", "sk-test", true, "http://127.0.0.1:9/v1")},
      {"key with a newline", save_arguments(" m1 ", "sk-test\n")},
      {"key with a tab", save_arguments(" m1 ", "sk\ttest")},
      {"key too long", save_arguments(" m1 ", std::string(16'385, 'k'))},
      {"empty key", save_arguments(" m1 ", "")},
      {"161-byte model", save_arguments(std::string(161, 'm'))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = call("validate_and_save_byok_settings", row.arguments);
    ASSERT_FALSE(refused.ok);
    // All rows get the same code and message, so the answer does not tell which value was refused.
    EXPECT_EQ(body_of(refused),
              json({{"code", "BYOK_INVALID_CONFIGURATION"}, {"message", "账户客户端配置无效"}}));
  }
  // The refusals are decided locally: neither of the two checks was sent, and no file was written.
  EXPECT_TRUE(endpoint.log().empty());
  EXPECT_FALSE(std::filesystem::exists(profile_dir / "byok-settings.json"));
  // The shell's own argument errors: a plain string, the body never runs.
  for (
      const std::string& arguments :
      {std::string(
           R"({"input":{"baseUrl":"x","model":"m","apiKey":"k","acknowledgeAutomaticFallback":true,"x":1}})"),
       std::string(R"({"input":{"baseUrl":"x","model":"m","acknowledgeAutomaticFallback":true}})"),
       std::string(R"({"input":["x","m","k",true,1]})"), std::string(R"({"input":"x"})")}) {
    auto refused = call("validate_and_save_byok_settings", arguments);
    ASSERT_FALSE(refused.ok);
    // The four inputs are an unknown field, a missing `apiKey`, an array with a fifth element and
    // a bare string. They fail while being decoded, hence a string and not the coded object of the
    // rows above.
    EXPECT_TRUE(body_of(refused).is_string()) << refused.json;
  }
  // The array form of the four values is a save like the object form.
  auto as_array =
      call("validate_and_save_byok_settings",
           json{{"input", json::array({endpoint.origin() + "/v1", "m1", "sk-test", true})}}.dump());
  // The order in the array is base address, model, key, acknowledgement. The base ends at `/v1`
  // here, so the completions path is optional in the input.
  EXPECT_TRUE(as_array.ok) << as_array.json;
}

TEST_F(ByokCommandsTest, AFailedCheckOrKeyringLeavesTheEarlierConfiguration) {
  activate();
  ASSERT_TRUE(call("validate_and_save_byok_settings", save_arguments()).ok);
  // Both the raw file and the view are kept, to show that failed saves change neither.
  const std::string before = settings_file();
  const std::string view = call("get_byok_settings").json;

  // Only the tool reply is broken. The streamed check still passes, which is why the code names
  // the tool step.
  tool_reply = ScriptedReply::text(400, "application/json", "{}");
  auto refused = call("validate_and_save_byok_settings", save_arguments("m2", "sk-other"));
  EXPECT_EQ(code_of(refused), "BYOK_VALIDATION_TOOL_REJECTED");
  // The good reply has to be restored first, or the next save would stop at the tool check and
  // never reach the keyring write that is set to fail.
  tool_reply = ScriptedReply::text(200, "application/json", byok_tool_reply_body());
  byok_keyring->fail_next(platform::InMemoryCredentialStore::Operation::Write,
                          platform::CredentialStoreError::AccessDenied);
  refused = call("validate_and_save_byok_settings", save_arguments("m2", "sk-other"));
  EXPECT_EQ(code_of(refused), "BYOK_CREDENTIAL_UNAVAILABLE") << refused.json;
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(call("get_byok_settings").json, view);

  // A key removed outside the application: the settings stay, the key is gone.
  const std::string id = json::parse(before)["credentialId"].get<std::string>();
  ASSERT_TRUE(byok_keyring->remove(desktop::byok::kByokKeyringService, id));
  // The view still carries the stored model while its status reports the lost key, so the settings
  // are read independently of the keyring item.
  const json unavailable = body_of(call("get_byok_settings"));
  EXPECT_EQ(unavailable["status"], "credentialUnavailable");
  EXPECT_EQ(unavailable["model"], "m1");
}

TEST_F(ByokCommandsTest, ADeleteDuringAValidationCancelsItAndLeavesNoKey) {
  activate();
  // Set before the save starts, because the handler copies the reply, with its gate, when the
  // request comes in.
  stream_reply.hold = std::make_shared<orvo::testing::Gate>();
  auto save = std::async(std::launch::async,
                         [this] { return call("validate_and_save_byok_settings", save_arguments()); });
  // Waits until the streamed request is held at the endpoint. Without it the delete could run
  // before the save had begun, and there would be nothing to cancel.
  stream_reply.hold->wait_arrivals(1);
  // Returns while the gate is still closed, so a delete must not wait for the validation in
  // flight; if it did, this test would hang.
  auto deleted = call("delete_byok_settings");
  stream_reply.hold->open();
  const IpcAnswer saved = save.get();
  EXPECT_EQ(code_of(saved), "BYOK_REQUEST_CANCELLED") << saved.json;
  EXPECT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(call("get_byok_settings").json, R"({"status":"notConfigured"})");
}

TEST_F(ByokCommandsTest, EveryCommandNeedsTheSignedInAccountsActiveWorkspace) {
  // Signed in, the workspace not yet activated for this session.
  for (const char* command : {"get_byok_settings", "delete_byok_settings"})
    EXPECT_EQ(code_of(call(command)), "ACCOUNT_LOGIN_REQUIRED") << command;
  // The arguments are valid, so the refusal is about the account state, and the empty log below
  // shows that it comes before any request.
  EXPECT_EQ(code_of(call("validate_and_save_byok_settings", save_arguments())), "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_TRUE(endpoint.log().empty());
}

TEST(ByokSaveError, EveryRefusalHasItsCodeAndText) {
  using Stage = ByokCompatibilityStage;
  struct Row {
    desktop::byok::ByokSaveError error;
    std::string code;
  };
  // Builds an error that happened during one of the two checks. The rows that construct
  // `ByokSaveError` directly have no stage.
  const auto failure = [](Stage stage, ByokTransportError error) {
    return desktop::byok::ByokSaveError(ByokCompatibilityFailure{stage, error});
  };
  // For some errors the stage decides the code: refused parameters become `JSON_REJECTED` while
  // streaming and `TOOL_REJECTED` in the tool check. A rate limit keeps its own code although a
  // stage is given.
  const std::vector<Row> rows = {
      {failure(Stage::StreamingJson, ByokTransportError::rejected(ByokRejection::Auth)),
       "BYOK_VALIDATION_AUTH_REJECTED"},
      {failure(Stage::RequiredToolCall, ByokTransportError::rejected(ByokRejection::Billing)),
       "BYOK_VALIDATION_BILLING_REJECTED"},
      {failure(Stage::StreamingJson, ByokTransportError::rejected(ByokRejection::Endpoint)),
       "BYOK_VALIDATION_ENDPOINT_REJECTED"},
      {failure(Stage::StreamingJson, ByokTransportError::rejected(ByokRejection::Parameters)),
       "BYOK_VALIDATION_JSON_REJECTED"},
      {failure(Stage::RequiredToolCall, ByokTransportError::rejected(ByokRejection::Parameters)),
       "BYOK_VALIDATION_TOOL_REJECTED"},
      {failure(Stage::RequiredToolCall, ByokTransportError::rejected(ByokRejection::Request)),
       "BYOK_VALIDATION_REQUEST_REJECTED"},
      {failure(Stage::StreamingJson, ByokTransportError::failed(E::ByokModelIncompatible)),
       "BYOK_VALIDATION_JSON_INCOMPATIBLE"},
      {failure(Stage::RequiredToolCall, ByokTransportError::failed(E::OutputTruncated)),
       "BYOK_VALIDATION_TOOL_INCOMPATIBLE"},
      {failure(Stage::RequiredToolCall, ByokTransportError::failed(E::ByokRateLimited)), "BYOK_RATE_LIMITED"},
      {desktop::byok::ByokSaveError(E::ByokRequestCancelled), "BYOK_REQUEST_CANCELLED"},
      {desktop::byok::ByokSaveError(E::CoordinationUnavailable), "BYOK_RUNTIME_ERROR"},
  };
  for (const Row& row : rows) EXPECT_EQ(byok_save_error(row.error).code(), row.code) << row.code;
  // Relies on the first row being the authentication refusal, so new rows belong after it.
  EXPECT_EQ(byok_save_error(rows[0].error).message(),
            "API Key 未通过服务鉴权。请确认 Key 属于该服务、仍有效，并有权使用所填模型。");
  // `byok_error` is a separate mapping that takes the plain client error, so its text is checked
  // on its own.
  EXPECT_EQ(byok_error(E::CoordinationUnavailable).message(), "本地账户协调状态不可用");
}

}  // namespace
}  // namespace orvo::desktop::commands::byok
