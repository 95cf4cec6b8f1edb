/*
 * Exercises the gateway overview JSON on its way in and out: reading it from text, checking it
 * against the expected user and organization, and writing it back. Builders produce bodies that
 * pass, the table tests alter one of them per row, and judge reduces the result to a verdict that
 * keeps a failed read apart from a failed check. The write test demands the same bytes back, so
 * the key order in the builders matters. The last two tests also start jq and python3 through a
 * shell as independent references, so both programs must be available.
 */
#include "core/gateway/gateway_overview.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace orvo::core::gateway {
namespace {

using Json = nlohmann::ordered_json;

// The smallest complete body in personal mode, built anew on each call so that a row can alter it
// freely. Both dailyRequestLimit values have to agree, since a difference of one is refused, and
// the user id must be the one judge passes in. The keys stand in the order in which the writer
// emits them.
Json personal() {
  return {{"mode", "personal"},
          {"userId", "user-1"},
          {"personal",
           {{"entitlements",
             {{"planCode", "free"},
              {"model", "model-a"},
              {"dailyRequestLimit", 20},
              {"requestsPerMinute", 10},
              {"maxOutputTokens", 4096}}},
            {"usage",
             {{"usageDate", "2026-12-14"},
              {"requestCount", 3},
              {"dailyRequestLimit", 20},
              {"resetAt", "2026-12-15T00:00:00+08:00"}}}}},
          {"organization", nullptr}};
}

// Its maxOutputTokens equals the 4096 of the personal entitlements, the highest value accepted
// with that body. Three of the coverage limits also sit on their upper bound: 17 resources, 147456
// text bytes and 1800000 active milliseconds pass, and one more of any of them is refused.
Json capabilities() {
  return {{"clientToolLoopVersions", {"document-loop-v1", "document-loop-v1.1", "document-loop-v1.2"}},
          {"resourceWorkspaceVersions", {"resource-workspace-v1"}},
          {"coverageExecutionVersions", {"coverage-first-v1"}},
          {"maxTools", 32},
          {"maxToolCallsPerTurn", 8},
          {"maxRequestBytes", 4194304},
          {"maxMessages", 200},
          {"maxInputTokens", 200000},
          {"maxOutputTokens", 4096},
          {"supportsToolCallStreaming", false},
          {"inputTokenEstimation", "utf8-bytes-upper-bound-v1"},
          {"coverageLimits",
           {{"maxResources", 17},
            {"maxUnits", 32},
            {"maxFragments", 36},
            {"maxTextUtf8Bytes", 147456},
            {"maxModelCalls", 80},
            {"maxActiveMs", 1800000}}}};
}

// The two flags choose between an object and null for entitlements and usage; the keys themselves
// stay present either way. The defaults describe an active organization with both parts filled in.
Json organization(std::string product = "active", std::string access = "active", bool entitlements = true,
                  bool usage = true) {
  // Both keys are created as null first, which fixes their place in the ordered object. The
  // assignments below replace the values without moving the keys, so the dump keeps the same order
  // for any choice of flags.
  Json org = {{"organizationId", "org-1"}, {"organizationName", "Orvo 团队"}, {"productStatus", product},
              {"accessStatus", access},    {"entitlements", nullptr},         {"usage", nullptr}};
  if (entitlements) {
    org["entitlements"] = {{"planCode", "team"},
                           {"model", "model-b"},
                           {"monthlyTokenLimit", 1000000},
                           {"requestsPerMinute", 60},
                           {"maxOutputTokens", 8192}};
  }
  // The monthly limit repeats the value from the entitlements, and the month is written as its
  // first day, the form the check accepts.
  if (usage) {
    org["usage"] = {{"organizationId", "org-1"}, {"usageMonth", "2026-12-01"},  {"requestCount", 0},
                    {"inputTokens", 10},         {"outputTokens", 20},          {"estimatedCostMicros", 5},
                    {"reservedTokens", 0},       {"monthlyTokenLimit", 1000000}};
  }
  return {{"mode", "organization"}, {"userId", "user-1"}, {"personal", nullptr}, {"organization", org}};
}

// Unreadable means the text did not parse into an overview, Refused that it parsed but failed the
// check, and Valid that it passed both.
enum class Verdict { Unreadable, Refused, Valid };

// The user is fixed to "user-1", so rows test a wrong user by changing the body. An empty
// organization_id stands for a call that names no organization.
Verdict judge(const std::string& body, std::optional<std::string> organization_id = std::nullopt) {
  auto overview = read_gateway_overview(body);
  // A failed read has to be settled first, because the check needs an overview to look at.
  if (!overview) return Verdict::Unreadable;
  return check_gateway_overview(*overview, "user-1", organization_id) ? Verdict::Valid : Verdict::Refused;
}

TEST(GatewayOverview, EdgeTable) {
  struct Row {
    std::string name;
    // Edits the base body in place before it is serialized.
    std::function<void(Json&)> change;
    Verdict verdict;
    std::optional<std::string> organization_id = std::nullopt;
    // Organization rows pass a lambda here, since organization takes four parameters and default
    // arguments are not applied when a function is stored in std::function<Json()>.
    std::function<Json()> base = personal;
  };
  // Wrong shape makes a body unreadable: an unknown key, missing usage, a negative or fractional
  // count, or 4294967296 in a 32-bit field. Wrong values are read and then refused. Neighbouring
  // rows mark the bounds: planCode passes at 120 bytes and fails at 121, the organization name
  // passes at 256 and fails at 257. Usage above the limit is still valid, as 99 requests against
  // 20 show. Among the status pairs, active/active needs usage, while active/suspended must not
  // have it.
  const std::vector<Row> rows = {
      {"personal", [](Json&) {}, Verdict::Valid},
      {"personal without organization key", [](Json& j) { j.erase("organization"); }, Verdict::Valid},
      {"personal with capabilities", [](Json& j) { j["agentCapabilities"] = capabilities(); },
       Verdict::Valid},
      {"extra key inside entitlements", [](Json& j) { j["personal"]["entitlements"]["x"] = 1; },
       Verdict::Unreadable},
      {"extra key at the top", [](Json& j) { j["x"] = 1; }, Verdict::Unreadable},
      {"extra key in coverage limits",
       [](Json& j) {
         // The base body has no capabilities, so they are added first to give the next line an
         // object to extend.
         j["agentCapabilities"] = capabilities();
         j["agentCapabilities"]["coverageLimits"]["x"] = 1;
       },
       Verdict::Unreadable},
      {"missing usage", [](Json& j) { j["personal"].erase("usage"); }, Verdict::Unreadable},
      {"personal null", [](Json& j) { j["personal"] = nullptr; }, Verdict::Refused},
      {"personal absent", [](Json& j) { j.erase("personal"); }, Verdict::Refused},
      {"personal with an organization object",
       [](Json& j) { j["organization"] = organization()["organization"]; }, Verdict::Refused},
      {"user id in other case", [](Json& j) { j["userId"] = "USER-1"; }, Verdict::Refused},
      {"u32 over its width",
       [](Json& j) { j["personal"]["entitlements"]["requestsPerMinute"] = 4294967296ull; },
       Verdict::Unreadable},
      {"negative count", [](Json& j) { j["personal"]["usage"]["requestCount"] = -1; }, Verdict::Unreadable},
      {"fractional count", [](Json& j) { j["personal"]["usage"]["requestCount"] = 1.5; },
       Verdict::Unreadable},
      {"requests above the limit", [](Json& j) { j["personal"]["usage"]["requestCount"] = 99; },
       Verdict::Valid},
      {"usage limit differs by one", [](Json& j) { j["personal"]["usage"]["dailyRequestLimit"] = 21; },
       Verdict::Refused},
      {"30 February", [](Json& j) { j["personal"]["usage"]["usageDate"] = "2026-02-30"; }, Verdict::Refused},
      {"29 February of a leap year", [](Json& j) { j["personal"]["usage"]["usageDate"] = "2028-02-29"; },
       Verdict::Valid},
      {"resetAt without offset", [](Json& j) { j["personal"]["usage"]["resetAt"] = "2026-12-15T00:00:00"; },
       Verdict::Refused},
      {"planCode of 120 bytes",
       [](Json& j) { j["personal"]["entitlements"]["planCode"] = std::string(120, 'p'); }, Verdict::Valid},
      {"planCode of 121 bytes",
       [](Json& j) { j["personal"]["entitlements"]["planCode"] = std::string(121, 'p'); }, Verdict::Refused},
      {"planCode of blanks", [](Json& j) { j["personal"]["entitlements"]["planCode"] = "   "; },
       Verdict::Refused},
      {"model with a tab", [](Json& j) { j["personal"]["entitlements"]["model"] = "a\tb"; },
       Verdict::Refused},
      {"model with U+0085", [](Json& j) { j["personal"]["entitlements"]["model"] = "a\xc2\x85"; },
       Verdict::Refused},
      {"model in Chinese", [](Json& j) { j["personal"]["entitlements"]["model"] = "模型"; }, Verdict::Valid},
      {"rpm 1,000,000", [](Json& j) { j["personal"]["entitlements"]["requestsPerMinute"] = 1000000; },
       Verdict::Valid},
      {"rpm 1,000,001", [](Json& j) { j["personal"]["entitlements"]["requestsPerMinute"] = 1000001; },
       Verdict::Refused},
      {"maxOutputTokens 0", [](Json& j) { j["personal"]["entitlements"]["maxOutputTokens"] = 0; },
       Verdict::Refused},
      {"daily limit 2^53-1",
       [](Json& j) {
         // Both limits change together; otherwise the mismatch alone would refuse the body. This
         // number, 2^53-1, is the largest daily limit accepted.
         j["personal"]["entitlements"]["dailyRequestLimit"] = 9007199254740991ull;
         j["personal"]["usage"]["dailyRequestLimit"] = 9007199254740991ull;
       },
       Verdict::Valid},
      {"daily limit 2^53",
       [](Json& j) {
         // One higher still reads, so the verdict is Refused and not Unreadable.
         j["personal"]["entitlements"]["dailyRequestLimit"] = 9007199254740992ull;
         j["personal"]["usage"]["dailyRequestLimit"] = 9007199254740992ull;
       },
       Verdict::Refused},
      {"mode in capitals", [](Json& j) { j["mode"] = "Personal"; }, Verdict::Refused},
      // Organization mode.
      {"organization answered without header", [](Json& j) { j["organization"] = nullptr; }, Verdict::Valid,
       std::nullopt, [] { return organization(); }},
      {"organization absent with capabilities",
       [](Json& j) {
         // Here the key is gone and capabilities are present, and the body is refused; the row
         // before, with organization null and no capabilities, is accepted.
         j.erase("organization");
         j["agentCapabilities"] = capabilities();
       },
       Verdict::Refused, std::nullopt, [] { return organization(); }},
      {"active/active", [](Json&) {}, Verdict::Valid, "org-1", [] { return organization(); }},
      {"active/active with capabilities", [](Json& j) { j["agentCapabilities"] = capabilities(); },
       Verdict::Valid, "org-1", [] { return organization(); }},
      {"another organization", [](Json&) {}, Verdict::Refused, "org-2", [] { return organization(); }},
      {"organization in other case", [](Json&) {}, Verdict::Refused, "ORG-1", [] { return organization(); }},
      {"active/active without usage", [](Json&) {}, Verdict::Refused, "org-1",
       [] { return organization("active", "active", true, false); }},
      {"active/suspended with usage", [](Json&) {}, Verdict::Refused, "org-1",
       [] { return organization("active", "suspended", true, true); }},
      {"active/suspended without usage", [](Json&) {}, Verdict::Valid, "org-1",
       [] { return organization("active", "suspended", true, false); }},
      {"not_provisioned/inactive bare", [](Json&) {}, Verdict::Valid, "org-1",
       [] { return organization("not_provisioned", "inactive", false, false); }},
      {"not_provisioned/active", [](Json&) {}, Verdict::Refused, "org-1",
       [] { return organization("not_provisioned", "active", false, false); }},
      {"not_provisioned with entitlements", [](Json&) {}, Verdict::Refused, "org-1",
       [] { return organization("not_provisioned", "inactive", true, false); }},
      {"closed/revoked", [](Json&) {}, Verdict::Valid, "org-1",
       [] { return organization("closed", "revoked", true, false); }},
      {"usage month 13", [](Json& j) { j["organization"]["usage"]["usageMonth"] = "2026-13-01"; },
       Verdict::Refused, "org-1", [] { return organization(); }},
      {"usage month 00", [](Json& j) { j["organization"]["usage"]["usageMonth"] = "2026-00-01"; },
       Verdict::Refused, "org-1", [] { return organization(); }},
      {"usage month day 02", [](Json& j) { j["organization"]["usage"]["usageMonth"] = "2026-12-02"; },
       Verdict::Refused, "org-1", [] { return organization(); }},
      {"usage month short", [](Json& j) { j["organization"]["usage"]["usageMonth"] = "2026-1-01"; },
       Verdict::Refused, "org-1", [] { return organization(); }},
      {"token sum 2^53",
       [](Json& j) {
         // Each count is 2^52 and so below the bound, but together they make 2^53, one more than
         // the largest value accepted for a daily limit.
         j["organization"]["usage"]["inputTokens"] = 4503599627370496ull;
         j["organization"]["usage"]["outputTokens"] = 4503599627370496ull;
       },
       Verdict::Refused, "org-1", [] { return organization(); }},
      {"name of 256 bytes", [](Json& j) { j["organization"]["organizationName"] = std::string(256, 'n'); },
       Verdict::Valid, "org-1", [] { return organization(); }},
      {"name of 257 bytes", [](Json& j) { j["organization"]["organizationName"] = std::string(257, 'n'); },
       Verdict::Refused, "org-1", [] { return organization(); }},
  };
  for (const Row& row : rows) {
    // Each row starts from a newly built body, so no change carries over to the next one.
    Json body = row.base();
    row.change(body);
    EXPECT_EQ(judge(body.dump(), row.organization_id), row.verdict) << row.name;
  }
  // A key given twice, at the top and deeper.
  std::string text = personal().dump();
  // Cuts off the final brace, appends a second "mode" and closes the object again. The repeated
  // value is the same as the first, which shows that the repetition itself is rejected.
  EXPECT_EQ(judge(text.substr(0, text.size() - 1) + R"(,"mode":"personal"})"), Verdict::Unreadable);
  // Whitespace after the closing brace is accepted; the next line shows that other trailing text
  // is not.
  EXPECT_EQ(judge(text + "  \n"), Verdict::Valid);
  EXPECT_EQ(judge(text + " x"), Verdict::Unreadable);
}

// Every failing row here is expected to be Refused, so its capabilities must still parse; a row
// that became unreadable would fail the test.
TEST(GatewayOverview, CapabilityTable) {
  struct Row {
    std::string name;
    std::function<void(Json&)> change;
    bool valid;
  };
  // Several rows test how fields depend on each other. The label coverage-first-v1 needs a
  // resource workspace, a workspace needs more than document-loop-v1.2 among the loop versions,
  // and a coverage list and coverageLimits must appear together. When adding a row, keep the other
  // fields consistent, or it may be refused for a reason other than the one it names.
  const std::vector<Row> rows = {
      {"full", [](Json&) {}, true},
      {"all lists empty, no limits",
       [](Json& c) {
         // With the coverage list emptied the limits have to go too; a later row keeps them and is
         // refused.
         c["clientToolLoopVersions"] = Json::array();
         c["resourceWorkspaceVersions"] = Json::array();
         c["coverageExecutionVersions"] = Json::array();
         c.erase("coverageLimits");
       },
       true},
      {"coverage without resource workspace", [](Json& c) { c["resourceWorkspaceVersions"] = Json::array(); },
       false},
      {"workspace with v1.2 only", [](Json& c) { c["clientToolLoopVersions"] = {"document-loop-v1.2"}; },
       false},
      {"other coverage label without workspace",
       [](Json& c) {
         // An unfamiliar coverage label does not require a workspace, unlike coverage-first-v1.
         // The limits stay in place because any coverage label needs them, as the next row shows.
         c["resourceWorkspaceVersions"] = Json::array();
         c["coverageExecutionVersions"] = {"coverage-next"};
       },
       true},
      {"other coverage label without limits",
       [](Json& c) {
         c["coverageExecutionVersions"] = {"coverage-next"};
         c.erase("coverageLimits");
       },
       false},
      {"limits with no coverage list", [](Json& c) { c["coverageExecutionVersions"] = Json::array(); },
       false},
      {"16 labels",
       [](Json& c) {
         // Fifteen made-up labels plus document-loop-v1.1 give 16, the longest list accepted. The
         // real label is included because the workspace list is still filled and depends on it.
         Json list = Json::array();
         for (int i = 0; i < 15; ++i) list.push_back("l" + std::to_string(i));
         list.push_back("document-loop-v1.1");
         c["clientToolLoopVersions"] = list;
       },
       true},
      {"17 labels",
       [](Json& c) {
         // Sixteen made-up labels plus the real one give 17, one too many.
         Json list = Json::array();
         for (int i = 0; i < 16; ++i) list.push_back("l" + std::to_string(i));
         list.push_back("document-loop-v1.1");
         c["clientToolLoopVersions"] = list;
       },
       false},
      {"repeated label",
       [](Json& c) {
         c["clientToolLoopVersions"] = {"document-loop-v1.1", "document-loop-v1.1"};
       },
       false},
      {"65-byte label", [](Json& c) { c["resourceWorkspaceVersions"].push_back(std::string(65, 'l')); },
       false},
      {"blank label", [](Json& c) { c["resourceWorkspaceVersions"].push_back("  "); }, false},
      {"non-ASCII label", [](Json& c) { c["resourceWorkspaceVersions"].push_back("é"); }, false},
      {"label with a tab", [](Json& c) { c["resourceWorkspaceVersions"].push_back("a\tb"); }, false},
      {"output at the entitlement", [](Json& c) { c["maxOutputTokens"] = 4096; }, true},
      {"output one over", [](Json& c) { c["maxOutputTokens"] = 4097; }, false},
      {"output 0", [](Json& c) { c["maxOutputTokens"] = 0; }, false},
      {"active ms over", [](Json& c) { c["coverageLimits"]["maxActiveMs"] = 1800001; }, false},
      {"text bytes over", [](Json& c) { c["coverageLimits"]["maxTextUtf8Bytes"] = 147457; }, false},
      {"resources over", [](Json& c) { c["coverageLimits"]["maxResources"] = 18; }, false},
      {"request bytes 2^53", [](Json& c) { c["maxRequestBytes"] = 9007199254740992ull; }, false},
      {"estimation 42 CJK",
       [](Json& c) {
         // The character takes three bytes in UTF-8, so 42 of them make 126 bytes.
         c["inputTokenEstimation"] = [] {
           std::string s;
           for (int i = 0; i < 42; ++i) s += "字";
           return s;
         }();
       },
       true},
      {"estimation 43 CJK",
       [](Json& c) {
         // One character more makes 129 bytes, which is refused.
         c["inputTokenEstimation"] = [] {
           std::string s;
           for (int i = 0; i < 43; ++i) s += "字";
           return s;
         }();
       },
       false},
  };
  for (const Row& row : rows) {
    Json body = personal();
    Json caps = capabilities();
    row.change(caps);
    // Assignment copies caps, so the row's change has to be made before this line.
    body["agentCapabilities"] = caps;
    EXPECT_EQ(judge(body.dump()), row.valid ? Verdict::Valid : Verdict::Refused) << row.name;
  }
}

TEST(GatewayOverview, TheWrittenFormIsCompactAndOrderedAsJqReproducesIt) {
  auto plain = read_gateway_overview(personal().dump());
  ASSERT_TRUE(plain);
  std::string written = write_gateway_overview(*plain);
  EXPECT_EQ(written,
            personal().dump());  // personal without capabilities: organization null, no capabilities key
  Json with_caps = personal();
  with_caps["agentCapabilities"] = capabilities();
  // Covers a null inside the organization object, where usage is written as null and not left out.
  Json org_no_usage = organization("active", "suspended", true, false);
  for (const Json& body : {personal(), with_caps, organization(), org_no_usage}) {
    auto overview = read_gateway_overview(body.dump());
    ASSERT_TRUE(overview);
    std::string text = write_gateway_overview(*overview);
    // dump() without arguments adds no whitespace and keeps insertion order, so equality pins the
    // spacing, the key order and the handling of nulls at once.
    EXPECT_EQ(text, body.dump());
    // printf %s passes the text on without interpreting it or adding a newline, and the quoting
    // keeps the shell from touching it. jq -c . then parses it and prints it again in compact form
    // with the keys in the same order.
    auto jq = orvo::testing::run_command("printf %s " + orvo::testing::shell_quote(text) + " | jq -c .");
    ASSERT_EQ(jq.exit_code, 0);
    // jq ends its output with one newline, which the written form does not have.
    EXPECT_EQ(jq.out, text + "\n");
  }
}

}  // namespace
}  // namespace orvo::core::gateway

namespace orvo::core::gateway {
namespace {

// A key given twice at any depth is what Python's json module, told to look
// at every object's pairs, flags; exactly those fixtures are unreadable here.
TEST(GatewayOverview, DuplicateKeysAtAnyDepthMatchPythonsPairHook) {
  Json with_caps = personal();
  with_caps["agentCapabilities"] = capabilities();
  // Capabilities are included so that a key can also be repeated inside coverageLimits, two levels
  // down.
  const std::string base = with_caps.dump();
  // Inserts a member and a comma directly behind the anchor, so it becomes the first member of
  // that object and the original ones follow. The anchor has to occur in base, and its first
  // occurrence is used: "{" therefore means the top-level object.
  auto duplicate_after = [&](std::string_view anchor, std::string_view member) {
    std::string text = base;
    std::size_t at = text.find(anchor);
    return text.insert(at + anchor.size(), std::string(member) + ",");
  };
  // The checks after the loop rely on positions: 0 is the untouched base and 6 has an unknown key
  // but no repeated one. The five between repeat an existing key at different depths.
  const std::vector<std::string> fixtures = {
      base,
      duplicate_after("{", R"("mode":"personal")"),
      duplicate_after(R"("entitlements":{)", R"("model":"other")"),
      duplicate_after(R"("usage":{)", R"("requestCount":1)"),
      duplicate_after(R"("agentCapabilities":{)", R"("maxTools":3)"),
      duplicate_after(R"("coverageLimits":{)", R"("maxUnits":3)"),
      duplicate_after("{", R"("extra":1)"),
  };
  // The fixtures travel as one JSON array of strings, so a single python3 run and one argument
  // cover them all.
  nlohmann::json input = fixtures;
  // Python calls the hook with the pairs of each object before they are merged into a dict, which
  // is the point where a repeated key is still visible. The script prints one boolean per fixture,
  // in input order, and true means that a ValueError was raised.
  const char* script = R"PY(
import json, sys
def hook(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate")
    return dict(pairs)
out = []
for text in json.loads(sys.argv[1]):
    try:
        json.loads(text, object_pairs_hook=hook)
        out.append(False)
    except ValueError:
        out.append(True)
print(json.dumps(out))
)PY";
  auto python = orvo::testing::run_command("python3 -c " + orvo::testing::shell_quote(script) + " " +
                                           orvo::testing::shell_quote(input.dump()));
  ASSERT_EQ(python.exit_code, 0) << python.out;
  auto duplicates = nlohmann::json::parse(python.out);
  // The loop below indexes both lists together, so their lengths must match first.
  ASSERT_EQ(duplicates.size(), fixtures.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    bool refused_as_duplicate = duplicates[i].get<bool>();
    bool readable = read_gateway_overview(fixtures[i]).has_value();
    // Only one direction is checked: what Python flags must be unreadable here. The reverse does
    // not hold, because a body with unique keys can still be rejected for its shape.
    if (refused_as_duplicate) {
      EXPECT_FALSE(readable) << fixtures[i];
    }
  }
  // The unique-key fixtures: the base reads, the undefined key does not (for another reason).
  EXPECT_FALSE(duplicates[0].get<bool>());
  EXPECT_TRUE(read_gateway_overview(fixtures[0]).has_value());
  EXPECT_FALSE(duplicates[6].get<bool>());
  EXPECT_FALSE(read_gateway_overview(fixtures[6]).has_value());
}

}  // namespace
}  // namespace orvo::core::gateway
