// The Secret Service store against a real gnome-keyring. These tests run only
// inside keyring_session.sh (a private session bus and keyring, which sets
// ORVO_TEST_KEYRING); elsewhere they skip. They run in the order written: the
// last one locks the keyring.

#include "desktop/platform/credential_store/secret_service_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/account_client/account_client.h"
#include "desktop/account_client/token_store.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/diagnostics/sink_recorder.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/support/account_double.h"
#include "tests/support/command_output.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::platform {
namespace {

using account::kAccountKeyringAccount;
using account::kAccountKeyringService;
using orvo::testing::run_command;
using orvo::testing::shell_quote;

// Every test gets a new directory and a new store object, but the keyring behind them is shared by
// the whole session. An item one test leaves is there for the next, so most tests clear theirs or
// begin by overwriting it.
class KeyringIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test touches a person's own
    // keyring by accident.
    if (std::getenv("ORVO_TEST_KEYRING") == nullptr) GTEST_SKIP() << "runs inside keyring_session.sh only";
  }

  std::shared_ptr<account::OsKeychainTokenStore> token_store() {
    // Each call makes a separate store over the same keyring item and marker path. What a second
    // store loads must therefore have come from the keyring and not from the memory of the first.
    // The marker's directory isn't made here.
    return account::OsKeychainTokenStore::create(
               keyring, std::string(kAccountKeyringService),
               dir.path() / "account" / std::string(account::kInvalidationMarkerName))
        .value();
  }

  // The item as secret-tool reads it, decoded by Python's base64 and struct.
  nlohmann::json stored_blob() {
    // Prints null when the lookup finds nothing, so is_null() on the result means that there is no
    // item. Stored text has no base64 padding, so it is added back: a length of 22 gets two signs.
    // The lengths lie in bytes 5 to 16 and the variable part starts at 34. With a = 23 and r = 24
    // the scope begins at 81 and the attempt follows it. The attempt is null when its length is
    // zero.
    const char* script = R"PY(
import base64, json, struct, sys
t = sys.stdin.read().strip()
if not t:
    print("null"); sys.exit()
b = base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
magic = b[:5].decode()
out = {"magic": magic}
if magic == "ORPL3":
    a, r, s, u = struct.unpack(">IIHH", b[5:17])
    out["attempt"] = b[34 + a + r + s:].decode() if u else None
    out["scope"] = b[34 + a + r:34 + a + r + s].decode()
print(json.dumps(out))
)PY";
    // Reading with other tools keeps the check independent of the store's own decoder, which could
    // share a mistake with its encoder.
    auto result = run_command(
        "secret-tool lookup service com.orvo.plen.account account account-token-family | python3 -c " +
        shell_quote(script));
    return nlohmann::json::parse(result.out);
  }

  orvo::testing::TempDirectory dir;
  std::shared_ptr<SecretServiceCredentialStore> keyring = std::make_shared<SecretServiceCredentialStore>();
};

TEST_F(KeyringIntegration, ItemsAreWrittenReadAndRemoved) {
  EXPECT_EQ(keyring->read("com.orvo.plen.test", "a").value(), std::nullopt);
  ASSERT_TRUE(keyring->write("com.orvo.plen.test", "a", core::SecretText("secret-1")));
  // A second write to the same service and account replaces the secret and doesn't add another
  // item.
  ASSERT_TRUE(keyring->write("com.orvo.plen.test", "a", core::SecretText("secret-2")));
  EXPECT_EQ(keyring->read("com.orvo.plen.test", "a").value()->view(), "secret-2");
  EXPECT_EQ(keyring->read("com.orvo.plen.test", "b").value(), std::nullopt);
  // Finds the item by its service and account attributes, which shows that other programs can look
  // it up by the same names.
  auto looked_up = run_command("secret-tool lookup service com.orvo.plen.test account a");
  EXPECT_EQ(looked_up.out, "secret-2");
  ASSERT_TRUE(keyring->remove("com.orvo.plen.test", "a"));
  // Removing what is no longer there succeeds too, so a caller needn't look first.
  ASSERT_TRUE(keyring->remove("com.orvo.plen.test", "a"));
  EXPECT_EQ(keyring->read("com.orvo.plen.test", "a").value(), std::nullopt);
}

TEST_F(KeyringIntegration, AVersionOneBlobStoredBySecretToolLoadsWithRefreshOn) {
  // Builds the first format by hand. Its header is 5 bytes of magic and 26 of lengths and times,
  // 31 in all, and has no room for a refresh switch or an attempt. Loading has to fill these in:
  // refresh on, no attempt pending.
  const char* script = R"PY(
import base64, struct, sys
A = b"access-token-0123456789"; R = b"refresh-token-0123456789"
S = b"account.read organizations.read organizations.create account.sessions.revoke plen.control-plane plen.sync lirra.import"
blob = b"ORPL1" + struct.pack(">IIHQQ", len(A), len(R), len(S), 1000, 2000) + A + R + S
sys.stdout.write(base64.urlsafe_b64encode(blob).decode().rstrip("="))
)PY";
  auto stored = run_command("python3 -c " + shell_quote(script) +
                            " | secret-tool store --label=legacy service com.orvo.plen.account account "
                            "account-token-family");
  ASSERT_EQ(stored.exit_code, 0);
  auto loaded = token_store()->load();
  // Two layers are checked: the load worked, and it found an item. Without one the load would also
  // succeed, but with an empty optional.
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE((*loaded)->refresh_enabled());
  EXPECT_FALSE((*loaded)->refresh_attempt_id());
  EXPECT_EQ((*loaded)->access_token().view(), "access-token-0123456789");
  ASSERT_TRUE(token_store()->clear());
  EXPECT_TRUE(stored_blob().is_null());
}

// The client writes the attempt's ID to the keyring before it knows the outcome. If the answer is
// lost, the next call sends the same request again with that ID, so the service can tell a repeat
// from a new refresh. The ID is cleared once an answer arrives.
TEST_F(KeyringIntegration, ALostRefreshAnswerLeavesItsAttemptInTheKeyringUntilReplayed) {
  orvo::testing::TrustTestCa trust;
  orvo::testing::AccountDouble service;
  auto store = std::make_shared<account::ResilientTokenStore>(token_store());
  auto config =
      account::AccountClientConfig::create(service.server.origin(), "https://gateway.example/").value();
  auto client = account::AccountClient::create(config, store).value();
  auto pair = service.mint();
  auto now = account::unix_timestamp().value();
  // With 30 seconds left the access token is close enough to its end for the client to refresh it,
  // while the refresh token is good for another day.
  ASSERT_TRUE(store->store(account::StoredCredentials::with_refresh_state(
                               core::SecretText(pair.access_token), core::SecretText(pair.refresh_token),
                               now + 30, now + 86'400, std::string(account::kFullScope), true, std::nullopt)
                               .value()));
  // Checked first because a store that had fallen back to memory would leave nothing in the
  // keyring to look at below.
  ASSERT_EQ(store->storage_mode(), account::CredentialStorageMode::Keychain);
  // The service still logs this request, which is why two are counted below. Only the answer is
  // lost.
  service.drop_next_refresh();
  auto lost = client.current_access_token_before(std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(account::code(lost.error()), "ACCOUNT_UNAVAILABLE");
  auto pending = stored_blob();
  ASSERT_FALSE(pending.is_null());
  EXPECT_EQ(pending["magic"], "ORPL3");
  ASSERT_TRUE(pending["attempt"].is_string());
  auto replayed = client.current_access_token_before(std::nullopt);
  ASSERT_TRUE(replayed) << account::error_name(replayed.error());
  auto log = service.server.log();
  ASSERT_EQ(log.size(), 2u);
  // The attempt is the fourth field of the form, so this relies on the order in which the client
  // writes them. Equal bodies then show that the refresh token was repeated as well.
  EXPECT_EQ(core::url::decode_form(log[1].body)[3].second, pending["attempt"].get<std::string>());
  EXPECT_EQ(log[0].body, log[1].body);
  auto settled = stored_blob();
  EXPECT_EQ(settled["magic"], "ORPL3");
  EXPECT_TRUE(settled["attempt"].is_null());
}

TEST_F(KeyringIntegration, APhoneLoginLeavesTheFullScopeInTheKeyring) {
  orvo::testing::TrustTestCa trust;
  orvo::testing::AccountDouble service;
  auto store = std::make_shared<account::ResilientTokenStore>(token_store());
  auto config =
      account::AccountClientConfig::create(service.server.origin(), "https://gateway.example/").value();
  auto client = account::AccountClient::create(config, store).value();
  // The three steps go in this order and share one pending authorization: start, ask for the code,
  // verify it.
  auto pending = client.start_native_authorization().value();
  const std::string phone = "13800138000";
  ASSERT_TRUE(client.request_native_login_code(pending, phone));
  auto session = client.verify_native_login_code(
      pending, phone, orvo::testing::AccountDouble::sms_code(phone), account::kGatewayDeviceName);
  ASSERT_TRUE(session) << account::error_name(session.error());
  EXPECT_EQ(session->mode, account::CredentialStorageMode::Keychain);
  auto blob = stored_blob();
  ASSERT_FALSE(blob.is_null());
  EXPECT_EQ(blob["magic"], "ORPL3");
  // The whole scope must come back from the keyring unshortened, not just be present in the
  // session in memory.
  EXPECT_EQ(blob["scope"], account::kFullScope);
  ASSERT_TRUE(store->clear());
}

// The marker says that the stored credentials are no longer valid. Loading then reports that there
// are none, which is a success with an empty value, and deletes the item itself.
TEST_F(KeyringIntegration, ALeftoverMarkerDeletesTheItemOnLoad) {
  auto store = token_store();
  auto credentials =
      account::StoredCredentials::with_refresh_state(core::SecretText("access-token-0123456789"),
                                                     core::SecretText("refresh-token-0123456789"), 1000, 2000,
                                                     std::string(account::kFullScope), true, std::nullopt)
          .value();
  ASSERT_TRUE(store->store(credentials));
  EXPECT_FALSE(stored_blob().is_null());
  // An ofstream doesn't create missing directories and would fail without a word, leaving no
  // marker to find.
  std::filesystem::create_directories(dir.path() / "account");
  // An empty file is enough, since its presence is what counts.
  std::ofstream(dir.path() / "account" / std::string(account::kInvalidationMarkerName)) << "";
  EXPECT_EQ(store->load().value(), std::nullopt);
  EXPECT_TRUE(stored_blob().is_null());
}

TEST_F(KeyringIntegration, WithoutASessionBusTheKeyringIsUnavailableAndTheOutboxSaysSo) {
  // The fixture made the keyring object while the bus address was still set, and the read fails
  // all the same, so the bus is looked for when a call is made. The variable has to come back at
  // the end of the scope, because the next test needs the bus.
  orvo::testing::ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(keyring->read("com.orvo.plen.test", "a").error(), CredentialStoreError::Unavailable);
  EXPECT_EQ(token_store()->load().error(), account::TokenStoreError::Unavailable);
  // Through the resilient store, with diagnostics running, the failure is queued.
  diagnostics::initialize(dir.path());
  // The recorder is global. It is set for the one load that should be queued and taken away again,
  // so that later failures don't go to this test's database.
  set_diagnostic_recorder(diagnostics::sink_recorder());
  account::ResilientTokenStore resilient(token_store());
  EXPECT_EQ(resilient.load().error(), account::TokenStoreError::Unavailable);
  set_diagnostic_recorder({});
  // The cast makes sqlite3 print the payload as plain text whatever type the column holds.
  auto rows = run_command("sqlite3 " + shell_quote((dir.path() / "client-diagnostics.sqlite3").string()) +
                          " 'SELECT CAST(payload AS TEXT) FROM diagnostic_outbox'");
  ASSERT_EQ(rows.exit_code, 0);
  EXPECT_NE(rows.out.find("keychain_unavailable"), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("account_credentials"), std::string::npos) << rows.out;
}

// Last: it leaves the keyring locked.
TEST_F(KeyringIntegration, ALockedKeyringRefusesWithoutPromptingAndTheSessionStaysInMemory) {
  auto credentials =
      account::StoredCredentials::with_refresh_state(core::SecretText("access-token-0123456789"),
                                                     core::SecretText("refresh-token-0123456789"), 1000, 2000,
                                                     std::string(account::kFullScope), true, std::nullopt)
          .value();
  // Stored while the keyring is still open, so the load below fails because of the lock and not
  // for want of an item.
  ASSERT_TRUE(token_store()->store(credentials));
  // Waiting for the reply makes sure that the service has answered the lock request before the
  // next read. Error output is merged in so that a failure shows up in the message.
  auto locked = run_command(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login 2>&1");
  ASSERT_EQ(locked.exit_code, 0) << locked.out;
  auto loaded = token_store()->load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), account::TokenStoreError::InteractionNotAllowed);
  account::ResilientTokenStore resilient(token_store());
  // The store succeeds although the keyring refuses: the credentials are kept in memory and the
  // mode says so. They last as long as this object.
  ASSERT_TRUE(resilient.store(credentials));
  EXPECT_EQ(resilient.storage_mode(), account::CredentialStorageMode::Memory);
  EXPECT_EQ(resilient.load().value(), credentials);
  // A locked keyring refuses removal as well, so the item stored at the start can't be cleared
  // here. That is another reason for this test to come last.
  EXPECT_EQ(keyring->remove(std::string(kAccountKeyringService), kAccountKeyringAccount).error(),
            CredentialStoreError::InteractionNotAllowed);
}

}  // namespace
}  // namespace orvo::desktop::platform
