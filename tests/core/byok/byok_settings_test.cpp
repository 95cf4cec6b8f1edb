/*
 * Covers the user's endpoint configuration from raw input to stored record: normalising the base
 * URL and model, accepting UUID spellings, checking a loaded record, writing and reading its JSON,
 * and hashing it into a fingerprint. Most record tests start from byok_sample_settings and change
 * single fields, so that sample must itself stay valid. The JSON tests spell out the sample's
 * values as text and have to change along with it. One URL test runs Node and therefore needs the
 * node command on the machine.
 */
#include "core/byok/byok_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "tests/support/command_output.h"

namespace orvo::core::byok {
namespace {

using E = ByokError;

// A record that passes validate_stored_settings as it stands. The time is 1'800'000'000 seconds
// plus 500'000'000 nanoseconds, which the JSON tests expect as 2027-01-15T08:00:00.500Z.
StoredByokSettings byok_sample_settings() {
  StoredByokSettings s;
  s.base_url = "https://api.example.com/v1/";
  s.endpoint_host = "api.example.com";
  s.model = "gpt-4o-mini";
  s.credential_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  s.validated_at = Timestamp::from_unix(1'800'000'000, 500'000'000);
  s.automatic_fallback_acknowledged_at = s.validated_at;
  return s;
}

TEST(ByokBaseUrl, NormalisesOrRefuses) {
  struct Row {
    std::string input;
    std::optional<std::string> url;  // nothing: refused
    // Includes a port other than 443. It stays empty in refused rows, where it is not compared.
    std::string host;
  };
  // One closing slash goes first, then one "/chat/completions", and the result ends in a slash. So
  // "/a/chat/completions/chat/completions" keeps its first suffix and becomes
  // "/a/chat/completions/". Scheme and host are lowercased but the path keeps its case, as in
  // "/V1/". A bare "?" or "#" is refused even with nothing after it, and plain http is refused
  // even for the loopback address.
  const std::vector<Row> rows = {
      {"https://api.example.com", "https://api.example.com/", "api.example.com"},
      {"  https://api.example.com/openai \n", "https://api.example.com/openai/", "api.example.com"},
      {"https://api.example.com/openai/", "https://api.example.com/openai/", "api.example.com"},
      {"https://api.example.com/openai/chat/completions", "https://api.example.com/openai/",
       "api.example.com"},
      {"https://api.example.com/openai/chat/completions/", "https://api.example.com/openai/",
       "api.example.com"},
      {"https://api.example.com/chat/completions", "https://api.example.com/", "api.example.com"},
      {"https://api.example.com/openai//", "https://api.example.com/openai/", "api.example.com"},
      {"https://h.example/a/chat/completions/chat/completions", "https://h.example/a/chat/completions/",
       "h.example"},
      {"HTTPS://API.Example.COM:443/V1", "https://api.example.com/V1/", "api.example.com"},
      {"https://api.example.com:8443/v1", "https://api.example.com:8443/v1/", "api.example.com:8443"},
      {"https://[::1]/v1", "https://[::1]/v1/", "[::1]"},
      {"https://h.example/a/./b/../c", "https://h.example/a/c/", "h.example"},
      {"https://bücher.example/v1", "https://xn--bcher-kva.example/v1/", "xn--bcher-kva.example"},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://api.example.com/", std::nullopt, ""},
      {"http://127.0.0.1/", std::nullopt, ""},
      {"https://user@api.example.com/", std::nullopt, ""},
      {"https://:pw@api.example.com/", std::nullopt, ""},
      {"https://api.example.com/?a=1", std::nullopt, ""},
      {"https://api.example.com/?", std::nullopt, ""},
      {"https://api.example.com/#x", std::nullopt, ""},
      {"https://api.example.com/#", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"not a url", std::nullopt, ""},
      {std::string("https://a.example/\0", 19), std::nullopt, ""},
  };
  for (const Row& row : rows) {
    auto result = validate_base_url(row.input);
    if (!row.url) {
      EXPECT_EQ(result, std::unexpected(E::InvalidConfiguration)) << row.input;
      continue;
    }
    // Stops the test on a refusal, since the next lines read the value.
    ASSERT_TRUE(result) << row.input;
    EXPECT_EQ(result->url, *row.url) << row.input;
    EXPECT_EQ(result->host, row.host) << row.input;
  }
}

// Node's URL class, then the path rule, gives the same normalised text, host
// (with a port that is not the default) and host name.
TEST(ByokBaseUrl, AgreesWithNodesUrlClass) {
  // Each input has to be one that validate_base_url accepts. They gather forms that a URL parser
  // rewrites: capitals, the default port, dot segments, international host names, percent escapes,
  // and a short hexadecimal IPv4 address such as 0x7f.1, which stands for 127.0.0.1.
  const std::vector<std::string> inputs = {
      "https://API.EXAMPLE.com/v1",  "https://api.example.com:443/v1/chat/completions",
      "https://[::1]:8443/openai//", "https://h.example/a/./b/../c/chat/completions/",
      "https://bücher.example/",     "https://ÉXAMPLE.Ü.example:444/%7Euser/",
      "https://h.example/a%2fb/",    "https://xn--bcher-kva.example/chat/completions",
      "https://127.0.0.1:9/",        "https://0x7f.1/v1",
  };
  // Repeats the path rule on top of Node's parser. "/chat/completions" has 17 characters, hence
  // the slice. For "/openai//" one slash is cut, the suffix test fails, and "/openai/" already
  // ends in a slash. With "node -e" the first extra argument is process.argv[1].
  const char* script = R"(
const out = JSON.parse(process.argv[1]).map((input) => {
  const u = new URL(input);
  let p = u.pathname;
  if (p.endsWith("/")) p = p.slice(0, -1);
  if (p.endsWith("/chat/completions")) p = p.slice(0, -17);
  p = p === "" ? "/" : (p.endsWith("/") ? p : p + "/");
  u.pathname = p;
  return [u.href, u.host, u.hostname];
});
process.stdout.write(JSON.stringify(out));
)";
  // The inputs travel as one JSON array in a single argument, so Node starts once for the whole
  // list. Both script and data are quoted because they contain characters the shell would
  // interpret.
  auto node = orvo::testing::run_command("node -e " + orvo::testing::shell_quote(script) + " " +
                                         orvo::testing::shell_quote(nlohmann::json(inputs).dump()));
  ASSERT_EQ(node.exit_code, 0) << node.out;
  auto expected = nlohmann::json::parse(node.out);
  // Guards the indexing below, which pairs inputs and answers by position.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = validate_base_url(inputs[i]);
    ASSERT_TRUE(ours) << inputs[i];
    // The script returns href, host and hostname in this order. The second keeps a port such as
    // 8443, the third leaves it out.
    EXPECT_EQ(ours->url, expected[i][0].get<std::string>()) << inputs[i];
    EXPECT_EQ(ours->host, expected[i][1].get<std::string>()) << inputs[i];
    EXPECT_EQ(ours->host_name, expected[i][2].get<std::string>()) << inputs[i];
  }
}

TEST(ByokBaseUrl, LengthLimitAfterTrimming) {
  std::string base = "https://a.example/";
  // The base has 18 bytes and the filler brings the total to exactly kMaxBaseUrlBytes. The text
  // has no closing slash, so its normalised form is one byte longer and is still accepted: the
  // limit applies to the trimmed input, not to the result. The blanks around it do not count
  // either.
  std::string at_limit = base + std::string(kMaxBaseUrlBytes - base.size(), 'p');
  EXPECT_TRUE(validate_base_url("  " + at_limit + "  "));
  EXPECT_EQ(validate_base_url(at_limit + "p"), std::unexpected(E::InvalidConfiguration));
}

// The base goes through the same rules as above, so a URL that already names the endpoint does not
// get the suffix twice, and http is refused with the same error.
TEST(ByokChatCompletionsEndpoint, AppendsToTheBasePath) {
  EXPECT_EQ(chat_completions_endpoint("https://a.example/openai"),
            "https://a.example/openai/chat/completions");
  EXPECT_EQ(chat_completions_endpoint("https://a.example"), "https://a.example/chat/completions");
  EXPECT_EQ(chat_completions_endpoint("https://a.example:9/v1/chat/completions"),
            "https://a.example:9/v1/chat/completions");
  EXPECT_EQ(chat_completions_endpoint("http://a.example"), std::unexpected(E::InvalidConfiguration));
}

TEST(ByokModel, TrimsAndRefusesControls) {
  struct Row {
    std::string input;
    std::optional<std::string> model;
  };
  // Trimming comes before the control check: a tab at the end disappears, while one inside refuses
  // the name. U+0085 and 0x7f count as controls too. The literal with \x7f is split because a
  // following "b" would be read as another hexadecimal digit. The length limit counts bytes and
  // includes kMaxModelBytes itself.
  const std::vector<Row> rows = {
      {"  gpt-4o \t", "gpt-4o"},
      {std::string(kMaxModelBytes, 'm'), std::string(kMaxModelBytes, 'm')},
      {std::string(kMaxModelBytes + 1, 'm'), std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"模型-1", "模型-1"},
  };
  for (const Row& row : rows) {
    auto result = validate_model(row.input);
    if (row.model) {
      EXPECT_EQ(result, *row.model) << row.input;
    } else {
      EXPECT_EQ(result, std::unexpected(E::InvalidConfiguration)) << row.input;
    }
  }
}

// Hyphens may be left out, and letter case does not matter, not even in the urn prefix. Braces
// have to come as a pair, and an underscore does not replace a hyphen.
TEST(ByokUuidNotation, AcceptsEveryStandardForm) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"01890a5d-ac96-774b-bcce-b302099a8057", true},
      {"01890A5D-AC96-774B-BCCE-B302099A8057", true},
      {"01890a5dac96774bbcceb302099a8057", true},
      {"{01890a5d-ac96-774b-bcce-b302099a8057}", true},
      {"{01890a5dac96774bbcceb302099a8057}", true},
      {"urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057", true},
      {"URN:UUID:01890a5d-ac96-774b-bcce-b302099a8057", true},
      {"01890a5d-ac96-774b-bcce-b302099a805", false},
      {"01890a5d_ac96_774b_bcce_b302099a8057", false},
      {"{01890a5d-ac96-774b-bcce-b302099a8057", false},
      {"g1890a5d-ac96-774b-bcce-b302099a8057", false},
      {"", false},
  };
  for (const auto& [text, valid] : rows) EXPECT_EQ(is_uuid_any_notation(text), valid) << text;
}

TEST(ByokStoredSettings, RecordChecks) {
  struct Row {
    std::string name;
    std::function<void(StoredByokSettings&)> change;
    // Nothing means the record is accepted.
    std::optional<E> error;
  };
  // Two errors are kept apart. InvalidConfiguration means the URL or model fails its own
  // validator, as with http or an inner tab. CoordinationUnavailable means the record breaks a
  // rule of storage, such as a model that is valid but was saved untrimmed. A base URL lacking its
  // closing slash is tolerated.
  const std::vector<Row> rows = {
      {"valid", [](StoredByokSettings&) {}, std::nullopt},
      {"base url not normalised", [](StoredByokSettings& s) { s.base_url = "https://api.example.com/v1"; },
       std::nullopt},
      {"schema 2", [](StoredByokSettings& s) { s.schema_version = 2; }, E::CoordinationUnavailable},
      {"host differs", [](StoredByokSettings& s) { s.endpoint_host = "other.example"; },
       E::CoordinationUnavailable},
      {"host with its port",
       [](StoredByokSettings& s) {
         // Base URL and host change together, because the host is checked against the one derived
         // from the URL.
         s.base_url = "https://api.example.com:8443/v1/";
         s.endpoint_host = "api.example.com:8443";
       },
       std::nullopt},
      // Saved before the host kept its port.
      {"host without its port",
       [](StoredByokSettings& s) {
         s.base_url = "https://api.example.com:8443/v1/";
         s.endpoint_host = "api.example.com";
       },
       std::nullopt},
      {"host with another port",
       [](StoredByokSettings& s) {
         // A host without a port is tolerated, but a port that is given has to be the URL's own.
         s.base_url = "https://api.example.com:8443/v1/";
         s.endpoint_host = "api.example.com:9443";
       },
       E::CoordinationUnavailable},
      {"http base", [](StoredByokSettings& s) { s.base_url = "http://api.example.com/"; },
       E::InvalidConfiguration},
      {"model with leading blank", [](StoredByokSettings& s) { s.model = " gpt"; },
       E::CoordinationUnavailable},
      {"model with tab", [](StoredByokSettings& s) { s.model = "g\tpt"; }, E::InvalidConfiguration},
      {"credential braced", [](StoredByokSettings& s) { s.credential_id = "{" + s.credential_id + "}"; },
       std::nullopt},
      {"credential not a uuid", [](StoredByokSettings& s) { s.credential_id = "key-1"; },
       E::CoordinationUnavailable},
      {"8 retired",
       [](StoredByokSettings& s) {
         // Eight is the largest accepted number of retired ids. Fresh ids keep the list free of
         // repeats and of the current credential, so the count alone decides.
         for (int i = 0; i < 8; ++i) s.retired_credential_ids.push_back(new_id());
       },
       std::nullopt},
      {"9 retired",
       [](StoredByokSettings& s) {
         for (int i = 0; i < 9; ++i) s.retired_credential_ids.push_back(new_id());
       },
       E::CoordinationUnavailable},
      {"retired equals current", [](StoredByokSettings& s) { s.retired_credential_ids = {s.credential_id}; },
       E::CoordinationUnavailable},
      {"retired not a uuid", [](StoredByokSettings& s) { s.retired_credential_ids = {"x"}; },
       E::CoordinationUnavailable},
  };
  for (const Row& row : rows) {
    // A new sample for each row, so changes do not add up.
    StoredByokSettings s = byok_sample_settings();
    row.change(s);
    auto result = validate_stored_settings(s);
    if (row.error) {
      EXPECT_EQ(result, std::unexpected(*row.error)) << row.name;
    } else {
      EXPECT_TRUE(result) << row.name;
    }
  }
}

TEST(ByokSettingsJson, WritesCompactObjectInDeclaredOrder) {
  StoredByokSettings s = byok_sample_settings();
  // An empty list of retired credentials is left out altogether, so the object ends with the
  // acknowledgement time. Seconds carry three decimals and the zone is written as Z.
  EXPECT_EQ(
      write_settings_json(s),
      R"({"schemaVersion":1,"baseUrl":"https://api.example.com/v1/","endpointHost":"api.example.com",)"
      R"("model":"gpt-4o-mini","credentialId":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("validatedAt":"2027-01-15T08:00:00.500Z","automaticFallbackAcknowledgedAt":"2027-01-15T08:00:00.500Z"})");
  // With an entry the member appears, and it comes last. Reading the text back has to give an
  // equal record.
  s.retired_credential_ids = {"01890a5d-ac96-774b-bcce-b302099a8058"};
  std::string text = write_settings_json(s);
  EXPECT_TRUE(text.ends_with(R"(,"retiredCredentialIds":["01890a5d-ac96-774b-bcce-b302099a8058"]})")) << text;
  EXPECT_EQ(parse_settings_json(text), s);
}

TEST(ByokSettingsJson, ReadsObjectOrArrayAndRefusesTheRest) {
  // 16:00:00.5+08:00 is the same instant as 08:00:00.500Z, so an offset and a shorter fraction
  // still have to yield the sample's time.
  const std::string head =
      R"("schemaVersion":1,"baseUrl":"https://api.example.com/v1/","endpointHost":"api.example.com",)"
      R"("model":"gpt-4o-mini","credentialId":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("validatedAt":"2027-01-15T16:00:00.5+08:00","automaticFallbackAcknowledgedAt":"2027-01-15T08:00:00.500Z")";
  // The array form carries the same seven values by position, without member names.
  const std::string array_head =
      R"(1,"https://api.example.com/v1/","api.example.com","gpt-4o-mini","01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("2027-01-15T08:00:00.5Z","2027-01-15T08:00:00.5Z")";
  struct Row {
    std::string text;
    bool accepted;
  };
  // The retired list may follow as an eighth array element, but a ninth is refused. In the object
  // form an unknown member, a repeated member even with an equal value, and null in place of the
  // list are refused, as is text after the closing brace. Whitespace around the object is fine.
  const std::vector<Row> rows = {
      {"{" + head + "}", true},
      {"{" + head + R"(,"retiredCredentialIds":[]})", true},
      {"  {" + head + "}\n", true},
      {"[" + array_head + "]", true},
      {"[" + array_head + ",[]]", true},
      {"{" + head + R"(,"extra":1})", false},
      {"{" + head + R"(,"model":"gpt-4o-mini"})", false},
      {"{" + head + "} x", false},
      {R"({"schemaVersion":1})", false},
      {"[1]", false},
      {"[" + array_head + ",[],1]", false},
      {"{" + head + R"(,"retiredCredentialIds":null})", false},
      {"nope", false},
  };
  for (const Row& row : rows) {
    auto parsed = parse_settings_json(row.text);
    EXPECT_EQ(parsed.has_value(), row.accepted) << row.text;
    if (parsed) {
      // Each accepted spelling has to produce the very same record, not merely parse.
      EXPECT_EQ(*parsed, byok_sample_settings()) << row.text;
    }
  }
}

TEST(ByokFingerprint, CoversUrlModelAndCredentialOnly) {
  StoredByokSettings s = byok_sample_settings();
  // The parts are joined with NUL so they cannot run together: without it, "ab" followed by "c"
  // would hash like "a" followed by "bc". NUL is refused in URLs and models, so it cannot occur
  // inside those parts.
  std::string expected = hash::sha256_hex(std::string(kFingerprintLabel) + '\0' + s.base_url + '\0' +
                                          s.model + '\0' + s.credential_id);
  EXPECT_EQ(s.configuration_fingerprint(), expected);
  EXPECT_EQ(expected.size(), 64u);
  // Times, host and retired ids may change without giving a new fingerprint.
  StoredByokSettings dates = s;
  dates.validated_at = Timestamp::from_unix(1);
  dates.endpoint_host = "x";
  dates.retired_credential_ids = {new_id()};
  EXPECT_EQ(dates.configuration_fingerprint(), expected);
  // The unary plus turns each lambda into a plain function pointer. Every lambda has a type of its
  // own, and the braced list needs one common type for auto.
  for (auto change : {+[](StoredByokSettings& c) { c.model = "other"; },
                      +[](StoredByokSettings& c) { c.base_url = "https://b.example/"; },
                      +[](StoredByokSettings& c) { c.credential_id = new_id(); }}) {
    StoredByokSettings changed = s;
    change(changed);
    EXPECT_NE(changed.configuration_fingerprint(), expected);
  }
}

}  // namespace
}  // namespace orvo::core::byok
