// The companion link's seven commands as the page calls them: the
// application's command table on an in-process shell, a real application
// state over u1's account profile, the account runtime signed in at the
// account double (with its phone verification) and the engine at the sync
// double with its companion link, both HTTPS. Requests are read from the
// doubles' in-memory logs; the store with the sqlite3 shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/app/companion_round.h"
#include "desktop/commands/blocking_body.h"
#include "desktop/commands/lirra/lirra_commands.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/command_output.h"
#include "tests/support/phone_verification_double.h"
#include "tests/support/sealed_service_change.h"
#include "tests/support/sync_double.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::commands::lirra {
namespace {

using account_runtime::AccountRuntime;
using account_runtime::AccountRuntimeOptions;
using orvo::testing::ScriptedReply;
using platform::shell::IpcAnswer;

// The order matters to one test: ABodyThatEndsWithoutAResultAnswersTheCommandsOwnText pairs this
// table by index with its expected texts, so a command added or moved here has to be added or
// moved there too.
constexpr const char* kLirraCommands[] = {
    "request_lirra_phone_verification",
    "verify_lirra_phone_verification",
    "link_lirra_import",
    "sync_lirra_import",
    "revoke_lirra_import",
    "get_lirra_import_status",
    "set_lirra_import_enabled",
};

// Parses success and failure answers alike. The shell's own argument errors come back as a bare
// JSON string, which is why tests ask is_string() to tell them from a command's error object.
nlohmann::json lirra_json(const IpcAnswer& answer) { return nlohmann::json::parse(answer.json); }
// Returns "" both for a successful answer and for a failure that is not an object, so an expected
// code of "" also means that no command error was answered.
std::string lirra_code_of(const IpcAnswer& answer) {
  auto value = lirra_json(answer);
  return !answer.ok && value.is_object() ? value.value("code", "") : "";
}
// Works as lirra_code_of does, on the "message" key; an argument error, being a plain string,
// gives "" here.
std::string lirra_message_of(const IpcAnswer& answer) {
  auto value = lirra_json(answer);
  return !answer.ok && value.is_object() ? value.value("message", "") : "";
}
// The message without the diagnostic suffix the sync errors carry.
std::string lirra_message_head(const IpcAnswer& answer) {
  std::string message = lirra_message_of(answer);
  // The cut is at the first full-width parenthesis. Without one, find gives npos and substr keeps
  // the whole message, so the helper also fits errors that carry no suffix.
  return message.substr(0, message.find("（"));
}
// Gives each command arguments that decode and pass its input checks (five digits lie within the
// four to twelve allowed), so that a refusal in a loop over the commands comes from what the test
// set up and not from the arguments. Commands that take none get an empty object.
std::string lirra_arguments_of(std::string_view command) {
  if (command == "verify_lirra_phone_verification") return R"({"code":"12345"})";
  if (command == "link_lirra_import") return R"({"grant":"lirra-grant-1-x"})";
  if (command == "set_lirra_import_enabled") return R"({"enabled":true})";
  return "{}";
}

// Joins gtest's fixture with the account one, whose members double_ and dir are inherited and so
// exist before the doubles below are built on them. start() assembles runtime, state and shell;
// tests then go through call() and read the doubles' logs afterwards.
class LirraCommandsTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override { start(true); }
  // Both hooks are set through free functions and outlive the fixture object. Left in place, a
  // fault or a failing round from one test would reach the next test in the same process.
  void TearDown() override {
    set_command_blocking_body_fault_for_test(nullptr);
    set_lirra_follow_up_round(nullptr);
  }

  // With `signed_in` the account profile of u1 is active and signed in;
  // without, the guest profile is, with nobody signed in.
  void start(bool signed_in) {
    // The shell shares ownership of the state, so it has to go before the reset of app can really
    // destroy it. This matters when a test calls start() a second time over the same data
    // directory.
    m_shell.reset();
    app.reset();  // its store and the profiles' lock go first
    if (signed_in) {
      // The database path is taken only on this branch. After start(false) `database` still names
      // u1's store, so sql() is meant for tests that stay signed in.
      auto installed = profile_installation::install_account_profile(data_dir(), "u1");
      database = installed.account_profile.database_path;
      app = std::shared_ptr<state::AppState>(std::move(installed.state));
      // The credentials are written before the runtime is built, because refresh_session below has
      // to find a session to refresh.
      store_credentials();
    } else {
      auto guest = workspace_profiles::open_guest_workspace(data_dir()).value();
      app = std::make_shared<state::AppState>(std::move(guest));
    }
    AccountRuntimeOptions options;
    // Answers success without switching anything: u1's profile was already opened above, so
    // activating the workspace has no other profile to move to.
    options.profile_switch = [](std::string_view, const account_runtime::WorkspaceSyncContext&) {
      return CommandResult<void>{};
    };
    runtime = std::make_shared<AccountRuntime>(make_runtime(std::move(options)));
    if (signed_in) {
      // A failed ASSERT leaves start() alone, not its caller. From SetUp gtest then skips the test
      // body; a test that calls start() itself would carry on with the next statement.
      ASSERT_TRUE(runtime->refresh_session());
      ASSERT_TRUE(account_runtime::activate_authenticated_workspace(*runtime, "u1"));
    }
    app->set_account_runtime(runtime);
    // Installs the application's real companion round as what follows a sync. One test replaces it
    // with a failing round, and TearDown clears either.
    set_lirra_follow_up_round([](state::AppState& state) { return app::companion_follow_up_round(state); });
    // The callback hands the shell the same AppState that the fixture holds, already carrying its
    // account runtime, so commands find a complete state from their first call.
    m_shell = std::make_unique<testing::CommandShell>(
        std::vector<ipc::CommandDefinition>{}, [this](platform::shell::Shell& shell) { shell.manage(app); });
    platform::shell::WindowSpec main;
    // The label has to be "main": call_async invokes from that window and events() reads the
    // events delivered to it.
    main.label = "main";
    ASSERT_TRUE(m_shell->shell.create_window(main).has_value());
  }

  IpcAnswer call(std::string_view command, std::string_view arguments = "{}") {
    return m_shell->call(command, arguments);
  }
  // Returns a future instead of waiting, so a test can have two commands under way at once. The
  // arguments are taken by value and moved on, since the call may outlast the caller's string.
  std::future<IpcAnswer> call_async(std::string_view command, std::string arguments) {
    return m_shell->shell.invoke("main", command, std::move(arguments));
  }
  // Counts over the whole life of the current shell, not since the last call, so an expected 1
  // also means that nothing earlier in the test sent that event.
  int events(const std::string& name) {
    int n = 0;
    for (const auto& event : m_shell->shell.events_of("main")) n += event.name == name ? 1 : 0;
    return n;
  }
  // The requests the sync double's server saw under "/v1/lirra/".
  std::vector<orvo::testing::LoggedRequest> lirra_requests() const {
    // Keeps the log's order, which tests compare with the order of their calls. The path filter
    // leaves out the engine's other traffic at the same double, such as what a follow-up round
    // sends.
    std::vector<orvo::testing::LoggedRequest> out;
    for (auto& request : sync.server.log())
      if (request.path.starts_with("/v1/lirra/")) out.push_back(request);
    return out;
  }
  std::vector<orvo::testing::LoggedRequest> phone_requests() const {
    // The same double also serves the sign-in, so the path filter is what lets a test say that no
    // verification request was sent, although start() has already talked to that server.
    std::vector<orvo::testing::LoggedRequest> out;
    for (auto& request : double_.server.log())
      if (request.path.starts_with("/api/account/phone-verifications/")) out.push_back(request);
    return out;
  }
  // Takes JSON text so that cases can keep their fault as a plain string; malformed text throws
  // here and fails the test at once.
  void fault(const std::string& json) { sync.set_faults(nlohmann::json::parse(json)); }
  // Reads the store from a separate process, past the application's own code. The shell's output
  // keeps its line end, so expected values finish with "\n".
  std::string sql(const std::string& query) const {
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                          orvo::testing::shell_quote(query));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    return out.out;
  }
  // Walks the whole path a page takes: request a challenge, verify the code, then link with the
  // very grant that verify answered. The ASSERTs return from this helper only, so a caller goes on
  // even if linking failed.
  void link() {
    ASSERT_TRUE(call("request_lirra_phone_verification").ok);
    auto grant = call("verify_lirra_phone_verification", R"({"code":"12345"})");
    ASSERT_TRUE(grant.ok) << grant.json;
    auto linked = call("link_lirra_import", nlohmann::json{{"grant", lirra_json(grant)["grant"]}}.dump());
    ASSERT_TRUE(linked.ok) << linked.json;
  }

  orvo::testing::PhoneVerificationDouble phone{double_};
  orvo::testing::SyncDouble sync{double_, dir.path() / "sync-double"};
  // Declared after sync because it needs the double's origin, and set before SetUp runs, so the
  // variable is in place when start() builds the runtime. It also goes before the double it points
  // to.
  orvo::testing::ScopedEnvironment sync_url{"ORVO_PLEN_SYNC_URL", sync.origin()};
  std::filesystem::path database;
  std::shared_ptr<state::AppState> app;
  std::shared_ptr<AccountRuntime> runtime;

 private:
  // Declared last and therefore destroyed first: the shell ends while the state, the runtime and
  // both doubles still exist.
  std::unique_ptr<testing::CommandShell> m_shell;
};

// ---- phone verification ----

TEST_F(LirraCommandsTest, TheVerificationBodiesAreExactAndTheGrantComesBackWhole) {
  auto challenge = call("request_lirra_phone_verification");
  ASSERT_TRUE(challenge.ok) << challenge.json;
  EXPECT_EQ(lirra_json(challenge)["phoneMasked"], orvo::testing::PhoneVerificationDouble::kPhoneMasked);
  auto grant = call("verify_lirra_phone_verification", R"({"code":"12345"})");
  ASSERT_TRUE(grant.ok) << grant.json;
  // Exactly two requests are expected, one for each command, so a hidden retry or an extra call
  // would fail the size check before the bodies are indexed.
  const auto requests = phone_requests();
  ASSERT_EQ(requests.size(), 2U);
  // Bodies are compared as text, not as parsed JSON, which pins key order and spacing. The purpose
  // comes from the command itself; the page passed at most a code.
  EXPECT_EQ(requests[0].body, R"({"purpose":"lirra.link"})");
  EXPECT_EQ(requests[1].body, R"({"code":"12345","purpose":"lirra.link"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Bearer access-token-"));
    EXPECT_FALSE(request.header("idempotency-key").has_value());
  }
  auto reply = lirra_json(grant);
  // The grant has to be the one the double issued last, unshortened, because the page must hand it
  // back unchanged to link_lirra_import.
  EXPECT_EQ(reply["grant"], phone.grants().back());
  EXPECT_EQ(reply["purpose"], "lirra.link");
  EXPECT_EQ(reply["audience"], "lirra-cloud");
  EXPECT_EQ(reply["expiresIn"], 300);
  // nlohmann::json sorts object keys when it parses, so lirra_json cannot show the order in the
  // answer. Python's object_pairs_hook receives the pairs as written: sorted keys would start with
  // "audience", the expected text starts with "grant".
  auto keys = orvo::testing::run_command(
      "python3 -c 'import json,sys; print(\",\".join(json.loads(sys.argv[1], object_pairs_hook=lambda p: "
      "[k for k, _ in p])))' " +
      orvo::testing::shell_quote(grant.json));
  EXPECT_EQ(keys.out, "grant,purpose,audience,expiresAt,expiresIn\n");
}

TEST_F(LirraCommandsTest, ACodeThatIsNotFourToTwelveAsciiDigitsIsRefusedBeforeAnyRequest) {
  // Three and thirteen digits lie just outside the limits, and the codes with a blank at either
  // end show that nothing is trimmed. The four full-width digits take 12 bytes in UTF-8, so they
  // fit the limits counted by characters or by bytes and are refused for not being ASCII.
  for (const char* code : {"123", "1234567890123", " 1234", "12a4", "１２３４", "1234 "}) {
    auto answer = call("verify_lirra_phone_verification", nlohmann::json{{"code", code}}.dump());
    EXPECT_EQ(lirra_code_of(answer), "ACCOUNT_REQUEST_REJECTED") << code;
    EXPECT_EQ(lirra_message_of(answer), "账户请求被拒绝") << code;
  }
  // The refusals happen on the desktop side: after six bad codes the account double has seen no
  // verification request.
  EXPECT_TRUE(phone_requests().empty());
  // Without the key, or with a number: the shell's own argument error.
  EXPECT_TRUE(lirra_json(call("verify_lirra_phone_verification", "{}")).is_string());
  EXPECT_TRUE(lirra_json(call("verify_lirra_phone_verification", R"({"code":12345})")).is_string());
}

TEST_F(LirraCommandsTest, ServiceStatusesMapToTheirAccountErrors) {
  struct Case {
    int status;
    const char* code;
    const char* message;
  };
  // A well-formed challenge, so for the request command a refusal below can come from the status
  // alone. That matters for 201 and 302, which are refused although the body would be readable.
  const std::string valid_challenge = R"({"ok":true,"phone_masked":"138****8000","expires_at":"x"})";
  const Case cases[] = {
      {409, "ACCOUNT_REQUEST_REJECTED", "账户请求被拒绝"},
      {422, "ACCOUNT_REQUEST_REJECTED", "账户请求被拒绝"},
      {429, "ACCOUNT_RATE_LIMITED", "请求过于频繁，请稍后重试"},
      {503, "ACCOUNT_UNAVAILABLE", "账户平台暂时不可用；本地功能不受影响"},
      {201, "ACCOUNT_RUNTIME_ERROR", "服务端响应不符合协议"},
      {302, "ACCOUNT_RUNTIME_ERROR", "服务端响应不符合协议"},
  };
  // Both endpoints are scripted again for each status and then called once each, so no scripted
  // answer is left over for the next case.
  for (const Case& c : cases) {
    phone.script_request(ScriptedReply::text(c.status, "application/json", valid_challenge));
    phone.script_verify(ScriptedReply::text(c.status, "application/json", valid_challenge));
    for (const char* command : {"request_lirra_phone_verification", "verify_lirra_phone_verification"}) {
      auto answer = call(command, lirra_arguments_of(command));
      EXPECT_EQ(lirra_code_of(answer), c.code) << c.status << " " << command;
      EXPECT_EQ(lirra_message_of(answer), c.message) << c.status << " " << command;
    }
  }
}

TEST_F(LirraCommandsTest, ChallengeAnswersAreCheckedAndTheEchoedCodeNeverShown) {
  struct Case {
    const char* what;
    std::string body;
    const char* content_type;
    bool accepted;
  };
  // The optional code may be absent, null or a short text without blanks; 33 digits are too many.
  // An empty expiry passes while a blank phone does not. The media type is matched without regard
  // to case and may carry a charset, but it has to be application/json.
  const Case cases[] = {
      {"with a code", R"({"ok":true,"phone_masked":"138****8000","expires_at":"t","code":"12345"})",
       "application/json", true},
      {"code null", R"({"ok":true,"phone_masked":"138****8000","expires_at":"t","code":null})",
       "Application/JSON; charset=utf-8", true},
      {"an empty expiry", R"({"ok":true,"phone_masked":"138****8000","expires_at":""})", "application/json",
       true},
      {"an empty code", R"({"ok":true,"phone_masked":"m","expires_at":"t","code":""})", "application/json",
       false},
      {"a blank inside the code", R"({"ok":true,"phone_masked":"m","expires_at":"t","code":"12 45"})",
       "application/json", false},
      {"a code of 33 digits",
       R"({"ok":true,"phone_masked":"m","expires_at":"t","code":")" + std::string(33, '1') + "\"}",
       "application/json", false},
      {"ok false", R"({"ok":false,"phone_masked":"m","expires_at":"t"})", "application/json", false},
      {"an extra key", R"({"ok":true,"phone_masked":"m","expires_at":"t","debug":1})", "application/json",
       false},
      {"a blank phone", R"({"ok":true,"phone_masked":"  ","expires_at":"t"})", "application/json", false},
      {"a text type", R"({"ok":true,"phone_masked":"m","expires_at":"t"})", "text/json", false},
  };
  for (const Case& c : cases) {
    phone.script_request(ScriptedReply::text(200, c.content_type, c.body));
    auto answer = call("request_lirra_phone_verification");
    EXPECT_EQ(answer.ok, c.accepted) << c.what << ": " << answer.json;
    // A refused answer has no keys to compare, so the loop goes on to the next case once the
    // message is checked.
    if (!c.accepted) {
      EXPECT_EQ(lirra_message_of(answer), "服务端响应不符合协议") << c.what;
      continue;
    }
    // Python prints the keys in the order they were written, which a parsed nlohmann object would
    // lose. The list is also complete, so a forwarded "code" key would show up here.
    auto keys = orvo::testing::run_command(
        "python3 -c 'import json,sys; print(json.loads(sys.argv[1], object_pairs_hook=lambda p: "
        "[k for k, _ in p]))' " +
        orvo::testing::shell_quote(answer.json));
    EXPECT_EQ(keys.out, "['phoneMasked', 'expiresAt']\n") << c.what;
    // Searches the raw text rather than one key, so the code the service echoed would be found
    // wherever it appeared in the answer.
    EXPECT_EQ(answer.json.find("12345"), std::string::npos) << c.what;
  }
}

TEST_F(LirraCommandsTest, GrantAnswersAreCheckedBeforeTheGrantIsHandedOn) {
  // Builds the body from text so that expires_in goes in unquoted as a JSON number and each field
  // can be spoiled on its own. With "g" and "300" it starts with {"grant":"g" and ends with
  // "expires_in":300}.
  auto grant_body = [](const std::string& purpose, const std::string& audience, const std::string& grant,
                       const std::string& expires_in) {
    return R"({"grant":")" + grant + R"(","purpose":")" + purpose + R"(","audience":")" + audience +
           R"(","expires_at":"2026-12-14T01:10:00Z","expires_in":)" + expires_in + "}";
  };
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  // The pairs sit on the limits: a lifetime of 300 passes while 0 and 301 do not, and a grant of
  // 8,192 bytes passes while 8,193 does not. Purpose and audience must match exactly, so capitals
  // or a trailing blank are enough for a refusal.
  const Case cases[] = {
      {"300 seconds", grant_body("lirra.link", "lirra-cloud", "g", "300"), true},
      {"0 seconds", grant_body("lirra.link", "lirra-cloud", "g", "0"), false},
      {"301 seconds", grant_body("lirra.link", "lirra-cloud", "g", "301"), false},
      {"a negative lifetime", grant_body("lirra.link", "lirra-cloud", "g", "-1"), false},
      {"purpose in capitals", grant_body("Lirra.Link", "lirra-cloud", "g", "60"), false},
      {"audience with a blank", grant_body("lirra.link", "lirra-cloud ", "g", "60"), false},
      {"a blank grant", grant_body("lirra.link", "lirra-cloud", "   ", "60"), false},
      {"a grant of 8,193 bytes", grant_body("lirra.link", "lirra-cloud", std::string(8193, 'g'), "60"),
       false},
      {"a grant of 8,192 bytes", grant_body("lirra.link", "lirra-cloud", std::string(8192, 'g'), "60"), true},
  };
  for (const Case& c : cases) {
    phone.script_verify(ScriptedReply::text(200, "application/json", c.body));
    auto answer = call("verify_lirra_phone_verification", R"({"code":"12345"})");
    // The answer is cut to 200 characters because the longest accepted grant would otherwise put
    // some 8 KB into the failure message.
    EXPECT_EQ(answer.ok, c.accepted) << c.what << ": " << answer.json.substr(0, 200);
    if (!c.accepted) {
      EXPECT_EQ(lirra_code_of(answer), "ACCOUNT_RUNTIME_ERROR") << c.what;
    }
  }
}

// ---- the companion link ----

TEST_F(LirraCommandsTest, EachLinkCallCarriesItsMethodHeadersAndBody) {
  sync.with_lirra([](orvo::testing::LirraServiceState& lirra) {
    // The double is told to accept any grant, so the short "g" can stand in without a phone
    // verification and the expected link body stays easy to read.
    lirra.accepts = [](const std::string&) { return true; };
  });
  ASSERT_TRUE(call("link_lirra_import", R"({"grant":"g"})").ok);
  ASSERT_TRUE(call("get_lirra_import_status").ok);
  // Paused first and enabled again before the sync, because a sync on a paused link is refused, as
  // APausedLinkAndANotFoundAccountAreAnswersNotFailures shows.
  ASSERT_TRUE(call("set_lirra_import_enabled", R"({"enabled":false})").ok);
  ASSERT_TRUE(call("set_lirra_import_enabled", R"({"enabled":true})").ok);
  ASSERT_TRUE(call("sync_lirra_import").ok);
  ASSERT_TRUE(call("revoke_lirra_import").ok);
  struct Expected {
    const char* method;
    const char* path;
    const char* body;
  };
  // Listed in the order of the calls above. The two commands without arguments still post an empty
  // object, while the GET has no body at all.
  const Expected expected[] = {
      {"POST", "/v1/lirra/link", R"({"grant":"g"})"},
      {"GET", "/v1/lirra/status", ""},
      {"POST", "/v1/lirra/preference", R"({"enabled":false})"},
      {"POST", "/v1/lirra/preference", R"({"enabled":true})"},
      {"POST", "/v1/lirra/sync", "{}"},
      {"POST", "/v1/lirra/revoke", "{}"},
  };
  const auto requests = lirra_requests();
  // Has to be an ASSERT: the loop below uses the request's index on the expected table and would
  // read past its end if there were more requests.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, expected[i].method) << i;
    EXPECT_EQ(r.target, expected[i].path) << i;
    EXPECT_EQ(r.body, expected[i].body) << i;
    EXPECT_EQ(r.header("x-orvo-lirra-preference-version"), "1") << i;
    // Compares presence with the method, which checks both directions in one line: each POST names
    // a content type and the GET must not.
    EXPECT_EQ(r.header("content-type").has_value(), r.method == "POST") << i;
    if (r.method == "POST") {
      EXPECT_EQ(r.header("content-type"), "application/json") << i;
    }
    EXPECT_TRUE(r.header("authorization").value_or("").starts_with("Bearer access-token-")) << i;
    // Neither a device id nor an idempotency key may go along on these calls, so headers added to
    // them by a shared request path would fail here.
    EXPECT_FALSE(r.header("x-orvo-device-id").has_value()) << i;
    EXPECT_FALSE(r.header("idempotency-key").has_value()) << i;
  }
}

TEST_F(LirraCommandsTest, AnUnusableGrantIsRefusedWithoutARequest) {
  // One byte over the limit, blanks only (including the ideographic space U+3000, which is not
  // ASCII), and a line feed or tab inside the text. Each has to be caught before a request is
  // built.
  for (const std::string& grant : {std::string(8193, 'g'), std::string("  \u3000 "),
                                   std::string("grant\nmore"), std::string("grant\tmore")}) {
    auto answer = call("link_lirra_import", nlohmann::json{{"grant", grant}}.dump());
    // Reports the grant's size instead of its text, since one of them is more than 8 KB long.
    EXPECT_EQ(lirra_code_of(answer), "SYNC_PROTOCOL_ERROR") << grant.size();
    EXPECT_EQ(lirra_message_head(answer), "云端同步返回了无法识别的数据。");
  }
  EXPECT_TRUE(lirra_requests().empty());
  // Arguments of the wrong JSON type fail earlier, while they are decoded, and so answer a bare
  // string instead of a sync error object.
  EXPECT_TRUE(lirra_json(call("link_lirra_import", R"({"grant":5})")).is_string());
  EXPECT_TRUE(lirra_json(call("set_lirra_import_enabled", R"({"enabled":"true"})")).is_string());
}

TEST_F(LirraCommandsTest, RefusalsAndUnreadableAnswersGetTheSyncErrors) {
  struct Case {
    const char* what;
    std::string fault;
    const char* code;
    const char* message;
  };
  // Written by hand in the order the answer must have, because the accepted case compares the
  // whole text; a dumped nlohmann object would have its keys sorted.
  const std::string status = R"({"linked":false,"status":"unlinked","importedTasks":0,"disclaimer":")" +
                             std::string(workspace_sync::kLirraDisclaimer) + "\"}";
  // The media type is stricter here than for phone verification: capitals are refused, a charset
  // is allowed. A 201 is refused despite a valid body. A 403 gets its own error only when a JSON
  // body names a known code, and the general one otherwise. The extra-key case drops the closing
  // brace of the status and appends another member.
  const Case cases[] = {
      {"JSON in capitals",
       nlohmann::json{{"path", "/v1/lirra/status"},
                      {"status", 200},
                      {"contentType", "Application/JSON"},
                      {"body", status}}
           .dump(),
       "SYNC_PROTOCOL_ERROR", "云端同步返回了无法识别的数据。"},
      {"JSON with a charset",
       nlohmann::json{{"path", "/v1/lirra/status"},
                      {"status", 200},
                      {"contentType", "application/json; charset=utf-8"},
                      {"body", status}}
           .dump(),
       "", ""},
      {"201 with a valid body",
       nlohmann::json{{"path", "/v1/lirra/status"},
                      {"status", 201},
                      {"contentType", "application/json"},
                      {"body", status}}
           .dump(),
       "SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。"},
      {"paused",
       R"({"path":"/v1/lirra/status","status":403,"contentType":"application/json","body":"{\"error\":{\"code\":\"LIRRA_SYNC_DISABLED\"}}"})",
       "LIRRA_SYNC_DISABLED", "Orvo·Lirra同步已暂停。"},
      {"403 HTML",
       R"({"path":"/v1/lirra/status","status":403,"contentType":"text/html","body":"<html>no</html>"})",
       "SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。"},
      {"426 upgrade",
       R"({"path":"/v1/lirra/status","status":426,"contentType":"application/json","body":"{\"error\":{\"code\":\"CLIENT_UPGRADE_REQUIRED\"}}"})",
       "SYNC_UPGRADE_REQUIRED", "云端数据由更新版本创建。请升级 Orvo Plen；本地内容已保留。"},
      {"an extra key",
       nlohmann::json{{"path", "/v1/lirra/status"},
                      {"status", 200},
                      {"contentType", "application/json"},
                      {"body", status.substr(0, status.size() - 1) + R"(,"future":true})"}}
           .dump(),
       "SYNC_PROTOCOL_ERROR", "云端同步返回了无法识别的数据。"},
  };
  for (const Case& c : cases) {
    fault(c.fault);
    auto answer = call("get_lirra_import_status");
    EXPECT_EQ(lirra_code_of(answer), c.code) << c.what << ": " << answer.json;
    // An empty expected code marks the one case that succeeds. Its answer must equal the service's
    // body character for character, disclaimer included.
    if (*c.code != '\0') {
      EXPECT_EQ(lirra_message_head(answer), c.message) << c.what;
    } else {
      EXPECT_EQ(answer.json, status) << c.what;
    }
  }
}

TEST_F(LirraCommandsTest, OnTheGuestProfileEveryCommandAsksForASignIn) {
  // Replaces the signed-in application that SetUp built with one over the guest profile; the
  // doubles and their logs stay the same.
  start(false);
  for (const char* command : kLirraCommands) {
    // The arguments are valid for each command, so the sign-in error cannot be mistaken for an
    // argument or input error.
    auto answer = call(command, lirra_arguments_of(command));
    EXPECT_EQ(lirra_code_of(answer), "ACCOUNT_LOGIN_REQUIRED") << command;
    EXPECT_EQ(lirra_message_of(answer), "请先登录后再同步个人文稿。") << command;
  }
  EXPECT_TRUE(phone_requests().empty());
  EXPECT_TRUE(lirra_requests().empty());
}

TEST_F(LirraCommandsTest, ABodyThatEndsWithoutAResultAnswersTheCommandsOwnText) {
  // The hook throws in the place where a command's blocking work runs. The text "lost" must not
  // reach the page: each command answers its own fixed message instead.
  set_command_blocking_body_fault_for_test([](std::string_view) { throw std::runtime_error("lost"); });
  // Same order as kLirraCommands. The two verification commands report an account error, the five
  // link commands an import error.
  const std::pair<const char*, const char*> expected[] = {
      {"ACCOUNT_RUNTIME_ERROR", "手机号验证请求未完成"},
      {"ACCOUNT_RUNTIME_ERROR", "手机号验证未完成"},
      {"LIRRA_IMPORT_ERROR", "Orvo·Lirra关联流程未完成"},
      {"LIRRA_IMPORT_ERROR", "Orvo·Lirra云端同步未完成"},
      {"LIRRA_IMPORT_ERROR", "Orvo·Lirra关联撤销未完成"},
      {"LIRRA_IMPORT_ERROR", "Orvo·Lirra导入状态暂时不可用"},
      {"LIRRA_IMPORT_ERROR", "Orvo·Lirra同步设置未完成"},
  };
  for (std::size_t i = 0; i < std::size(kLirraCommands); ++i) {
    auto answer = call(kLirraCommands[i], lirra_arguments_of(kLirraCommands[i]));
    EXPECT_EQ(lirra_code_of(answer), expected[i].first) << kLirraCommands[i];
    EXPECT_EQ(lirra_message_of(answer), expected[i].second) << kLirraCommands[i];
  }
  // With the hook removed the same shell answers normally, which shows that the seven exceptions
  // left no command or lock stuck behind them.
  set_command_blocking_body_fault_for_test(nullptr);
  EXPECT_TRUE(call("get_lirra_import_status").ok);
}

TEST_F(LirraCommandsTest, ALinkWaitsForAVerificationThatHoldsTheIdentityLock) {
  ASSERT_TRUE(call("request_lirra_phone_verification").ok);
  auto gate = std::make_shared<orvo::testing::Gate>();
  phone.hold_next_verify(gate);
  auto verifying = call_async("verify_lirra_phone_verification", R"({"code":"12345"})");
  // Waits until the verify request has reached the double and is held there. Without this the link
  // could start first, and the test would say nothing about waiting.
  gate->wait_arrivals(1);
  auto linking = call_async("link_lirra_import", R"({"grant":"lirra-grant-9-x"})");
  // Taken before the gate opens. Read afterwards, it could be later than the arrival of a link
  // that had waited correctly, and the comparison below would fail by chance.
  const auto released = std::chrono::steady_clock::now();
  gate->open();
  ASSERT_TRUE(verifying.get().ok);
  ASSERT_TRUE(linking.get().ok);
  // The arrival times are copied out inside with_lirra, so the checks below work on the test's own
  // copy and not on state the server may still change.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  sync.with_lirra([&](orvo::testing::LirraServiceState& lirra) { arrivals = lirra.arrivals; });
  ASSERT_EQ(arrivals.size(), 1U);
  EXPECT_GE(arrivals[0], released);
}

TEST_F(LirraCommandsTest, ASyncPullsTheImportedTranscriptAndTellsTheWindowsOnce) {
  // The sync needs an existing link, so the test goes through the full verification and linking
  // first.
  link();
  std::ifstream fixture(std::string(ORVO_SOURCE_DIR) + "/tests/reference/golden/lirra/import_payload.json");
  // The change has to be sealed with the key and key version the double currently uses, for the
  // same account and workspace the runtime is signed in to; otherwise the engine could not open
  // it.
  const auto [key, key_version] = sync.current_key();
  auto change =
      orvo::testing::sealed_service_change({key, key_version, "u1", "ws-u1"}, dir.path(), "lirra-change-1",
                                           "lirra_import", nlohmann::json::parse(fixture), "doc-lirra-1", 1);
  // Checked before the change is moved into the waiting list below, after which its fields may no
  // longer be read.
  ASSERT_EQ(change.change_id, "lirra-change-1");
  sync.with_lirra([&](orvo::testing::LirraServiceState& lirra) {
    lirra.waiting.push_back({"ws-u1", std::move(change)});
  });
  // One command does two steps: the service imports what is waiting, then the follow-up round
  // brings the new document into the local store. The SQL checks below depend on the second step.
  auto synced = call("sync_lirra_import");
  ASSERT_TRUE(synced.ok) << synced.json;
  EXPECT_EQ(events("workspace-sync-updated"), 1);
  EXPECT_EQ(lirra_json(synced)["imported"], 1);
  EXPECT_EQ(lirra_json(synced)["hasMore"], false);
  EXPECT_EQ(sql("SELECT title FROM documents WHERE id='doc-lirra-1'"), "周会记录\n");
  // group_concat joins all marked document ids with commas, so this single value also shows that
  // no other document was marked unread.
  EXPECT_EQ(sql("SELECT group_concat(document_id) FROM document_unread_markers"), "doc-lirra-1\n");
  EXPECT_EQ(lirra_json(call("get_lirra_import_status"))["importedTasks"], 1);
}

TEST_F(LirraCommandsTest, AFailedFollowUpRoundAnswersItsErrorAndSendsNoEvent) {
  link();
  // Replaces the round that start() installed, so the service's part of the sync succeeds and only
  // the local part fails. TearDown clears it again.
  set_lirra_follow_up_round([](state::AppState&) -> CommandResult<void> {
    return std::unexpected(CommandError::make("SYNC_REQUEST_REJECTED", "round refused"));
  });
  auto answer = call("sync_lirra_import");
  EXPECT_EQ(lirra_code_of(answer), "SYNC_REQUEST_REJECTED");
  EXPECT_EQ(lirra_message_of(answer), "round refused");
  // The event tells windows to reload synced content; as the round failed, there is nothing new
  // for them to load.
  EXPECT_EQ(events("workspace-sync-updated"), 0);
  // The service imported all the same.
  EXPECT_EQ(lirra_requests().back().path, "/v1/lirra/sync");
}

TEST_F(LirraCommandsTest, APausedLinkAndANotFoundAccountAreAnswersNotFailures) {
  // Verification still succeeds in this state; it is the link call that finds no matching account
  // at the service.
  sync.with_lirra([](orvo::testing::LirraServiceState& lirra) { lirra.account_found = false; });
  ASSERT_TRUE(call("request_lirra_phone_verification").ok);
  auto grant = call("verify_lirra_phone_verification", R"({"code":"12345"})");
  auto linked = call("link_lirra_import", nlohmann::json{{"grant", lirra_json(grant)["grant"]}}.dump());
  ASSERT_TRUE(linked.ok) << linked.json;
  // The missing account is reported as a status in a successful answer, so the page can explain
  // it. No workspaceId comes with it, as nothing was linked.
  EXPECT_EQ(lirra_json(linked)["status"], "lirra_account_not_found");
  EXPECT_FALSE(lirra_json(linked).contains("workspaceId"));

  sync.with_lirra([](orvo::testing::LirraServiceState& lirra) { lirra.account_found = true; });
  // Links again from the start, with a new challenge and a new grant instead of the one already
  // handed in.
  link();
  auto paused = call("set_lirra_import_enabled", R"({"enabled":false})");
  ASSERT_TRUE(paused.ok);
  EXPECT_EQ(lirra_json(paused)["syncEnabled"], false);
  // Pausing itself succeeds, but a sync on the paused link answers an error, and the follow-up
  // round's event must not be sent.
  auto refused = call("sync_lirra_import");
  EXPECT_EQ(lirra_code_of(refused), "LIRRA_SYNC_DISABLED");
  EXPECT_EQ(lirra_message_head(refused), "Orvo·Lirra同步已暂停。");
  EXPECT_EQ(events("workspace-sync-updated"), 0);
}

}  // namespace
}  // namespace orvo::desktop::commands::lirra
