// The companion link's answers: each body read strictly, checked, and
// written back as the front-end's reply. Replies are compared as bytes and
// their keys read back in order by Python's json with object_pairs_hook.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/workspace_sync/lirra_records.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::workspace_sync {
namespace {

// The constant is put between quotes without any escaping, so this holds only while the disclaimer
// has no quote, backslash or control character in it.
const std::string kDisclaimerJson = "\"" + std::string(kLirraDisclaimer) + "\"";

// A status body: `fields` between the head and the disclaimer.
std::string status_body(const std::string& head, const std::string& fields = "",
                        const std::string& disclaimer = kDisclaimerJson) {
  // The comma before the disclaimer is written here, while `fields` must bring its own leading
  // comma or be empty. The disclaimer argument is raw JSON, quotes included.
  return "{" + head + fields + ",\"disclaimer\":" + disclaimer + "}";
}
// Has no comma at its end, since status_body or the added fields supply the next one.
constexpr const char* kLinkedHead = R"("linked":true,"status":"active","importedTasks":3)";
// The three preference keys with their leading comma, ready to follow a head.
constexpr const char* kPreferenceOn =
    R"(,"syncEnabled":true,"preferenceSupported":true,"automaticSyncAvailable":true)";

// What a status body comes to: "unreadable", "refused" or the reply.
std::string status_outcome(const std::string& body) {
  // Reading comes before validation, so "refused" also says that the body had the right shape and
  // types, and only a rule about its values turned it away.
  auto record = read_lirra_status_result(body);
  if (!record) return "unreadable";
  if (!validate_lirra_status_result(*record)) return "refused";
  return lirra_status_result_json(*record);
}

TEST(LirraRecordsTest, StatusAnswersAreReadStrictlyAndCheckedInOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::string outcome;  // "unreadable", "refused", or "same" (the body itself comes back)
  };
  const std::string pref = kPreferenceOn;
  // The expected words show which stage decides. Shape faults such as an extra, repeated, missing
  // or null required key, or a count written as -1, 1.0 or 1e3, already stop the reader. Value
  // rules are left to the validator: 10,000,000 passes and 10,000,001 is refused, the preference
  // keys must come as a full set, and "active" goes with linked while "unlinked" and "revoked" go
  // with not linked. For lastSyncedAt the fixed part up to the dot is 20 bytes, so 43 digits and
  // the Z make 64, which passes, and 44 make 65.
  const Case cases[] = {
      {"without preference", status_body(kLinkedHead), "same"},
      {"preference on", status_body(kLinkedHead, pref), "same"},
      {"an extra key", status_body(kLinkedHead, R"(,"newField":1)"), "unreadable"},
      {"a repeated key", status_body(R"("linked":true,"linked":true,"status":"active","importedTasks":3)"),
       "unreadable"},
      {"a null required key", status_body(R"("linked":null,"status":"active","importedTasks":3)"),
       "unreadable"},
      {"a missing required key", status_body(R"("linked":true,"status":"active")"), "unreadable"},
      {"a negative count", status_body(R"("linked":true,"status":"active","importedTasks":-1)"),
       "unreadable"},
      {"a fractional count", status_body(R"("linked":true,"status":"active","importedTasks":1.0)"),
       "unreadable"},
      {"an exponent count", status_body(R"("linked":true,"status":"active","importedTasks":1e3)"),
       "unreadable"},
      {"text after the object", status_body(kLinkedHead) + "x", "unreadable"},
      {"10,000,000 imported", status_body(R"("linked":true,"status":"active","importedTasks":10000000)"),
       "same"},
      {"10,000,001 imported", status_body(R"("linked":true,"status":"active","importedTasks":10000001)"),
       "refused"},
      {"preferenceSupported false",
       status_body(kLinkedHead,
                   R"(,"syncEnabled":true,"preferenceSupported":false,"automaticSyncAvailable":true)"),
       "refused"},
      {"syncEnabled without preference", status_body(kLinkedHead, R"(,"syncEnabled":true)"), "refused"},
      {"lastSyncedAt without preference",
       status_body(kLinkedHead, R"(,"lastSyncedAt":"2026-12-14T01:02:03Z")"), "refused"},
      {"preference without automaticSyncAvailable",
       status_body(kLinkedHead, R"(,"syncEnabled":true,"preferenceSupported":true)"), "refused"},
      {"enabled but not linked",
       status_body(R"("linked":false,"status":"unlinked","importedTasks":0)",
                   R"(,"syncEnabled":true,"preferenceSupported":true,"automaticSyncAvailable":false)"),
       "refused"},
      {"paused and not linked",
       status_body(R"("linked":false,"status":"unlinked","importedTasks":0)",
                   R"(,"syncEnabled":false,"preferenceSupported":true,"automaticSyncAvailable":false)"),
       "same"},
      {"an offset kept byte for byte",
       status_body(kLinkedHead, pref + R"(,"lastSyncedAt":"2026-12-14T09:02:03.120+08:00")"), "same"},
      {"a date without a time", status_body(kLinkedHead, pref + R"(,"lastSyncedAt":"2026-12-14")"),
       "refused"},
      {"a 65-byte lastSyncedAt",
       status_body(kLinkedHead,
                   pref + R"(,"lastSyncedAt":"2026-12-14T01:02:03.)" + std::string(44, '1') + "Z\""),
       "refused"},
      {"a 64-byte lastSyncedAt",
       status_body(kLinkedHead,
                   pref + R"(,"lastSyncedAt":"2026-12-14T01:02:03.)" + std::string(43, '1') + "Z\""),
       "same"},
      {"the older disclaimer",
       status_body(kLinkedHead, "", "\"" + std::string(kLirraLegacyDisclaimer) + "\""), "same"},
      {"a disclaimer with a trailing space",
       status_body(kLinkedHead, "", "\"" + std::string(kLirraDisclaimer) + " \""), "refused"},
      {"active and not linked", status_body(R"("linked":false,"status":"active","importedTasks":0)"),
       "refused"},
      {"unlinked and linked", status_body(R"("linked":true,"status":"unlinked","importedTasks":0)"),
       "refused"},
      {"revoked and linked", status_body(R"("linked":true,"status":"revoked","importedTasks":0)"), "refused"},
      {"revoked", status_body(R"("linked":false,"status":"revoked","importedTasks":0)"), "same"},
      {"another status word", status_body(R"("linked":false,"status":"paused","importedTasks":0)"),
       "refused"},
  };
  for (const Case& c : cases) {
    // "same" compares the reply with the input bytes, so such a body must be written in the
    // reply's own key order and without blanks.
    const std::string expected = c.outcome == "same" ? c.body : c.outcome;
    EXPECT_EQ(status_outcome(c.body), expected) << c.what;
  }
}

TEST(LirraRecordsTest, ANullOptionalIsAbsentAndLeftOutOfTheReply) {
  // Null is accepted for these four keys only because they are optional; the table above shows a
  // null "linked" as unreadable. The reply must drop the keys altogether and not write null back.
  const std::string body = R"({"linked":true,"status":"active","importedTasks":1,"syncEnabled":null,)"
                           R"("preferenceSupported":null,"automaticSyncAvailable":null,"lastSyncedAt":null,)"
                           R"("disclaimer":)" +
                           kDisclaimerJson + "}";
  EXPECT_EQ(status_outcome(body), status_body(R"("linked":true,"status":"active","importedTasks":1)"));
}

TEST(LirraRecordsTest, RepliesWriteTheKeysInTheRecordsOrder) {
  // A plain parse into a dictionary would merge repeated keys. The pairs hook receives each pair
  // as it was written, so a key written twice would show up twice in the list. The newline in the
  // expected texts comes from Python's print.
  auto keys_of = [](const std::string& json) {
    auto out = orvo::testing::run_command(
        "python3 -c 'import json,sys; print(\",\".join(json.loads(sys.argv[1], object_pairs_hook=lambda p: "
        "[k for k, _ in p])))' " +
        orvo::testing::shell_quote(json));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a lambda that returns a string.
    EXPECT_EQ(out.exit_code, 0);
    return out.out;
  };
  // All optional fields have a value here, so their keys must all appear, including
  // automaticSyncAvailable, which is false: false is a value and not an absence.
  LirraLinkFields link{
      true, "active", true, true, false, "2026-12-14T01:02:03Z", std::string(kLirraDisclaimer)};
  // The workspace id stands between status and syncEnabled, although both of those come from the
  // shared link fields. The shared fields therefore cannot be written as one block, and the sync
  // reply places its counts at the same point. The guide is empty and leaves no key.
  EXPECT_EQ(keys_of(lirra_link_result_json({link, "ws-9", std::nullopt})),
            "linked,status,workspaceId,syncEnabled,preferenceSupported,automaticSyncAvailable,lastSyncedAt,"
            "disclaimer\n");
  EXPECT_EQ(keys_of(lirra_sync_result_json({link, 1, 2, 3, 4, true})),
            "linked,status,imported,unchanged,unavailable,skipped,hasMore,syncEnabled,preferenceSupported,"
            "automaticSyncAvailable,lastSyncedAt,disclaimer\n");
  // With its four optional fields empty, the shared part shrinks to linked, status and disclaimer,
  // and the revoked flag is written in front of them.
  LirraLinkFields revoked{false,
                          "revoked",
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::string(kLirraDisclaimer)};
  EXPECT_EQ(keys_of(lirra_revoke_result_json({true, revoked})), "revoked,linked,status,disclaimer\n");
}

TEST(LirraRecordsTest, LinkSyncAndRevokeAnswersHaveTheirOwnConditions) {
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  // Ends the object, so the bodies in the tables below are left open and must not close it
  // themselves.
  const std::string tail = ",\"disclaimer\":" + kDisclaimerJson + "}";
  // Exactly the longest guide that is accepted; the case that adds one more "g" makes 1001 bytes
  // and is refused.
  const std::string guide = std::string(1000, 'g');
  // A linked answer needs a workspace id and must not carry a guide. An account that was not found
  // needs the guide and must not carry a workspace id. "unlinked" is a valid word in a status
  // answer but not here. The first id also shows that dot, colon, underscore and hyphen are
  // allowed in it, while a slash is not.
  const Case links[] = {
      {"linked", R"({"linked":true,"status":"active","workspaceId":"ws-1.a:b_c-d")" + tail, true},
      {"linked with a guide", R"({"linked":true,"status":"active","workspaceId":"ws-1","guide":"x")" + tail,
       false},
      {"linked without a workspace", R"({"linked":true,"status":"active")" + tail, false},
      {"a workspace of 161 bytes",
       R"({"linked":true,"status":"active","workspaceId":")" + std::string(161, 'w') + "\"" + tail, false},
      {"a workspace with a slash", R"({"linked":true,"status":"active","workspaceId":"ws/1")" + tail, false},
      {"not found", R"({"linked":false,"status":"lirra_account_not_found","guide":")" + guide + "\"" + tail,
       true},
      {"not found, guide of 1001 bytes",
       R"({"linked":false,"status":"lirra_account_not_found","guide":")" + guide + "g\"" + tail, false},
      {"not found with a workspace",
       R"({"linked":false,"status":"lirra_account_not_found","guide":"x","workspaceId":"ws-1")" + tail,
       false},
      {"not found without a guide", R"({"linked":false,"status":"lirra_account_not_found")" + tail, false},
      {"not linked, unlinked", R"({"linked":false,"status":"unlinked","guide":"x")" + tail, false},
  };
  for (const Case& c : links) {
    auto record = read_lirra_link_result(c.body);
    // Every body in the table must be readable, so that a refusal can only come from the
    // validator. ASSERT is needed because the record is dereferenced on the next line.
    ASSERT_TRUE(record.has_value()) << c.what;
    EXPECT_EQ(validate_lirra_link_result(*record).has_value(), c.accepted) << c.what;
  }
  const std::string counts = R"("unchanged":0,"unavailable":0,"skipped":0,"hasMore":false)";
  // The count limit is the same as for a status answer. A sync answer must also describe a link
  // that is active and not paused: syncEnabled false is refused here even though its preference
  // set is complete.
  const Case syncs[] = {
      {"10,000,000 imported", R"({"linked":true,"status":"active","imported":10000000,)" + counts + tail,
       true},
      {"10,000,001 imported", R"({"linked":true,"status":"active","imported":10000001,)" + counts + tail,
       false},
      {"paused",
       R"({"linked":true,"status":"active","imported":0,)" + counts +
           R"(,"syncEnabled":false,"preferenceSupported":true,"automaticSyncAvailable":true)" + tail,
       false},
      {"not linked", R"({"linked":false,"status":"unlinked","imported":0,)" + counts + tail, false},
  };
  for (const Case& c : syncs) {
    auto record = read_lirra_sync_result(c.body);
    ASSERT_TRUE(record.has_value()) << c.what;
    EXPECT_EQ(validate_lirra_sync_result(*record).has_value(), c.accepted) << c.what;
  }
  // The decision rests on linked and status and not on the revoked flag, so a false flag beside a
  // revoked status is accepted and a true flag beside an active link is refused. Sync must not be
  // reported as enabled after a revoke.
  const Case revokes[] = {
      {"revoked, whatever the flag says", R"({"revoked":false,"linked":false,"status":"revoked")" + tail,
       true},
      {"enabled after revoking",
       R"({"revoked":true,"linked":false,"status":"revoked","syncEnabled":true,"preferenceSupported":true,)"
       R"("automaticSyncAvailable":true)" +
           tail,
       false},
      {"still linked", R"({"revoked":true,"linked":true,"status":"active")" + tail, false},
  };
  for (const Case& c : revokes) {
    auto record = read_lirra_revoke_result(c.body);
    ASSERT_TRUE(record.has_value()) << c.what;
    EXPECT_EQ(validate_lirra_revoke_result(*record).has_value(), c.accepted) << c.what;
  }
}

TEST(LirraRecordsTest, GrantsAreBoundedTextsWithoutControls) {
  struct Case {
    const char* what;
    std::string grant;
    bool accepted;
  };
  // The length limit counts bytes and includes 8,192. U+3000 is an ideographic space, so blanks
  // outside ASCII count as blank too. U+0085 takes two bytes in UTF-8, neither of them below 0x20,
  // so a check of single bytes against the ASCII controls would let it through. A space inside the
  // text is allowed, while a tab is not.
  const Case cases[] = {
      {"8,192 bytes", std::string(8192, 'g'), true},
      {"8,193 bytes", std::string(8193, 'g'), false},
      {"blanks only", " \t\u3000", false},
      {"a line feed", "grant\nmore", false},
      {"a tab", "grant\tmore", false},
      {"a C1 control", "grant\u0085", false},
      {"DEL", "grant\x7f", false},
      {"text with blanks inside", "a grant", true},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_lirra_grant(c.grant).has_value(), c.accepted) << c.what;
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
