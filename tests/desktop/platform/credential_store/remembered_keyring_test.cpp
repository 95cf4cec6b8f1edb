#include "desktop/platform/credential_store/remembered_keyring.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace orvo::desktop::platform {
namespace {

using Op = InMemoryCredentialStore::Operation;

constexpr std::string_view kService = "com.orvo.plen.test";
constexpr std::string_view kAccount = "item";

struct RememberedKeyringTest : ::testing::Test {
  std::shared_ptr<InMemoryCredentialStore> inner = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<RememberedKeyring> keyring = std::make_shared<RememberedKeyring>(inner);
};

// Missing and locked are states of the keyring: once met, reads answer them
// without asking again until a write, a removal or a recheck asks anew.
TEST_F(RememberedKeyringTest, AMissingOrLockedKeyringIsAskedOnceUntilSomethingChangesIt) {
  for (const CredentialStoreError state :
       {CredentialStoreError::Unavailable, CredentialStoreError::InteractionNotAllowed}) {
    SCOPED_TRACE(error_name(state));
    keyring->recheck();
    inner->fail_always(state);
    const int reads_before = inner->calls(Op::Read);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(keyring->read(kService, kAccount).error(), state);
    EXPECT_EQ(inner->calls(Op::Read), reads_before + 1);
    EXPECT_EQ(keyring->remembered_failure(), state);

    // A person's write asks, and its failure is remembered in turn.
    EXPECT_EQ(keyring->write(kService, kAccount, core::SecretText("s")).error(), state);
    EXPECT_EQ(inner->calls(Op::Write), 1);
    inner->fail_always(std::nullopt);
    EXPECT_EQ(keyring->read(kService, kAccount).error(), state);
    EXPECT_EQ(inner->calls(Op::Read), reads_before + 1);

    // The keyring is back: a recheck asks, and the answer is no longer a failure.
    keyring->recheck();
    EXPECT_EQ(keyring->read(kService, kAccount).value(), std::nullopt);
    EXPECT_EQ(keyring->read(kService, kAccount).value(), std::nullopt);
    EXPECT_EQ(inner->calls(Op::Read), reads_before + 3);
    EXPECT_EQ(keyring->remembered_failure(), std::nullopt);
    inner = std::make_shared<InMemoryCredentialStore>();
    keyring = std::make_shared<RememberedKeyring>(inner);
  }
}

TEST_F(RememberedKeyringTest, AWriteThatSucceedsEndsTheRememberedFailure) {
  inner->fail_always(CredentialStoreError::Unavailable);
  EXPECT_FALSE(keyring->read(kService, kAccount));
  inner->fail_always(std::nullopt);
  ASSERT_TRUE(keyring->write(kService, kAccount, core::SecretText("secret")));
  EXPECT_EQ(keyring->read(kService, kAccount).value()->view(), "secret");
  ASSERT_TRUE(keyring->remove(kService, kAccount));
  EXPECT_EQ(keyring->read(kService, kAccount).value(), std::nullopt);
}

// What concerns one item (a refusal, a vanished item) is asked every time.
TEST_F(RememberedKeyringTest, AnswersAboutOneItemAreNotRemembered) {
  for (const CredentialStoreError error :
       {CredentialStoreError::AccessDenied, CredentialStoreError::NotFound}) {
    SCOPED_TRACE(error_name(error));
    EXPECT_FALSE(is_keyring_state(error));
    const int reads_before = inner->calls(Op::Read);
    inner->fail_next(Op::Read, error);
    EXPECT_EQ(keyring->read(kService, kAccount).error(), error);
    EXPECT_TRUE(keyring->read(kService, kAccount));
    EXPECT_EQ(inner->calls(Op::Read), reads_before + 2);
  }
}

}  // namespace
}  // namespace orvo::desktop::platform
