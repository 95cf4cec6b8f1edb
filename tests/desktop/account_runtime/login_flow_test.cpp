/*
 * Runs AccountRuntime through a login: start_login opens a flow, and its flow id is passed to
 * request_login_code and verify_login_code until the session is authenticated. The tests also
 * cover rejected input, expiry and a pending logout. States that plain calls would not reach
 * quickly, such as an expired flow, are written into the locked session inside a short scope, so
 * the lock handle is gone before the runtime is called again. What reached the service is read
 * from the request log of the account double.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/id/new_id.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"

namespace orvo::desktop::account_runtime {
namespace {

using E = account::AccountClientError;

constexpr const char* kLoginFlowPhone = "13912345678";

class LoginFlowTest : public ::testing::Test, public AccountRuntimeFixture {};

TEST_F(LoginFlowTest, AnyAccountMaySignInWhenNoneIsCached) {
  AccountRuntime runtime = make_runtime();
  auto started = runtime.start_login(false);
  ASSERT_TRUE(started);
  EXPECT_TRUE(core::is_uuid_text(started->flow_id));
  // Compared as one exact string, so the key order, the absence of spaces and expires_at as a bare
  // number are all fixed.
  EXPECT_EQ(started->to_json(), R"({"flowId":")" + started->flow_id + R"(","expiresAt":)" +
                                    std::to_string(started->expires_at) + "}");
  EXPECT_FALSE(runtime.native_authorization(started->flow_id)->required_user_id);
  ASSERT_TRUE(runtime.request_login_code(started->flow_id, kLoginFlowPhone));
  auto state = runtime.verify_login_code(started->flow_id, kLoginFlowPhone,
                                         orvo::testing::AccountDouble::sms_code(kLoginFlowPhone));
  ASSERT_TRUE(state) << static_cast<int>(state.error());
  EXPECT_TRUE(state->authenticated);
  // A successful verification uses the flow up, so a later clear gets the same error as for an
  // expired flow.
  EXPECT_FALSE(runtime.login_flow_active(started->flow_id));
  EXPECT_EQ(runtime.clear_native_authorization(started->flow_id).error(), E::LoginFlowExpired);
  EXPECT_GE(requests_to("/v1/devices"), 1);
}

TEST_F(LoginFlowTest, InputsAreCheckedBeforeAnythingIsSent) {
  AccountRuntime runtime = make_runtime();
  const std::string flow = runtime.start_login(true)->flow_id;
  // Taken after start_login, so the comparison covers the refused calls alone.
  const std::size_t before = double_.server.log().size();
  struct Case {
    const char* phone;
    const char* code;
    E error;
  };
  // Each row breaks one rule: ten digits, a country prefix, a letter, a first digit of 2, then
  // codes of three digits, nine digits and with a space inside.
  const Case cases[] = {
      {"1391234567", "1234", E::RequestRejected},  {"+8613912345678", "1234", E::RequestRejected},
      {"1391234567x", "1234", E::RequestRejected}, {"23912345678", "1234", E::RequestRejected},
      {kLoginFlowPhone, "123", E::CodeInvalid},    {kLoginFlowPhone, "123456789", E::CodeInvalid},
      {kLoginFlowPhone, "12 456", E::CodeInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime.verify_login_code(flow, c.phone, c.code).error(), c.error) << c.phone << " " << c.code;
  }
  EXPECT_EQ(runtime.request_login_code("not-a-uuid", kLoginFlowPhone).error(), E::LoginFlowExpired);
  EXPECT_EQ(double_.server.log().size(), before);
  // Codes of four and eight digits pass the check and reach the service.
  for (const char* code : {"1234", "12345678"}) {
    // No code was requested, so the answer is LoginFlowExpired although the flow stays active. The
    // growing log is what tells this from a local refusal.
    EXPECT_EQ(runtime.verify_login_code(flow, kLoginFlowPhone, code).error(), E::LoginFlowExpired) << code;
  }
  EXPECT_GT(double_.server.log().size(), before);
  EXPECT_TRUE(runtime.login_flow_active(flow));
}

TEST_F(LoginFlowTest, AnExpiredFlowIsReplacedAndNeverMatches) {
  AccountRuntime runtime = make_runtime();
  const std::string first = runtime.start_login(true)->flow_id;
  EXPECT_EQ(runtime.start_login(true).error(), E::SessionChanged);
  {
    auto session = runtime.lock_session().value();
    // An expiry of 1 is long past, which saves waiting for a real one.
    session->native_authorization->pending.expires_at = 1;
  }
  EXPECT_FALSE(runtime.login_flow_active(first));
  EXPECT_EQ(runtime.native_authorization(first).error(), E::LoginFlowExpired);
  auto second = runtime.start_login(true);
  ASSERT_TRUE(second);
  EXPECT_NE(second->flow_id, first);
  // Cleared whether or not it has expired.
  {
    auto session = runtime.lock_session().value();
    session->native_authorization->pending.expires_at = 1;
  }
  EXPECT_TRUE(runtime.clear_native_authorization(second->flow_id));
  EXPECT_EQ(runtime.clear_native_authorization(second->flow_id).error(), E::LoginFlowExpired);
}

TEST_F(LoginFlowTest, APendingLogoutRefusesAStart) {
  AccountRuntime runtime = make_runtime();
  {
    auto session = runtime.lock_session().value();
    session->logout_state_unreadable = true;
  }
  EXPECT_EQ(runtime.start_login(true).error(), E::SessionChanged);
  // On a poisoned session the query answers false. The id is a well-formed UUID, so its format is
  // not the cause.
  runtime.poison_session_for_test();
  EXPECT_FALSE(runtime.login_flow_active("0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f60"));
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
