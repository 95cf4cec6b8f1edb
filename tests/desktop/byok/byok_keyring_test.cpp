/*
 * Checks that a key saved through the keyring-backed store can be read by the separate secret-tool
 * command and is gone after removal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/id/new_id.h"
#include "desktop/byok/byok_secret_store.h"
#include "desktop/platform/credential_store/secret_service_store.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::byok {
namespace {

// Runs inside keyring_session.sh (a private session bus and gnome-keyring).
class KeyringIntegrationByok : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so an ordinary run does not touch a
    // real keyring.
    if (std::getenv("ORVO_TEST_KEYRING") == nullptr) GTEST_SKIP() << "runs inside keyring_session.sh only";
  }
};

TEST_F(KeyringIntegrationByok, SecretToolSeesTheKeyUntilDeleted) {
  KeyringByokSecretStore store(std::make_shared<platform::SecretServiceCredentialStore>());
  // A fresh account id keeps entries left by earlier runs out of the lookup.
  std::string id = core::new_id();
  std::string lookup = "secret-tool lookup service com.orvo.plen.byok account " + id;
  ASSERT_TRUE(store.store(id, core::SecretText("sk-keyring-1")));
  EXPECT_EQ(store.contains(id), true);
  EXPECT_EQ(orvo::testing::run_command(lookup).out, "sk-keyring-1");
  ASSERT_TRUE(store.remove(id));
  EXPECT_EQ(orvo::testing::run_command(lookup).out, "");
  EXPECT_EQ(store.contains(id), false);
}

}  // namespace
}  // namespace orvo::desktop::byok
