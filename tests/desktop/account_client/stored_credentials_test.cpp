/*
 * Pins down which credentials StoredCredentials accepts and how they turn into bytes and back. One
 * test feeds the constructor boundary values; the others follow a record from encode_blob through
 * the base64url text form to decode_blob. Python builds a second set of blobs, covering three
 * format versions, so the reader is also checked against bytes that encode_blob did not produce.
 * Refusals come back as values, and the tests look at has_value() or the error and expect no
 * exception.
 */
#include "desktop/account_client/stored_credentials.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace orvo::desktop::account {
namespace {

using orvo::testing::run_command;
using orvo::testing::shell_quote;

const std::string kAccess = "access-token-0123456789";
const std::string kRefresh = "refresh-token-0123456789";
const std::string kAttempt = "0190f5a2-7b3c-7def-8123-456789abcdef";

// Every default is valid and the expiries are in order (1000 before 2000), so a row that changes
// one argument is refused for that argument alone. Refresh is always enabled here; the disabled
// state is reached only through the Python fixtures.
AccountResult<StoredCredentials> make(std::string access = kAccess, std::string refresh = kRefresh,
                                      std::uint64_t access_at = 1000, std::uint64_t refresh_at = 2000,
                                      std::string scope = std::string(kFullScope),
                                      std::optional<std::string> attempt = std::nullopt) {
  return StoredCredentials::with_refresh_state(core::SecretText(std::move(access)),
                                               core::SecretText(std::move(refresh)), access_at, refresh_at,
                                               std::move(scope), true, std::move(attempt));
}

TEST(StoredCredentials, TheConstructorChecksShapesOrderAndScope) {
  struct Row {
    std::string name;
    AccountResult<StoredCredentials> made;
    bool ok;
  };
  // Lengths are tested right at the edges: 15 bytes is refused and 16 accepted, 8193 refused here
  // and 8192 accepted in the round-trip test. Bad characters sit in tokens of legal length, so
  // length cannot be what refuses them.
  std::vector<Row> rows;
  rows.push_back({"well formed", make(), true});
  rows.push_back({"access of 15 bytes", make(std::string(15, 'a')), false});
  rows.push_back({"access of 16 bytes", make(std::string(16, 'a')), true});
  rows.push_back({"access of 8193 bytes", make(std::string(8193, 'a')), false});
  rows.push_back({"access with a blank", make("access token 0123456789"), false});
  rows.push_back({"refresh with DEL", make(kAccess, "refresh-token-012345\x7f"), false});
  rows.push_back({"refresh non-ASCII", make(kAccess, "refresh-token-0123456\xc3\xa9"), false});
  rows.push_back({"equal tokens", make(kAccess, kAccess), false});
  // Access expiry must be non-zero and strictly earlier than refresh expiry: 1000 and 2000 pass,
  // 2000 and 2000 do not.
  rows.push_back({"access expiry 0", make(kAccess, kRefresh, 0, 2000), false});
  rows.push_back({"equal expiries", make(kAccess, kRefresh, 2000, 2000), false});
  // This scope has seven names and lacks account.profile.write, yet it is still accepted, so
  // credentials granted that older set keep loading.
  rows.push_back({"legacy scope",
                  make(kAccess, kRefresh, 1000, 2000,
                       "account.read organizations.read organizations.create account.sessions.revoke "
                       "plen.control-plane plen.sync lirra.import"),
                  true});
  // Scope is compared as a set of names: order does not matter, and blank, tab, line feed, form
  // feed and carriage return all separate.
  rows.push_back(
      {"scope reordered with tabs and runs of blanks",
       make(kAccess, kRefresh, 1000, 2000,
            "lirra.import\tplen.sync   plen.control-plane\naccount.sessions.revoke\forganizations.create\r"
            "organizations.read account.profile.write account.read"),
       true});
  // The names are complete here too. Vertical tab is not a separator, so the first two run
  // together into one unknown name.
  rows.push_back({"scope separated by VT",
                  make(kAccess, kRefresh, 1000, 2000,
                       "account.read\vaccount.profile.write organizations.read "
                       "organizations.create account.sessions.revoke plen.control-plane "
                       "plen.sync lirra.import"),
                  false});
  rows.push_back({"scope with a repeated token",
                  make(kAccess, kRefresh, 1000, 2000, std::string(kFullScope) + " plen.sync"), false});
  rows.push_back({"scope missing a token", make(kAccess, kRefresh, 1000, 2000, "account.read"), false});
  // The third group starts with 1, which marks a version 1 UUID, while kAttempt is version 7.
  // Upper-case hex digits are accepted as well.
  rows.push_back(
      {"attempt id any version",
       make(kAccess, kRefresh, 1000, 2000, std::string(kFullScope), "123E4567-E89B-12D3-A456-426614174000"),
       true});
  rows.push_back({"attempt id not a UUID",
                  make(kAccess, kRefresh, 1000, 2000, std::string(kFullScope), "attempt-1"), false});
  for (const Row& row : rows) {
    EXPECT_EQ(row.made.has_value(), row.ok) << row.name;
    // error() may only be called on a result without a value, so a row that wrongly succeeds is
    // reported above and skipped here.
    if (!row.ok && !row.made) {
      EXPECT_EQ(row.made.error(), AccountClientError::InvalidResponse) << row.name;
    }
  }
}

TEST(StoredCredentials, BlobsRoundTripAsVersionThree) {
  // Runs once without and once with an attempt id, because the id is an optional tail of the blob
  // and both lengths must survive the trip.
  for (std::optional<std::string> attempt :
       {std::optional<std::string>(), std::optional<std::string>(kAttempt)}) {
    auto credentials = make(kAccess, kRefresh, 1000, 2000, std::string(kFullScope), attempt);
    ASSERT_TRUE(credentials);
    auto blob = encode_blob(*credentials);
    ASSERT_TRUE(blob);
    // The five-byte magic carries the format version in its last digit; writing uses 3, whatever
    // older versions the reader still takes.
    EXPECT_EQ(blob->view().substr(0, 5), "ORPL3");
    auto text = base64url_encode(blob->view());
    auto back = base64url_decode(text.view());
    ASSERT_TRUE(back);
    auto decoded = decode_blob(back->view());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *credentials);
  }
  // The largest tokens still fit: 34 + 8192 + 8192 + scope + 36 bytes.
  auto largest =
      make(std::string(8192, 'a'), std::string(8192, 'b'), 1000, 2000, std::string(kFullScope), kAttempt);
  ASSERT_TRUE(largest);
  auto blob = encode_blob(*largest);
  ASSERT_TRUE(blob);
  EXPECT_EQ(decode_blob(blob->view()).value(), *largest);
}

// Fixtures packed by Python's struct module, independent of our writer.
TEST(StoredCredentials, BlobFixturesFromPythonDecodeAsExpected) {
  // The ">" in the pack formats means big-endian without alignment gaps, so header sizes add up
  // directly. Version 1 is 5 + 4 + 4 + 2 + 8 + 8 = 31 bytes, version 2 adds a flag byte for 32,
  // and version 3 adds a two-byte attempt length for 34. The variable parts follow in the order of
  // their lengths.
  const char* script = R"PY(
import base64, json, struct, sys
A = b"access-token-0123456789"; R = b"refresh-token-0123456789"
S = b"account.read account.profile.write organizations.read organizations.create account.sessions.revoke plen.control-plane plen.sync lirra.import"
U = b"0190f5a2-7b3c-7def-8123-456789abcdef"
def v1(a=A, r=R, s=S): return b"ORPL1" + struct.pack(">IIHQQ", len(a), len(r), len(s), 1000, 2000) + a + r + s
def v2(flag=1): return b"ORPL2" + struct.pack(">IIHQQB", len(A), len(R), len(S), 1000, 2000, flag) + A + R + S
def v3(u=U, flag=1, r=R): return b"ORPL3" + struct.pack(">IIHHQQB", len(A), len(r), len(S), len(u), 1000, 2000, flag) + A + r + S + u
def pad_to(total):
    r = R + b"x" * (total - len(v3(r=R)))
    return v3(r=r)
cases = {
  "v1": v1(), "v2 flag 0": v2(0), "v2 flag 1": v2(1), "v2 flag 2": v2(2),
  "v3": v3(), "v3 no attempt": v3(u=b""), "v3 flag 0": v3(flag=0), "v3 bad attempt": v3(u=b"not-a-uuid"),
  "trailing byte": v3() + b"\0", "short by one": v3()[:-1],
  "30 bytes": v1()[:30], "31 bytes header only": b"ORPL1" + struct.pack(">IIHQQ", 0, 0, 0, 1000, 2000),
  "32768 bytes": pad_to(32768), "32769 bytes": pad_to(32769),
  "other magic": b"ORPL4" + v3()[5:],
}
out = {k: base64.urlsafe_b64encode(v).decode().rstrip("=") for k, v in cases.items()}
out["padded"] = base64.urlsafe_b64encode(v3() + b"x").decode()
sys.stdout.write(json.dumps(out))
)PY";
  auto python = run_command("python3 -c " + shell_quote(script));
  // Stop here if Python failed, since json::parse throws on text that is not JSON.
  ASSERT_EQ(python.exit_code, 0) << python.out;
  auto fixtures = nlohmann::json::parse(python.out);
  struct Row {
    std::string name;
    bool ok;
    bool refresh_enabled;
    bool has_attempt;
  };
  // Version 1 has no flag and decodes as refresh enabled. A flag other than 0 or 1 is refused, and
  // an attempt length of zero means no attempt. The lengths must account for the whole blob, so
  // one byte more or less fails. For refused rows the last two columns are not looked at.
  const std::vector<Row> rows = {
      {"v1", true, true, false},
      {"v2 flag 0", true, false, false},
      {"v2 flag 1", true, true, false},
      {"v2 flag 2", false, false, false},
      {"v3", true, true, true},
      {"v3 no attempt", true, true, false},
      {"v3 flag 0", true, false, true},
      {"v3 bad attempt", false, false, false},
      {"trailing byte", false, false, false},
      {"short by one", false, false, false},
      {"30 bytes", false, false, false},
      {"31 bytes header only", false, false, false},
      {"32768 bytes", false, false, false},  // within the size limit, but its refresh token is over 8192
                                             // bytes   {"32769 bytes", false, false, false},
      {"other magic", false, false, false},
      {"padded", false, false, false},
  };
  for (const Row& row : rows) {
    // at() throws for an unknown key, so each row name must match a key of the script's cases
    // exactly.
    std::string text = fixtures.at(row.name).get<std::string>();
    auto bytes = base64url_decode(text);
    std::optional<StoredCredentials> decoded;
    // A refusal by either base64url_decode or decode_blob leaves decoded empty; the table does not
    // tell the two apart.
    if (bytes) {
      if (auto d = decode_blob(bytes->view())) decoded = *std::move(d);
    }
    EXPECT_EQ(decoded.has_value(), row.ok) << row.name;
    if (decoded && row.ok) {
      EXPECT_EQ(decoded->refresh_enabled(), row.refresh_enabled) << row.name;
      EXPECT_EQ(decoded->refresh_attempt_id().has_value(), row.has_attempt) << row.name;
      EXPECT_EQ(decoded->access_expires_at(), 1000u) << row.name;
      EXPECT_EQ(decoded->refresh_expires_at(), 2000u) << row.name;
    }
  }
}

TEST(StoredCredentials, Base64UrlRefusesPaddingForeignCharactersAndTrailingBits) {
  EXPECT_EQ(base64url_decode("QQ")->view(), "A");
  EXPECT_EQ(base64url_decode("QUI")->view(), "AB");
  EXPECT_EQ(base64url_decode("-_8")->view(), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("QQ=="));
  // Q is 010000 and R is 010001. The first eight bits give "A" and the last four, 0001, belong to
  // no byte. Accepting them would let two texts stand for the same bytes.
  EXPECT_FALSE(base64url_decode("QR"));   // non-zero trailing bits
  EXPECT_FALSE(base64url_decode("QUJ"));  // non-zero trailing bits
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("Q"));    // impossible length
  EXPECT_FALSE(base64url_decode("+/8"));  // the standard alphabet
  EXPECT_EQ(base64url_encode("\xfb\xff").view(), "-_8");
}

}  // namespace
}  // namespace orvo::desktop::account
