/*
 * Checks the stored settings record and its secret store against real files in a temporary
 * directory and an in-memory keyring. A record goes out through write_settings and comes back
 * through read_settings; raw bytes are planted when a test needs a file the writer would refuse.
 * The record holds only credential ids, while the secrets sit in the keyring under those ids.
 * Cleanup ties the two together: it deletes the keys first and drops their ids from the file
 * afterwards.
 */
#include "desktop/byok/byok_settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/byok/byok_secret_store.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::byok {
namespace {

using account::AccountClientError;
using core::byok::StoredByokSettings;
namespace fs = std::filesystem;

// Each call draws a new credential id, so two samples never compare equal. The failed-write test
// relies on this to tell the old record from the new one.
StoredByokSettings settings_file_sample() {
  StoredByokSettings s;
  s.base_url = "https://api.example.com/v1/";
  s.endpoint_host = "api.example.com";
  s.model = "m";
  s.credential_id = core::new_id();
  s.validated_at = core::Timestamp::from_unix(1'800'000'000);
  s.automatic_fallback_acknowledged_at = s.validated_at;
  return s;
}

// Bypasses write_settings and its checks. The unnamed stream closes at the end of the statement,
// so the bytes are in the file before the caller reads it.
void settings_file_put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
std::vector<std::string> settings_file_names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Absence is a successful read holding an empty optional, which callers must keep apart from an
// error.
TEST(ByokSettingsFile, MissingFileIsNoSettings) {
  orvo::testing::TempDirectory dir;
  EXPECT_EQ(read_settings(dir.path()), std::nullopt);
}

TEST(ByokSettingsFile, WritesMode600AndReadsBack) {
  orvo::testing::TempDirectory dir;
  StoredByokSettings s = settings_file_sample();
  ASSERT_TRUE(write_settings(dir.path(), s));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "byok-settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_settings(dir.path()), s);
  // The exact listing also proves that no temporary file stays behind after a successful write.
  EXPECT_EQ(settings_file_names(dir.path()), std::vector<std::string>{"byok-settings.json"});
}

TEST(ByokSettingsFile, SizeLimitOnReading) {
  orvo::testing::TempDirectory dir;
  std::string text = core::byok::write_settings_json(settings_file_sample());
  // Trailing spaces are legal JSON whitespace, so the padded text is still a valid record of
  // exactly kMaxSettingsFileBytes. One more space below changes nothing but the size, which makes
  // the limit inclusive.
  std::string padded = text + std::string(core::byok::kMaxSettingsFileBytes - text.size(), ' ');
  settings_file_put(dir / "byok-settings.json", padded);
  EXPECT_TRUE(read_settings(dir.path()));
  settings_file_put(dir / "byok-settings.json", padded + " ");
  EXPECT_EQ(read_settings(dir.path()), std::unexpected(AccountClientError::CoordinationUnavailable));
}

TEST(ByokSettingsFile, SymlinkRefusedOnReadAndWrite) {
  orvo::testing::TempDirectory dir;
  fs::create_directory(dir / "real");
  StoredByokSettings s = settings_file_sample();
  // The link's target is a good record from the writer itself, so the refusals below come from the
  // link and not from the content.
  ASSERT_TRUE(write_settings(dir / "real", s));
  fs::create_symlink(dir / "real" / "byok-settings.json", dir / "byok-settings.json");
  EXPECT_EQ(read_settings(dir.path()), std::unexpected(AccountClientError::CoordinationUnavailable));
  EXPECT_EQ(write_settings(dir.path(), s), std::unexpected(AccountClientError::CoordinationUnavailable));
  // A rename onto this path would have replaced the link with a regular file, so its survival
  // shows that the write stopped earlier.
  EXPECT_TRUE(fs::is_symlink(dir / "byok-settings.json"));
}

TEST(ByokSettingsFile, RefusedRecords) {
  orvo::testing::TempDirectory dir;
  StoredByokSettings nine = settings_file_sample();
  for (int i = 0; i < 9; ++i) nine.retired_credential_ids.push_back(core::new_id());
  // A refused record must leave the directory empty, with neither a settings file nor a temporary
  // one.
  EXPECT_EQ(write_settings(dir.path(), nine), std::unexpected(AccountClientError::CoordinationUnavailable));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // write_settings_json serializes the record without refusing it, which allows the same nine ids
  // to be tried on the reading side.
  settings_file_put(dir / "byok-settings.json", core::byok::write_settings_json(nine));
  EXPECT_EQ(read_settings(dir.path()), std::unexpected(AccountClientError::CoordinationUnavailable));
  StoredByokSettings http = settings_file_sample();
  // A plain http address gets InvalidConfiguration, unlike the other refusals here, which report
  // CoordinationUnavailable.
  http.base_url = "http://api.example.com/";
  settings_file_put(dir / "byok-settings.json", core::byok::write_settings_json(http));
  EXPECT_EQ(read_settings(dir.path()), std::unexpected(AccountClientError::InvalidConfiguration));
  settings_file_put(dir / "byok-settings.json", "{}");
  EXPECT_EQ(read_settings(dir.path()), std::unexpected(AccountClientError::CoordinationUnavailable));
}

TEST(ByokSettingsFile, FailedWriteLeavesOldFileAndNoTemporary) {
  struct Row {
    std::string name;
    SettingsFileFaults faults;
  };
  // The hooks are positional: the first fails the fsync step and the second the rename. Returning
  // true triggers the failure, and an empty hook leaves its step alone.
  const std::vector<Row> rows = {
      {"fsync", {[] { return true; }, {}}},
      {"rename", {{}, [] { return true; }}},
  };
  for (const Row& row : rows) {
    orvo::testing::TempDirectory dir;
    StoredByokSettings old = settings_file_sample();
    ASSERT_TRUE(write_settings(dir.path(), old));
    StoredByokSettings next = settings_file_sample();
    EXPECT_EQ(write_settings(dir.path(), next, row.faults),
              std::unexpected(AccountClientError::CoordinationUnavailable))
        << row.name;
    // Both failures come before the old file is replaced, so the earlier record must still read
    // back whole.
    EXPECT_EQ(read_settings(dir.path()), old) << row.name;
    EXPECT_EQ(settings_file_names(dir.path()), std::vector<std::string>{"byok-settings.json"}) << row.name;
  }
}

TEST(ByokSettingsFile, CleanupDeletesRetiredKeysThenRewrites) {
  orvo::testing::TempDirectory dir;
  auto keyring = std::make_shared<platform::InMemoryCredentialStore>();
  KeyringByokSecretStore store(keyring);
  StoredByokSettings s = settings_file_sample();
  s.retired_credential_ids = {core::new_id(), core::new_id()};
  std::sort(s.retired_credential_ids.begin(), s.retired_credential_ids.end());
  for (const auto& id : s.retired_credential_ids)
    keyring->put(kByokKeyringService, id, core::SecretText("old"));
  ASSERT_TRUE(write_settings(dir.path(), s));

  // Only one removal fails. The file must then keep both ids, because an id dropped while its key
  // remains would leave a secret that nothing points to.
  keyring->fail_next(platform::InMemoryCredentialStore::Operation::Remove,
                     platform::CredentialStoreError::Unavailable);
  cleanup_retired_credentials(dir.path(), s, store);
  EXPECT_EQ(read_settings(dir.path()), s);

  // The retry passes the same list again. That works even if a key has already gone, since
  // removing an absent key succeeds.
  cleanup_retired_credentials(dir.path(), s, store);
  auto after = read_settings(dir.path());
  // Two levels are checked: the read succeeded, and it found a record.
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->retired_credential_ids.empty());
  for (const auto& id : s.retired_credential_ids) EXPECT_FALSE(keyring->peek(kByokKeyringService, id));
}

TEST(ByokSecretStore, KeyringRules) {
  auto keyring = std::make_shared<platform::InMemoryCredentialStore>();
  KeyringByokSecretStore store(keyring);
  EXPECT_EQ(store.contains("a"), false);
  EXPECT_TRUE(store.remove("a"));
  ASSERT_TRUE(store.store("a", core::SecretText("sk-1")));
  EXPECT_EQ(store.contains("a"), true);
  EXPECT_EQ(store.load("a").value().view(), "sk-1");

  // Storing reads the secret back to confirm it. A different answer makes the store fail and
  // remove the new entry, so "b" must be absent afterwards.
  keyring->answer_next_read(core::SecretText("sk-other"));
  EXPECT_EQ(store.store("b", core::SecretText("sk-2")),
            std::unexpected(AccountClientError::ByokCredentialUnavailable));
  EXPECT_FALSE(keyring->peek(kByokKeyringService, "b"));

  keyring->fail_next(platform::InMemoryCredentialStore::Operation::Read,
                     platform::CredentialStoreError::InteractionNotAllowed);
  // A keyring that cannot be read is an error, not false; otherwise a locked keyring would look
  // like a missing key.
  EXPECT_EQ(store.contains("a"), std::unexpected(AccountClientError::ByokCredentialUnavailable));
  EXPECT_EQ(store.load("missing"), std::unexpected(AccountClientError::ByokCredentialUnavailable));
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(store.contains("a"), false);
}

}  // namespace
}  // namespace orvo::desktop::byok
