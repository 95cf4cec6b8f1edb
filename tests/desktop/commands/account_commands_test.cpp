// The account commands as the page calls them, through the application's
// command table on an in-process shell: a real guest store, the account
// runtime on the loopback account double (which also answers as the gateway),
// the quick-capture slot, and the account workspace's switch injected.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/account/account_commands.h"
#include "desktop/platform/credential_store/secret_service_store.h"
#include "desktop/quick_capture/quick_capture_state.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/guest_startup.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::commands::account {
namespace {

using account_runtime::AccountRuntime;
using account_runtime::AccountRuntimeOptions;
using account_runtime::WorkspaceSyncContext;
using platform::shell::IpcAnswer;
using quick_capture::QuickCaptureRuntimeState;
using quick_capture::TransitionKind;

constexpr const char* kSigninPhone = "13800138000";
constexpr const char* kSigninCode = "138000";  // the double texts the last six digits
constexpr const char* kSlotExpired = "登录流程已过期，请重新开始。";
constexpr const char* kRuntimeExpired = "登录流程已过期，请重新开始";
constexpr const char* kTransitionActive = "账户状态正在切换，请稍后重试。";
constexpr const char* kSigninProfileU2 =
    R"({"user":{"id":"u2","displayName":"Bo","avatarUrl":"https://example.com/b.png"},"organizations":[]})";

nlohmann::json signin_json(const IpcAnswer& answer) { return nlohmann::json::parse(answer.json); }
std::string signin_code_of(const IpcAnswer& answer) {
  auto value = signin_json(answer);
  return !answer.ok && value.is_object() ? value.value("code", "") : "";
}
std::string signin_message_of(const IpcAnswer& answer) {
  auto value = signin_json(answer);
  return !answer.ok && value.is_object() ? value.value("message", "") : "";
}
// The shell's own argument error: a plain JSON string, not a command error.
bool signin_plain_text(const IpcAnswer& answer) { return !answer.ok && signin_json(answer).is_string(); }

std::string signin_flow_body(const std::string& flow_id, const char* phone = kSigninPhone,
                             std::optional<std::string> code = std::nullopt) {
  nlohmann::json body = {{"flowId", flow_id}, {"phone", phone}};
  if (code) body["code"] = *code;
  return body.dump();
}

class AccountCommandsTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override {
    auto guest = workspace_profiles::open_guest_workspace(dir.path() / "workspace");
    ASSERT_TRUE(guest.has_value());
    app = std::make_shared<state::AppState>(std::move(*guest));
    AccountRuntimeOptions options;
    if (secrets) options.keyring = secrets;
    options.profile_switch = [this](std::string_view user_id,
                                    const WorkspaceSyncContext&) -> CommandResult<void> {
      switches.push_back(std::string(user_id));
      if (auto gate = switch_gate) gate->pass();
      return {};
    };
    runtime = std::make_shared<const AccountRuntime>(make_runtime(std::move(options)));
    app->set_account_runtime(runtime);
    capture = std::make_shared<QuickCaptureRuntimeState>();
    m_shell = std::make_unique<testing::CommandShell>(std::vector<ipc::CommandDefinition>{},
                                                      [this](platform::shell::Shell& shell) {
                                                        shell.manage(app);
                                                        shell.manage(capture);
                                                      });
    platform::shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(m_shell->shell.create_window(main).has_value());
  }
  void TearDown() override { set_blocking_body_fault_for_test(nullptr); }

  platform::shell::InProcessShell& shell() { return m_shell->shell; }
  IpcAnswer call(std::string_view command, std::string_view arguments = "{}") {
    return m_shell->call(command, arguments);
  }
  std::future<IpcAnswer> call_async(std::string_view command, std::string arguments) {
    return m_shell->shell.invoke("main", command, arguments);
  }
  TransitionKind slot() {
    return capture->with_session([](auto& session) { return session.transition; });
  }
  std::size_t requests() const { return double_.server.log().size(); }

  // A started flow's id.
  std::string start_flow(bool allow_account_switch = true) {
    auto answer = call("start_account_login", allow_account_switch ? R"({"allowAccountSwitch":true})"
                                                                   : R"({"allowAccountSwitch":false})");
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? signin_json(answer)["flowId"].get<std::string>() : std::string();
  }
  // u1 signed in from stored credentials, its workspace active.
  void sign_in_from_keyring() {
    store_credentials();
    auto answer = call("get_account_session");
    ASSERT_TRUE(answer.ok) << answer.json;
    ASSERT_EQ(signin_json(answer)["status"], "authenticated");
  }

  std::shared_ptr<state::AppState> app;
  std::shared_ptr<const AccountRuntime> runtime;
  std::shared_ptr<QuickCaptureRuntimeState> capture;
  std::vector<std::string> switches;
  std::shared_ptr<orvo::testing::Gate> switch_gate;
  // The Secret Service in place of the in-memory keyring.
  std::shared_ptr<platform::CredentialStore> secrets;

 private:
  std::unique_ptr<testing::CommandShell> m_shell;
};

TEST_F(AccountCommandsTest, SignInStepByStep) {
  const std::string flow = start_flow();
  ASSERT_FALSE(flow.empty());
  EXPECT_EQ(slot(), TransitionKind::LoginFlow);
  // The slot compares the text byte for byte; the runtime compares the UUID.
  std::string upper = flow;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t before = requests();
  auto refused = call("request_account_login_code", signin_flow_body(upper));
  EXPECT_EQ(signin_code_of(refused), "ACCOUNT_LOGIN_FLOW_EXPIRED");
  EXPECT_EQ(signin_message_of(refused), kSlotExpired);
  std::string plain;
  for (char c : flow) {
    if (c != '-') plain += c;
  }
  for (const std::string& form : {upper, plain, "{" + flow + "}", "urn:uuid:" + upper}) {
    EXPECT_TRUE(runtime->login_flow_active(form)) << form;
    EXPECT_TRUE(runtime->native_authorization(form)) << form;
  }
  EXPECT_FALSE(runtime->login_flow_active(flow.substr(1)));
  for (const char* phone : {"+8613800000000", "23800138000", "1380013800", "1380013800a"}) {
    EXPECT_EQ(signin_code_of(call("request_account_login_code", signin_flow_body(flow, phone))),
              "ACCOUNT_REQUEST_REJECTED")
        << phone;
  }
  EXPECT_EQ(requests(), before);

  auto challenge = call("request_account_login_code", signin_flow_body(flow));
  ASSERT_TRUE(challenge.ok) << challenge.json;
  EXPECT_EQ(challenge.json, R"({"expiresAt":"2026-12-14T01:10:00Z"})");
  EXPECT_EQ(signin_code_of(call("start_account_login", R"({"allowAccountSwitch":true})")),
            "ACCOUNT_SESSION_CHANGED");

  for (const char* code : {"123", "123456789", "12 456"}) {
    EXPECT_EQ(signin_code_of(call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, code))),
              "ACCOUNT_CODE_INVALID")
        << code;
  }
  EXPECT_TRUE(runtime->login_flow_active(flow));
  EXPECT_EQ(slot(), TransitionKind::LoginFlow);
  // A code the service refuses keeps the flow for another attempt.
  EXPECT_EQ(signin_code_of(call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, "000000"))),
            "ACCOUNT_CODE_INVALID");
  EXPECT_EQ(slot(), TransitionKind::LoginFlow);
  // While the sign-in waits for its code a capture may open; verifying then waits for it to end.
  ASSERT_TRUE(capture->open_session("guest:p", std::nullopt).has_value());
  EXPECT_EQ(
      signin_code_of(call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, kSigninCode))),
      "QUICK_CAPTURE_DRAFT_PENDING");
  EXPECT_EQ(slot(), TransitionKind::LoginFlow);
  EXPECT_TRUE(switches.empty());
  capture->dismiss(false);

  auto signed_in = call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, kSigninCode));
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  EXPECT_EQ(signin_json(signed_in)["status"], "authenticated");
  EXPECT_EQ(slot(), TransitionKind::Idle);
  EXPECT_FALSE(runtime->login_flow_active(flow));
  EXPECT_EQ(switches, std::vector<std::string>{"u1"});
  EXPECT_TRUE(keyring_item());
  EXPECT_TRUE(double_.login_faults().empty());
}

TEST_F(AccountCommandsTest, StartIsRefusedWhileADraftIsOpenAndLeavesNoFlow) {
  ASSERT_TRUE(capture->open_session("guest:p", std::nullopt).has_value());
  auto refused = call("start_account_login", R"({"allowAccountSwitch":true})");
  EXPECT_EQ(signin_code_of(refused), "QUICK_CAPTURE_DRAFT_PENDING");
  EXPECT_EQ(slot(), TransitionKind::Idle);
  capture->dismiss(false);
  EXPECT_FALSE(start_flow().empty());
  // The flag is a boolean; its text is the shell's argument error.
  for (const char* body : {R"({"allowAccountSwitch":"true"})", "{}", R"({"allowAccountSwitch":null})"}) {
    EXPECT_TRUE(signin_plain_text(call("start_account_login", body))) << body;
  }
}

TEST_F(AccountCommandsTest, CancellingTwiceAnswersNullThenTheSlotsText) {
  const std::string flow = start_flow();
  EXPECT_EQ(call("cancel_account_login", nlohmann::json{{"flowId", flow}}.dump()), (IpcAnswer{true, "null"}));
  EXPECT_EQ(slot(), TransitionKind::Idle);
  auto again = call("cancel_account_login", nlohmann::json{{"flowId", flow}}.dump());
  EXPECT_EQ(signin_code_of(again), "ACCOUNT_LOGIN_FLOW_EXPIRED");
  EXPECT_EQ(signin_message_of(again), kSlotExpired);
  EXPECT_FALSE(start_flow().empty());
}

TEST_F(AccountCommandsTest, AnotherAccountThanTheCachedOneIsRevokedAndRefused) {
  sign_in_from_keyring();
  const std::string flow = start_flow(false);
  ASSERT_TRUE(call("request_account_login_code", signin_flow_body(flow)).ok);
  double_.set_profile(kSigninProfileU2);
  auto refused = call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, kSigninCode));
  EXPECT_EQ(signin_code_of(refused), "ACCOUNT_MISMATCH");
  EXPECT_EQ(slot(), TransitionKind::Idle);
  // The new session's refresh token is revoked at the service, and nothing else.
  auto revoked = double_.revoked_tokens();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_TRUE(revoked[0].starts_with("refresh-token-"));
  auto state = runtime->session_state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->identity);
  EXPECT_EQ(state->identity->user.id, "u1");
  EXPECT_EQ(state->credential_status, account_runtime::CredentialStatus::ReauthenticationRequired);
}

TEST_F(AccountCommandsTest, TwoVerificationsOfOneFlowExchangeOneCode) {
  const std::string flow = start_flow();
  ASSERT_TRUE(call("request_account_login_code", signin_flow_body(flow)).ok);
  auto gate = std::make_shared<orvo::testing::Gate>();
  double_.hold_next_sms_verify(gate);
  auto first = call_async("verify_account_login_code", signin_flow_body(flow, kSigninPhone, kSigninCode));
  gate->wait_arrivals(1);
  auto second = call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, kSigninCode));
  EXPECT_EQ(signin_code_of(second), "ACCOUNT_LOGIN_FLOW_EXPIRED");
  EXPECT_EQ(signin_message_of(second), kRuntimeExpired);
  gate->open();
  auto won = first.get();
  ASSERT_TRUE(won.ok) << won.json;
  EXPECT_EQ(signin_json(won)["status"], "authenticated");
  EXPECT_EQ(double_.requests_to("/api/account/oauth/native/sms/verify"), 1);
  EXPECT_EQ(double_.requests_to("/api/account/oauth/token"), 1);
  EXPECT_TRUE(double_.revoked_tokens().empty());
  EXPECT_EQ(slot(), TransitionKind::Idle);
  EXPECT_TRUE(keyring_item());
}

TEST_F(AccountCommandsTest, ResolutionsNeverInterleave) {
  EXPECT_FALSE(app->workspace_ready());
  // A failed resolution leaves the flag as it was.
  set_blocking_body_fault_for_test([](std::string_view) { throw std::runtime_error("lost"); });
  EXPECT_EQ(signin_message_of(call("get_account_session")), "账户状态暂时不可用");
  set_blocking_body_fault_for_test(nullptr);
  EXPECT_FALSE(app->workspace_ready());

  store_credentials();
  switch_gate = std::make_shared<orvo::testing::Gate>();
  auto first = call_async("get_account_session", "{}");
  switch_gate->wait_arrivals(1);
  auto second = call("refresh_account_session");
  EXPECT_EQ(signin_code_of(second), "ACCOUNT_PROFILE_TRANSITION_ACTIVE");
  EXPECT_EQ(signin_message_of(second), kTransitionActive);
  switch_gate->open();
  auto resolved = first.get();
  ASSERT_TRUE(resolved.ok) << resolved.json;
  EXPECT_TRUE(app->workspace_ready());
  EXPECT_EQ(call("get_account_session"), resolved);
  EXPECT_EQ(call("refresh_account_session"), resolved);
  EXPECT_EQ(switches.size(), 1u);

  set_blocking_body_fault_for_test([](std::string_view) { throw std::runtime_error("lost"); });
  EXPECT_EQ(signin_code_of(call("refresh_account_session")), "ACCOUNT_RUNTIME_ERROR");
  set_blocking_body_fault_for_test(nullptr);
  EXPECT_TRUE(app->workspace_ready());
  EXPECT_EQ(slot(), TransitionKind::Idle);
}

TEST_F(AccountCommandsTest, AnOpenSignInHoldsOffResolutionAndSignOut) {
  sign_in_from_keyring();
  const std::string flow = start_flow();
  const std::size_t before = requests();
  for (const char* command : {"get_account_session", "refresh_account_session", "logout_account",
                              "logout_all_accounts", "retry_account_logout_cleanup"}) {
    auto refused = call(command);
    EXPECT_EQ(signin_code_of(refused), "ACCOUNT_PROFILE_TRANSITION_ACTIVE") << command;
  }
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(slot(), TransitionKind::LoginFlow);
  EXPECT_TRUE(runtime->workspace_active_for("u1"));
  EXPECT_TRUE(keyring_item());
}

TEST_F(AccountCommandsTest, ProfileNameAndGatewayOverview) {
  auto overview = call("get_gateway_overview");
  EXPECT_EQ(signin_code_of(overview), "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(signin_message_of(overview), "需要重新授权");
  sign_in_from_keyring();
  EXPECT_TRUE(signin_plain_text(call("update_account_profile")));
  const std::size_t before = requests();
  auto too_long =
      call("update_account_profile", nlohmann::json{{"displayName", std::string(41, 'a')}}.dump());
  EXPECT_EQ(signin_code_of(too_long), "ACCOUNT_PROFILE_INVALID");
  EXPECT_EQ(requests(), before);
  auto renamed = call("update_account_profile", R"({"displayName":"  Ada L.  "})");
  ASSERT_TRUE(renamed.ok) << renamed.json;
  EXPECT_NE(renamed.json.find("\"Ada L.\""), std::string::npos);
  auto organization = call("select_account_organization", R"({"organizationId":"org-2"})");
  ASSERT_TRUE(organization.ok) << organization.json;
  EXPECT_EQ(signin_code_of(call("select_account_organization", R"({"organizationId":"org-9"})")),
            "ACCOUNT_REQUEST_REJECTED");
}

TEST_F(AccountCommandsTest, SignOutFinishesAPendingLogoutOfAllDevices) {
  EXPECT_EQ(signin_code_of(call("logout_account")), "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(slot(), TransitionKind::Idle);
  sign_in_from_keyring();
  // The remote half of the logout of all devices never ran.
  set_blocking_body_fault_for_test([](std::string_view command) {
    if (command == "logout_all_accounts") throw std::runtime_error("lost");
  });
  auto lost = call("logout_all_accounts");
  EXPECT_EQ(signin_code_of(lost), "ACCOUNT_RUNTIME_ERROR");
  EXPECT_EQ(signin_message_of(lost), "退出所有设备未完成");
  set_blocking_body_fault_for_test(nullptr);
  EXPECT_EQ(slot(), TransitionKind::Idle);
  auto pending = call("get_account_session");
  ASSERT_TRUE(pending.ok) << pending.json;
  EXPECT_EQ(signin_json(pending)["logoutCleanupPending"], true);
  EXPECT_EQ(signin_code_of(call("start_account_login", R"({"allowAccountSwitch":true})")),
            "ACCOUNT_SESSION_CHANGED");

  auto finished = call("logout_account");
  ASSERT_TRUE(finished.ok) << finished.json;
  EXPECT_EQ(signin_json(finished)["status"], "guest");
  EXPECT_EQ(signin_json(finished)["logoutCleanupPending"], false);
  EXPECT_EQ(double_.requests_to("/api/account/sessions/revoke-all"), 1);
  EXPECT_EQ(double_.requests_to("/api/account/oauth/revoke"), 0);
  EXPECT_EQ(slot(), TransitionKind::Idle);
  EXPECT_FALSE(keyring_item());
  EXPECT_EQ(signin_code_of(call("retry_account_logout_cleanup")), "ACCOUNT_SESSION_CHANGED");
}

// Each blocking body that ends without a result answers its own text; the
// handler's later steps are skipped, a held slot is released, and the next
// command is served.
TEST_F(AccountCommandsTest, ABodyWithoutAResultAnswersTheCommandsText) {
  struct Case {
    const char* command;
    const char* message;
    bool needs_flow;
    TransitionKind slot_after;
  };
  const Case cases[] = {
      {"start_account_login", "登录流程未完成", false, TransitionKind::Idle},
      {"request_account_login_code", "验证码请求未完成", true, TransitionKind::LoginFlow},
      {"verify_account_login_code", "登录验证未完成", true, TransitionKind::LoginFlow},
      {"cancel_account_login", "取消登录未完成", true, TransitionKind::LoginFlow},
      {"get_account_session", "账户状态暂时不可用", false, TransitionKind::Idle},
      {"refresh_account_session", "账户状态暂时不可用", false, TransitionKind::Idle},
      {"persist_account_credentials", "保持登录操作未完成", false, TransitionKind::Idle},
      {"update_account_profile", "昵称保存未完成", false, TransitionKind::Idle},
      {"get_gateway_overview", "Agent 权益状态暂时不可用", false, TransitionKind::Idle},
      {"retry_account_logout_cleanup", "退出登录清理未完成", false, TransitionKind::Idle},
      {"logout_account", "退出登录未完成", false, TransitionKind::Idle},
  };
  sign_in_from_keyring();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string flow;
    if (c.needs_flow) flow = start_flow();
    nlohmann::json body = {{"allowAccountSwitch", true}, {"displayName", "Ada"}};
    if (!flow.empty()) body = nlohmann::json::parse(signin_flow_body(flow, kSigninPhone, kSigninCode));
    const std::string name = c.command;
    set_blocking_body_fault_for_test([name](std::string_view command) {
      if (command == name) throw std::runtime_error("lost");
    });
    auto lost = call(c.command, body.dump());
    set_blocking_body_fault_for_test(nullptr);
    EXPECT_EQ(signin_code_of(lost), "ACCOUNT_RUNTIME_ERROR");
    EXPECT_EQ(signin_message_of(lost), c.message);
    EXPECT_EQ(slot(), c.slot_after);
    if (!flow.empty()) {
      EXPECT_EQ(call("cancel_account_login", nlohmann::json{{"flowId", flow}}.dump()),
                (IpcAnswer{true, "null"}));
    }
    EXPECT_TRUE(call("get_account_session").ok);
  }
}

TEST_F(AccountCommandsTest, AStateWithoutAnAccountRuntimeIsAGuest) {
  app->set_account_runtime(nullptr);
  EXPECT_EQ(call("get_account_session"), (IpcAnswer{true, std::string(kGuestSessionJson)}));
  EXPECT_TRUE(app->workspace_ready());
  EXPECT_EQ(signin_code_of(call("start_account_login", R"({"allowAccountSwitch":true})")),
            "ACCOUNT_NOT_CONFIGURED");
  // The main window's commands only.
  platform::shell::WindowSpec panel;
  panel.label = "quick-capture";
  ASSERT_TRUE(shell().create_window(panel).has_value());
  EXPECT_FALSE(shell().invoke("quick-capture", "get_account_session", "{}").get().ok);
}

// The same commands against a real gnome-keyring (keyring_session.sh).
class AccountKeyringSessionCommands : public AccountCommandsTest {
 protected:
  void SetUp() override {
    if (std::getenv("ORVO_TEST_KEYRING") == nullptr) GTEST_SKIP() << "runs inside keyring_session.sh only";
    secrets = std::make_shared<platform::SecretServiceCredentialStore>();
    AccountCommandsTest::SetUp();
  }
};

TEST_F(AccountKeyringSessionCommands, SignInAndOutThroughTheKeyring) {
  const auto lookup = "secret-tool lookup service com.orvo.plen.account account account-token-family";
  EXPECT_EQ(orvo::testing::run_command(lookup).out, "");
  const std::string flow = start_flow();
  ASSERT_TRUE(call("request_account_login_code", signin_flow_body(flow)).ok);
  auto signed_in = call("verify_account_login_code", signin_flow_body(flow, kSigninPhone, kSigninCode));
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  const std::string secret = orvo::testing::run_command(lookup).out;
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(signin_json(call("get_account_session"))["status"], "authenticated");
  auto signed_out = call("logout_account");
  ASSERT_TRUE(signed_out.ok) << signed_out.json;
  EXPECT_EQ(signin_json(signed_out)["status"], "guest");
  EXPECT_EQ(double_.revoked_tokens().size(), 1u);
  EXPECT_EQ(orvo::testing::run_command(lookup).out, "");
  EXPECT_EQ(slot(), TransitionKind::Idle);
}

}  // namespace
}  // namespace orvo::desktop::commands::account
