/*
 * Tests how the small JSON records of a profile are read and written: the manifest, the
 * installation identity and two kinds of receipt. Most cases put a file into a temporary
 * directory, call the reader and compare the value or the exact refusal text. read_profile builds
 * on the manifest and adds checks of the account binding, the directory tree and the database
 * file. Receipts are written and read back through a claim key that names the file and is also
 * stored inside it.
 */
#include "desktop/workspace_profiles/profile_records.h"

#include <gtest/gtest.h>

#include "core/hash/sha256.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kId = "01890a5d-ac96-774b-bcce-b302099a8057";
// Two well-formed digests that differ: kHash serves as the matching subject or key, and kOtherHash
// as a valid one that belongs to something else.
const std::string kHash = core::hash::sha256_hex("abc");
const std::string kOtherHash = core::hash::sha256_hex("abd");

// A profile directory with a manifest, a database file and sources.
fs::path make_profile(const fs::path& at, std::string_view manifest) {
  fs::create_directories(at / "sources");
  write_file(at / "profile.json", manifest);
  // An empty file is enough here, because read_profile is expected to accept it without looking
  // for valid database content.
  write_file(at / "workspace.sqlite3", "");
  return at;
}

// The key order and the lack of spaces matter, as one test compares this text byte for byte with
// the output of encode_manifest.
std::string account_manifest(std::string_view hash) {
  return R"({"schema_version":1,"profile_id":")" + std::string(kId) +
         R"(","kind":"account","subject_hash":")" + std::string(hash) + "\"}";
}

TEST(ProfileRecords, GuestManifestIsWrittenCompactWithoutAbsentKeys) {
  StoredProfileManifest manifest;
  manifest.profile_id = std::string(kId);
  EXPECT_EQ(encode_manifest(manifest),
            R"({"schema_version":1,"profile_id":")" + std::string(kId) + R"(","kind":"guest"})");
  // Setting the subject hash makes its key appear, while the unset legacy_database_hash is still
  // left out instead of being written as null.
  manifest.kind = StoredProfileKind::Account;
  manifest.subject_hash = kHash;
  EXPECT_EQ(encode_manifest(manifest), account_manifest(kHash));
}

TEST(ProfileRecords, ManifestRefusals) {
  const std::string id(kId);
  struct Case {
    std::string text;
    std::string_view detail;  // empty: accepted
  };
  // A null optional key is read as absent, so it is fine for a guest but leaves an account without
  // its required subject. Blanks after the object are accepted and other text is not. Unknown
  // keys, repeated keys and a kind in the wrong case all count as invalid JSON metadata. Only a
  // guest may carry legacy_database_hash, and hashes must be in lower case, so 64 times "A" is
  // refused.
  const Case cases[] = {
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"guest"})", ""},
      {R"({"schema_version":1,"profile_id":")" + id +
           R"(","kind":"guest","subject_hash":null,"legacy_database_hash":null})",
       ""},
      {"{\"schema_version\":1,\"profile_id\":\"" + id + "\",\"kind\":\"guest\"}   \n", ""},
      {R"({"schema_version":2,"profile_id":")" + id + R"(","kind":"guest"})",
       "unsupported profile manifest version"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"guest","extra":1})",
       "metadata JSON is invalid"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"Guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,"schema_version":1,"profile_id":")" + id + R"(","kind":"guest"})",
       "metadata JSON is invalid"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"guest"} x)", "metadata JSON is invalid"},
      {R"({"schema_version":1,"profile_id":"nope","kind":"guest"})", "expected a UUID"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"guest","subject_hash":")" + kHash + "\"}",
       "guest profile contains an account subject"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"account","subject_hash":null})",
       "account profile is missing its subject hash"},
      {account_manifest(std::string(64, 'A')), "expected a lowercase SHA-256 value"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"account","subject_hash":")" + kHash +
           R"(","legacy_database_hash":")" + kHash + "\"}",
       "account profile contains legacy migration state"},
      {R"({"schema_version":1,"profile_id":")" + id + R"(","kind":"guest","legacy_database_hash":"ab"})",
       "expected a lowercase SHA-256 value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_file(dir.path() / "profile.json", c.text);
    auto read = read_stored_manifest(dir.path());
    if (c.detail.empty()) {
      ASSERT_OK(read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), WorkspaceProfileErrc::InvalidMetadata);
      EXPECT_EQ(read.error().detail(), c.detail);
    }
  }
}

TEST(ProfileRecords, ManifestOfExactlyTheSizeLimitIsRead) {
  TempDir dir;
  std::string text = R"({"schema_version":1,"profile_id":")" + std::string(kId) + R"(","kind":"guest"})";
  // Blanks after the object are allowed, so padding with spaces changes the size and nothing else;
  // the limit of 16,384 bytes is inclusive.
  text.resize(16384, ' ');
  write_file(dir.path() / "profile.json", text);
  ASSERT_OK(read_stored_manifest(dir.path()));
}

TEST(ProfileRecords, InstallationIdentityAcceptsUsualUuidForms) {
  struct Case {
    std::string device_id;
    bool accepted;
  };
  // Upper case, missing hyphens, braces and the urn:uuid: prefix are all accepted here, unlike in
  // stored file names. The fifth ID is one digit short in its last group.
  const Case cases[] = {
      {"01890A5D-AC96-774B-BCCE-B302099A8057", true},
      {"01890a5dac96774bbcceb302099a8057", true},
      {"{01890a5d-ac96-774b-bcce-b302099a8057}", true},
      {"urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057", true},
      {"01890a5d-ac96-774b-bcce-b302099a805", false},
      {"not-a-uuid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    TempDir dir;
    write_file(dir.path() / "installation.json",
               R"({"schema_version":1,"device_id":")" + c.device_id + "\"}");
    auto read = read_installation(dir.path() / "installation.json");
    EXPECT_EQ(read.has_value(), c.accepted);
    if (c.accepted) {
      // The ID comes back in the spelling found in the file and is not normalised, so code that
      // compares device IDs must allow for several forms of the same UUID.
      EXPECT_EQ(read->device_id, c.device_id);
    } else {
      EXPECT_EQ(read.error().detail(), "expected a UUID");
    }
  }
  TempDir dir;
  write_file(dir.path() / "installation.json",
             R"({"schema_version":2,"device_id":")" + std::string(kId) + "\"}");
  EXPECT_EQ(read_installation(dir.path() / "installation.json").error().detail(),
            "unsupported installation metadata version");
  EXPECT_TRUE(read_installation(dir.path() / "missing.json").error().is_not_found());
}

TEST(ProfileRecords, ReadProfileChecksBindingTreeAndFiles) {
  TempDir dir;
  fs::path guest = make_profile(dir.path() / "guest", R"({"schema_version":1,"profile_id":")" +
                                                          std::string(kId) + R"(","kind":"guest"})");
  fs::path account = make_profile(dir.path() / "account", account_manifest(kHash));
  auto read_guest = VALUE_OR_FAIL(read_profile(guest, std::nullopt));
  EXPECT_EQ(read_guest.profile_id, kId);
  EXPECT_EQ(read_guest.database_path, guest / "workspace.sqlite3");
  EXPECT_EQ(read_guest.source_directory, guest / "sources");
  EXPECT_FALSE(read_guest.is_account());
  auto read_account = VALUE_OR_FAIL(read_profile(account, kHash));
  EXPECT_EQ(read_account.subject_hash, kHash);

  struct Case {
    fs::path directory;
    std::optional<std::string> expected;
  };
  // The caller states what it expects, and the manifest must agree: no subject for a guest, the
  // same subject for an account. The cases are a guest opened as an account, an account opened as
  // a guest, and an account opened for another subject.
  for (const Case& c : {Case{guest, kHash}, Case{account, std::nullopt}, Case{account, kOtherHash}}) {
    auto refused = read_profile(c.directory, c.expected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail(), "profile kind or account binding does not match its directory");
  }

  // The link points to a file within the same profile and is still refused, so the rule concerns
  // links as such and not where they lead.
  fs::create_symlink("../profile.json", guest / "sources" / "link");
  auto linked = read_profile(guest, std::nullopt);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().detail(), "symbolic links are not allowed in profiles");
  fs::remove(guest / "sources" / "link");

  // A "sources" directory removed by hand does not stop the profile from opening.
  fs::remove_all(guest / "sources");
  EXPECT_EQ(VALUE_OR_FAIL(read_profile(guest, std::nullopt)).source_directory, guest / "sources");

  // Unlike the "sources" directory, the database file is required, and its absence is reported as
  // not found.
  fs::remove(guest / "workspace.sqlite3");
  EXPECT_TRUE(read_profile(guest, std::nullopt).error().is_not_found());
}

TEST(ProfileRecords, ManifestThatIsALinkIsRefused) {
  TempDir dir;
  write_file(dir.path() / "real.json",
             R"({"schema_version":1,"profile_id":")" + std::string(kId) + R"(","kind":"guest"})");
  // The target is a valid manifest, so the link itself is the only ground for refusal.
  fs::create_symlink("real.json", dir.path() / "profile.json");
  EXPECT_EQ(read_stored_manifest(dir.path()).error().detail(), "managed file is a symbolic link");
}

TEST(ProfileRecords, ClaimReceiptsRoundTripAndAreFiledByKey) {
  TempDir dir;
  // Dropping one character leaves 63, and the malformed key is refused as such. A well-formed key
  // without a receipt is no error: the read succeeds with an empty optional.
  EXPECT_EQ(read_claim_receipt(dir.path(), kHash.substr(1)).error().detail(),
            "expected a lowercase SHA-256 value");
  EXPECT_FALSE(VALUE_OR_FAIL(read_claim_receipt(dir.path(), kHash)).has_value());

  ClaimReceipt first{.claim_key = kHash, .source_profile_id = std::string(kId)};
  ASSERT_OK(write_claim_receipt(dir.path(), first));
  fs::path receipts = dir.path() / ".claim-receipts";
  // Only the owner may enter the directory or read the receipt, and the writer sets both modes
  // itself.
  EXPECT_EQ(mode_of(receipts), 0700u);
  EXPECT_EQ(mode_of(receipts / (kHash + ".json")), 0600u);
  EXPECT_EQ(read_file(receipts / (kHash + ".json")), R"({"schema_version":1,"claim_key":")" + kHash +
                                                         R"(","source_profile_id":")" + std::string(kId) +
                                                         "\"}");
  // The same key with another profile ID replaces the first receipt, so a key has at most one
  // receipt on disk.
  ClaimReceipt second{.claim_key = kHash, .source_profile_id = "01890a5d-ac96-774b-bcce-b302099a8058"};
  ASSERT_OK(write_claim_receipt(dir.path(), second));
  EXPECT_EQ(VALUE_OR_FAIL(read_claim_receipt(dir.path(), kHash)), second);

  // Filed under another key.
  fs::copy_file(receipts / (kHash + ".json"), receipts / (kOtherHash + ".json"));
  EXPECT_EQ(read_claim_receipt(dir.path(), kOtherHash).error().detail(),
            "claim receipt filename does not match its payload");

  // The writer checks the record too, so an unsupported version is refused when writing and not
  // only when reading it back.
  ClaimReceipt invalid{.schema_version = 2, .claim_key = kHash, .source_profile_id = std::string(kId)};
  EXPECT_EQ(write_claim_receipt(dir.path(), invalid).error().detail(), "unsupported claim receipt version");
}

TEST(ProfileRecords, MergedGuestRotationReceiptsRoundTrip) {
  TempDir dir;
  MergedGuestRotationReceipt receipt{.claim_key = kHash,
                                     .account_profile_id = std::string(kId),
                                     .source_guest_profile_id = "01890a5d-ac96-774b-bcce-b302099a8058"};
  ASSERT_OK(write_merged_guest_rotation_receipt(dir.path(), receipt));
  EXPECT_EQ(VALUE_OR_FAIL(read_merged_guest_rotation_receipt(dir.path(), kHash)), receipt);
  fs::path receipts = dir.path() / ".merged-guest-rotation-receipts";
  // The copy is a valid receipt under a valid name, but its claim_key is still kHash, so only the
  // comparison of name and payload can reject it.
  fs::copy_file(receipts / (kHash + ".json"), receipts / (kOtherHash + ".json"));
  EXPECT_EQ(read_merged_guest_rotation_receipt(dir.path(), kOtherHash).error().detail(),
            "merged guest rotation receipt filename does not match its payload");
  receipt.source_guest_profile_id = "x";
  EXPECT_EQ(write_merged_guest_rotation_receipt(dir.path(), receipt).error().detail(), "expected a UUID");
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
