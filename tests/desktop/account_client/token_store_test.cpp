/*
 * Exercises the two layers that keep account credentials: OsKeychainTokenStore, which puts them in
 * a keyring and guards them with a marker file, and ResilientTokenStore, which wraps it and falls
 * back to memory. An in-memory keyring with injected failures and a temporary directory stand in
 * for the system. The marker means that the keyring item must be deleted and not loaded, and it
 * outlives a store whose cleanup failed. The wrapper's tests also follow its storage mode and the
 * diagnostics it records as the keyring fails and recovers.
 */
#include "desktop/account_client/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/diagnostic_sink.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::account {
namespace {

using platform::CredentialStoreError;
using platform::InMemoryCredentialStore;
using Op = InMemoryCredentialStore::Operation;

// Equal arguments give equal credentials, so tests compare against a freshly built value. value()
// throws if the access token breaks the shape rules, so a replacement needs at least 16 valid
// characters.
StoredCredentials credentials(std::string access = "access-token-0123456789") {
  return StoredCredentials::with_refresh_state(core::SecretText(std::move(access)),
                                               core::SecretText("refresh-token-0123456789"), 1000, 2000,
                                               std::string(kFullScope), true, std::nullopt)
      .value();
}

// Collects the diagnostics recorded while it lives.
class RecordedEvents {
 public:
  // The recorder holds a pointer to this object, so create it before the store under test; it is
  // then destroyed after that store.
  RecordedEvents() {
    set_diagnostic_recorder([this](const DiagnosticReport& report) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(std::string(report.category) + "/" + std::string(report.event_code));
      return std::string("diag-1");
    });
  }
  // Installing an empty recorder keeps later diagnostics from calling into a destroyed object.
  ~RecordedEvents() { set_diagnostic_recorder({}); }
  std::vector<std::string> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

class KeyringStoreTest : public ::testing::Test {
 protected:
  // Each call builds a new store over the same keyring and marker path, so it meets whatever an
  // earlier one left behind.
  std::shared_ptr<OsKeychainTokenStore> make_store() {
    return OsKeychainTokenStore::create(keyring, std::string(kAccountKeyringService), marker).value();
  }
  // Looks into the keyring directly. Calling load() instead could change what is being checked,
  // since it deletes the item when a marker is present.
  std::optional<core::SecretText> item() const {
    return keyring->peek(kAccountKeyringService, kAccountKeyringAccount);
  }

  orvo::testing::TempDirectory dir;
  // Initialized from dir, so it must stay declared after it. The "state" directory does not exist
  // yet, which lets tests see whether a store created it.
  std::filesystem::path marker = dir.path() / "state" / std::string(kInvalidationMarkerName);
  std::shared_ptr<InMemoryCredentialStore> keyring = std::make_shared<InMemoryCredentialStore>();
};

TEST_F(KeyringStoreTest, CreateChecksServiceAndMarkerPathAndTouchesNothing) {
  struct Row {
    std::string service;
    std::filesystem::path marker;
    bool ok;
  };
  // The service name must have 1 to 255 bytes and no NUL. The explicit length 3 keeps "a\0b"
  // whole; without it the string would end after "a". The marker path must be absolute and name a
  // file, which "/" does not.
  const std::vector<Row> rows = {{"com.orvo.plen.account", marker, true},
                                 {"", marker, false},
                                 {std::string(255, 's'), marker, true},
                                 {std::string(256, 's'), marker, false},
                                 {std::string("a\0b", 3), marker, false},
                                 {"s", "relative/marker", false},
                                 {"s", "/", false}};
  for (const Row& row : rows) {
    auto store = OsKeychainTokenStore::create(keyring, row.service, row.marker);
    EXPECT_EQ(store.has_value(), row.ok) << row.service.size() << " " << row.marker;
    if (!store) {
      EXPECT_EQ(store.error(), TokenStoreError::RecordInvalid);
    }
  }
  // Creating a store leaves the disk and the keyring alone, even for the accepted rows; the
  // directory only appears with the first store().
  EXPECT_FALSE(std::filesystem::exists(marker.parent_path()));
  EXPECT_EQ(keyring->calls(Op::Read) + keyring->calls(Op::Write) + keyring->calls(Op::Remove), 0);
}

TEST_F(KeyringStoreTest, StoreWritesVersionThreeAndLoadsItBackWithoutMarker) {
  auto store = make_store();
  ASSERT_TRUE(store->store(credentials()));
  ASSERT_TRUE(item());
  EXPECT_EQ(item()->view().substr(0, 6), "T1JQTD");  // "ORPL3" in base64url starts so
  EXPECT_FALSE(std::filesystem::exists(marker));
  struct stat info {};
  ASSERT_EQ(::stat(marker.parent_path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner and nobody
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto loaded = store->load();
  // There are two layers: the outer result says whether the keyring could be read, the inner
  // optional whether it held anything. An empty keyring is therefore a success holding nullopt, as
  // after clear() below.
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, credentials());
  ASSERT_TRUE(store->clear());
  EXPECT_FALSE(item());
  EXPECT_EQ(store->load().value(), std::nullopt);
}

TEST_F(KeyringStoreTest, ALeftoverMarkerMakesLoadDeleteTheItem) {
  auto store = make_store();
  ASSERT_TRUE(store->store(credentials()));
  std::filesystem::create_directories(marker.parent_path());
  // The temporary stream closes at the end of this statement, so the file is on disk before load()
  // looks for it.
  std::ofstream(marker).put('x');
  EXPECT_EQ(store->load().value(), std::nullopt);
  EXPECT_FALSE(item());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A marker that is a dangling symbolic link counts as well.
  ASSERT_TRUE(store->store(credentials()));
  // exists() follows links and would report this one as absent, so the store has to look for the
  // link itself.
  std::filesystem::create_symlink(dir.path() / "nowhere", marker);
  EXPECT_EQ(store->load().value(), std::nullopt);
  EXPECT_FALSE(item());
}

TEST_F(KeyringStoreTest, AReadBackMismatchLeavesNeitherItemNorMarker) {
  auto store = make_store();
  // The next read is the one store() makes to confirm its own write. A different answer counts as
  // a failed store, and the item just written is deleted again.
  keyring->answer_next_read(core::SecretText("something-else"));
  auto stored = store->store(credentials());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), TokenStoreError::Unavailable);
  EXPECT_FALSE(item());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(KeyringStoreTest, KeyringFailuresMapAndUndeletableItemsStayBehindTheMarker) {
  struct Row {
    std::string name;
    Op op;
    CredentialStoreError error;
    TokenStoreError expected;
  };
  const std::vector<Row> rows = {
      {"locked write", Op::Write, CredentialStoreError::InteractionNotAllowed,
       TokenStoreError::InteractionNotAllowed},
      {"denied write", Op::Write, CredentialStoreError::AccessDenied, TokenStoreError::AccessDenied},
      {"vanished on write", Op::Write, CredentialStoreError::NotFound, TokenStoreError::RecordNotFound},
      {"read back fails", Op::Read, CredentialStoreError::Unavailable, TokenStoreError::Unavailable},
  };
  for (const Row& row : rows) {
    auto store = make_store();
    // The failure is used up by one call of that operation, so the rows do not disturb each other
    // and each starts with an empty keyring.
    keyring->fail_next(row.op, row.error);
    auto stored = store->store(credentials());
    ASSERT_FALSE(stored) << row.name;
    EXPECT_EQ(stored.error(), row.expected) << row.name;
    EXPECT_FALSE(item()) << row.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << row.name;
  }
  // The delete after a failed read-back fails too: the item stays, behind the marker.
  auto store = make_store();
  // Both failures are spent inside store(): the read-back fails, then the delete meant to undo the
  // write. The later load() finds the marker, and its own delete succeeds.
  keyring->fail_next(Op::Read, CredentialStoreError::Unavailable);
  keyring->fail_next(Op::Remove, CredentialStoreError::Unavailable);
  ASSERT_FALSE(store->store(credentials()));
  EXPECT_TRUE(item());
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(store->load().value(), std::nullopt);
  EXPECT_FALSE(item());
}

TEST_F(KeyringStoreTest, UndecodableItemsAreInvalidAndStay) {
  auto store = make_store();
  // Unlike an item behind a marker, one that merely cannot be decoded is reported and left in
  // place. put() bypasses the store, so no marker is involved.
  for (const std::string& text :
       std::vector<std::string>{"T1JQTDM=", "not base64!", "", std::string(65'537, 'A')}) {
    keyring->put(kAccountKeyringService, kAccountKeyringAccount, core::SecretText(text));
    auto loaded = store->load();
    ASSERT_FALSE(loaded) << text.substr(0, 20);
    EXPECT_EQ(loaded.error(), TokenStoreError::RecordInvalid);
    EXPECT_TRUE(item());
  }
  // The last undecodable item is still there, yet the keyring's own error is what load() reports.
  keyring->fail_next(Op::Read, CredentialStoreError::InteractionNotAllowed);
  EXPECT_EQ(store->load().error(), TokenStoreError::InteractionNotAllowed);
}

TEST_F(KeyringStoreTest, TheResilientStoreFallsBackToMemoryAndPersistsLater) {
  RecordedEvents events;
  auto inner = make_store();
  ResilientTokenStore store(inner);
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::None);
  keyring->fail_next(Op::Write, CredentialStoreError::InteractionNotAllowed);
  // store() succeeds although the keyring refused the write: the credentials are held in memory,
  // and the failure shows only in the mode and the diagnostic.
  ASSERT_TRUE(store.store(credentials()));
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::Memory);
  EXPECT_FALSE(item());
  EXPECT_EQ(store.load().value(), credentials());
  EXPECT_EQ(events.events(),
            std::vector<std::string>{"account_credentials/keychain_interaction_not_allowed"});
  keyring->fail_next(Op::Write, CredentialStoreError::Unavailable);
  // A failed persist() keeps the memory copy and the mode, so it can be tried again; the next call
  // moves the credentials to the keyring.
  EXPECT_EQ(store.persist().error(), TokenStoreError::Unavailable);
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::Memory);
  ASSERT_TRUE(store.persist());
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::Keychain);
  EXPECT_TRUE(item());
  EXPECT_EQ(store.load().value(), credentials());
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::Keychain);

  // clear in memory mode drops the copy even when the keyring clear fails.
  keyring->fail_next(Op::Write, CredentialStoreError::Unavailable);
  ASSERT_TRUE(store.store(credentials("access-token-other-0123")));
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::Memory);
  keyring->fail_always(CredentialStoreError::Unavailable);
  EXPECT_FALSE(store.clear());
  EXPECT_EQ(store.storage_mode(), CredentialStorageMode::None);
  keyring->fail_always(std::nullopt);
  // Whatever the keyring still holds, the copy dropped by clear() must not come back.
  EXPECT_NE(store.load().value(), credentials("access-token-other-0123"));
  // The failed clear met the keyring as the failed store had left it: no second diagnostic.
  EXPECT_EQ(events.events().size(), 3u);
}

// A keyring that stays missing is one diagnostic, however often it is asked;
// a success ends that state, and the next failure is a new one.
TEST_F(KeyringStoreTest, TheResilientStoreRecordsAKeyringStateOnceUntilItChanges) {
  RecordedEvents events;
  ResilientTokenStore store(make_store());
  keyring->fail_always(CredentialStoreError::Unavailable);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(store.load().error(), TokenStoreError::Unavailable);
  EXPECT_EQ(events.events(), std::vector<std::string>{"account_credentials/keychain_unavailable"});

  // A different error counts as a change of state and is recorded once, even without a success in
  // between.
  keyring->fail_always(CredentialStoreError::InteractionNotAllowed);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.load().error(), TokenStoreError::InteractionNotAllowed);
  keyring->fail_always(std::nullopt);
  // The keyring is empty, but reading it works, and that is enough to end the failing state. The
  // same error is then recorded again.
  EXPECT_TRUE(store.load());
  keyring->fail_always(CredentialStoreError::InteractionNotAllowed);
  EXPECT_FALSE(store.load());
  // The parentheses are needed because the macro would otherwise split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(events.events(),
            (std::vector<std::string>{"account_credentials/keychain_unavailable",
                                      "account_credentials/keychain_interaction_not_allowed",
                                      "account_credentials/keychain_interaction_not_allowed"}));
}

}  // namespace
}  // namespace orvo::desktop::account
