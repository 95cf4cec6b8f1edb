// Update signatures made by Debian's minisign (prehashed by default and
// legacy with -l) checked against keys it generated; the manifest's form and
// the version order.

#include "desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include "desktop/updater/update_manifest.h"
#include "tests/desktop/updater/updater_test_support.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::updater {
namespace {

namespace fs = std::filesystem;
using test::read_test_file;
using test::write_test_file;

// verify_minisign takes the signature as the base64 text of a whole signature file, so a file
// edited or made up by a test has to be encoded again before it is checked.
std::string base64(std::string_view bytes) { return core::base64_encode(bytes); }

class Minisign : public ::testing::Test {
 protected:
  std::string generate(const std::string& name) { return signer.generate(name); }
  std::string sign(const std::string& name, const fs::path& payload, const std::string& flags = "") {
    return signer.sign(name, payload, flags);
  }

  // Must stay declared before `signer`, whose initialiser reads its path; members are initialised
  // in the order of declaration.
  orvo::testing::TempDirectory directory;
  test::MinisignSigner signer{directory.path()};
};

TEST_F(Minisign, AcceptsBothFormsByTheKeyAndRefusesEveryChange) {
  std::string key = generate("release");
  std::string other = generate("other");
  fs::path payload = directory.path() / "payload.gz";
  std::string bytes = "the new executable, compressed";
  write_test_file(payload, bytes);
  for (std::string flags : {"", "-l"}) {
    SCOPED_TRACE(flags.empty() ? "prehashed" : "legacy");
    std::string signature = sign("release", payload, flags);
    EXPECT_TRUE(verify_minisign(bytes, signature, key).has_value());
    // The bare key line is accepted too.
    std::string key_file = read_test_file(directory.path() / "release.pub");
    // The first line of the key file is a comment, so the key is the second line, cut before its
    // line break.
    std::string key_line = key_file.substr(key_file.find('\n') + 1);
    key_line = key_line.substr(0, key_line.find('\n'));
    EXPECT_TRUE(verify_minisign(bytes, signature, key_line).has_value());

    EXPECT_EQ(verify_minisign(bytes + "!", signature, key).error(), "the signature does not match");
    // The payload and signature are unchanged here, so a wrong key has its own message and is not
    // reported as a changed payload.
    EXPECT_EQ(verify_minisign(bytes, signature, other).error(), "the signature is by another key");

    // An edited trusted comment breaks the global signature.
    std::string file = read_test_file(directory.path() / "payload.minisig");
    std::size_t at = file.find("orvo-plen 0.1.65");
    // Without a match, replace() would throw on npos. Both texts are 16 characters long, so the
    // edit changes the version and shifts nothing else in the file.
    ASSERT_NE(at, std::string::npos);
    file.replace(at, 16, "orvo-plen 9.9.99");
    // The payload's own signature still holds, so this refusal has to come from the second
    // signature, which covers the trusted comment.
    EXPECT_EQ(verify_minisign(bytes, base64(file), key).error(),
              "the trusted comment's signature does not match");
  }
  EXPECT_FALSE(verify_minisign(bytes, "not base64!", key).has_value());
  // This one is valid base64, but it decodes to a lone comment line with no signature after it.
  EXPECT_FALSE(verify_minisign(bytes, base64("untrusted comment: x\n"), key).has_value());
}

// The second platform entry must not affect the result: the url and signature come from
// linux-x86_64.
TEST(UpdateManifest, ReadsTheLinuxPlatform) {
  auto manifest = parse_update_manifest(R"({"version":"0.1.65","notes":"n","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://updates.example/orvo-plen.gz","signature":"c2ln"},
                   "darwin-aarch64":{"url":"https://x","signature":"y"}}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "0.1.65");
  EXPECT_EQ(manifest->notes, "n");
  EXPECT_EQ(manifest->url, "https://updates.example/orvo-plen.gz");
  EXPECT_EQ(manifest->signature, "c2ln");
}

TEST(UpdateManifest, RefusesWhatCannotBeUsed) {
  // In order: no entry for the platform, a version of two parts, a url that is not https, a
  // missing signature, and an array where an object is expected.
  for (const char* text : {
           R"({"version":"0.1.65","platforms":{}})",
           R"({"version":"0.1","platforms":{"linux-x86_64":{"url":"https://x","signature":"s"}}})",
           R"({"version":"0.1.65","platforms":{"linux-x86_64":{"url":"http://x","signature":"s"}}})",
           R"({"version":"0.1.65","platforms":{"linux-x86_64":{"url":"https://x"}}})",
           R"([])",
       }) {
    EXPECT_FALSE(parse_update_manifest(text).has_value()) << text;
  }
}

TEST(UpdateManifest, OrdersVersions) {
  struct Case {
    const char* candidate;
    const char* running;
    std::optional<bool> newer;
  };
  // Numbers compare as numbers, so 0.1.9 is older than 0.1.10 and beta.11 newer than beta.2. A
  // release ranks above its own pre-releases, and a pre-release word above a number, so alpha
  // beats 1. Build metadata after "+" does not count, and a leading "v" is accepted. A version
  // with a missing part or a leading zero gives nullopt, which keeps "cannot be compared" apart
  // from "not newer".
  for (const Case& c : std::initializer_list<Case>{
           {"0.1.65", "0.1.64", true},
           {"0.1.65", "0.1.65", false},
           {"0.1.9", "0.1.10", false},
           {"v1.0.0", "0.9.9", true},
           {"1.0.0", "1.0.0-beta.2", true},
           {"1.0.0-beta.11", "1.0.0-beta.2", true},
           {"1.0.0-alpha", "1.0.0-1", true},
           {"1.0.0+build.7", "1.0.0", false},
           {"1.0", "0.9.9", std::nullopt},
           {"01.0.0", "0.9.9", std::nullopt},
       }) {
    EXPECT_EQ(is_newer_version(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
  }
}

}  // namespace
}  // namespace orvo::desktop::updater
