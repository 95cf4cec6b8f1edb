#pragma once
// A client against the account double with a memory token store and a clock
// the test moves, plus a complete phone-code login through the double.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "desktop/account_client/account_client.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/support/account_double.h"

namespace orvo::desktop::account {

inline constexpr std::uint64_t kLoginNow = 1'800'000'000;
inline constexpr std::string_view kPhone = "13800138000";

class LoginFixture : public ::testing::Test {
 protected:
  AccountClient make_client() {
    auto config =
        AccountClientConfig::create(double_.server.origin(), "https://gateway.example/base/").value();
    return AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[this]() -> AccountResult<std::uint64_t> { return now.load(); }});
  }

  // Start, code request and verification with the double's code.
  AccountResult<StoredAccountSession> log_in(AccountClient& client, std::string phone = std::string(kPhone)) {
    auto pending = client.start_native_authorization();
    if (!pending) return std::unexpected(pending.error());
    auto requested = client.request_native_login_code(*pending, phone);
    if (!requested) return std::unexpected(requested.error());
    return client.verify_native_login_code(*pending, phone, testing::AccountDouble::sms_code(phone),
                                           kGatewayDeviceName);
  }

  orvo::testing::TrustTestCa trust;
  orvo::testing::AccountDouble double_;
  std::atomic<std::uint64_t> now{kLoginNow};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
};

}  // namespace orvo::desktop::account
