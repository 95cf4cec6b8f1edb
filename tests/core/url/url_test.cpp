#include "core/url/url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace orvo::core::url {
namespace {

using orvo::testing::run_command;
using orvo::testing::shell_quote;

struct Case {
  std::string input;
  std::string base;  // empty: absolute
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"https://h/?", ""},
      {"https://h/#", ""},
      {"https://h/?#", ""},
      {"https://user@h/", ""},
      {"https://user:pa%20ss@h/", ""},
      {"https://us er:p@ss@h/", ""},
      {"https://:@h/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.0.0.1:80/", ""},
      {" https://h/ ", ""},
      {"\t https://h/a\n/b\r ", ""},
      {"HTTPS://H:443/a/../b", ""},
      {"https://H:8443/A/./b/%2e%2E/c", ""},
      {"https://h", ""},
      {"https:h/x", ""},
      {"https:\\\\h\\a\\b", ""},
      {"https://h/a b/\"q\"?x y'z#f g`", ""},
      {"https://h/é?é#é", ""},
      {"https://0x7f.1/", ""},
      {"https://[::1]:8443/", ""},
      {"http://[0:0:0:0:0:0:0:1]/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://[1:0:0:2:0:0:0:3]/", ""},
      {"http://[::1:2::]/", ""},
      {"http://[::1.2.3]/", ""},
      {"http://017700000001/", ""},
      {"http://1.0x100/", ""},
      {"http://0xffffffffffffffffffff/", ""},
      {"http://bücher.example/", ""},
      {"http://-foo.bücher.de/", ""},
      {"http://example。com/", ""},
      {"http://ｌｏｃａｌｈｏｓｔ/", ""},
      {"http://localhost./", ""},
      {"http://xn--a.com/", ""},
      {"https://h:65536/", ""},
      {"https://h:x/", ""},
      {"https:///", ""},
      {"https://ex%41mple.com/", ""},
      {"https://h/a/..", ""},
      {"https://h/a/.", ""},
      {"ftp://h/", ""},
      {"not a url", ""},
      {"https://h^/", ""},
      {"c/d", "https://h/base/path/leaf"},
      {"../c", "https://h/base/path/leaf"},
      {"/abs?q", "https://h/base/path/leaf"},
      {"?q2", "https://h/base/path?q#f"},
      {"#f2", "https://h/base/path?q#f"},
      {"", "https://h/base/path?q#f"},
      {"//other:8080/p", "https://h/base/path"},
      {"https:rel", "https://h/base/path"},
      {"http:rel", "https://h/base/path"},
  };
  return table;
}

// Our reading of a case in the accessor form of the standard's URL class;
// null when the text is refused.
nlohmann::json our_parts(const Case& c) {
  std::optional<Url> url;
  if (c.base.empty()) {
    url = parse(c.input);
  } else if (auto base = parse(c.base)) {
    url = parse(c.input, *base);
  }
  if (!url) return nullptr;
  return {{"href", url->href()},
          {"protocol", url->scheme + ":"},
          {"username", url->username},
          {"password", url->password.value_or("")},
          {"hostname", url->host},
          {"port", url->port ? std::to_string(*url->port) : ""},
          {"pathname", url->path},
          {"search", url->query && !url->query->empty() ? "?" + *url->query : ""},
          {"hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : ""}};
}

TEST(Url, EveryPartAgreesWithNodesUrlClass) {
  nlohmann::json inputs = nlohmann::json::array();
  for (const Case& c : cases()) inputs.push_back({c.input, c.base});
  const char* script = R"(
const cases = JSON.parse(process.argv[1]);
const keys = ["href","protocol","username","password","hostname","port","pathname","search","hash"];
const out = cases.map(([input, base]) => {
  try {
    const u = base === "" ? new URL(input) : new URL(input, base);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    return Object.fromEntries(keys.map(k => [k, u[k]]));
  } catch { return null; }
});
process.stdout.write(JSON.stringify(out));
)";
  auto node = run_command("node -e " + shell_quote(script) + " " + shell_quote(inputs.dump()));
  ASSERT_EQ(node.exit_code, 0) << node.out;
  auto expected = nlohmann::json::parse(node.out);
  ASSERT_EQ(expected.size(), cases().size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    EXPECT_EQ(our_parts(cases()[i]), expected[i])
        << "input " << cases()[i].input << " base " << cases()[i].base;
  }
}

TEST(Url, HostsAreReadAsDomainIpv4OrIpv6) {
  struct Row {
    std::string input;
    HostKind kind;
    std::optional<std::array<std::uint8_t, 4>> v4;
    std::optional<std::array<std::uint16_t, 8>> v6;
  };
  const std::vector<Row> rows = {
      {"http://example.com/", HostKind::Domain, std::nullopt, std::nullopt},
      {"http://1.2.3.4.example/", HostKind::Domain, std::nullopt, std::nullopt},
      {"http://0x7f.1/", HostKind::Ipv4, std::array<std::uint8_t, 4>{127, 0, 0, 1}, std::nullopt},
      {"http://3232235777/", HostKind::Ipv4, std::array<std::uint8_t, 4>{192, 168, 1, 1}, std::nullopt},
      {"http://[::ffff:10.0.0.1]/", HostKind::Ipv6, std::nullopt,
       std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}},
      {"http://[fe80::1]/", HostKind::Ipv6, std::nullopt,
       std::array<std::uint16_t, 8>{0xFE80, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Row& row : rows) {
    auto url = parse(row.input);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->host_kind, row.kind) << row.input;
    EXPECT_EQ(ipv4_address(*url), row.v4) << row.input;
    EXPECT_EQ(ipv6_address(*url), row.v6) << row.input;
  }
}

TEST(Url, EmptyQueryAndFragmentStayApartFromAbsentOnes) {
  struct Row {
    std::string input;
    bool query;
    bool fragment;
  };
  const std::vector<Row> rows = {{"https://h/", false, false},
                                 {"https://h/?", true, false},
                                 {"https://h/#", false, true},
                                 {"https://h/?#", true, true}};
  for (const Row& row : rows) {
    auto url = parse(row.input);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->query.has_value(), row.query) << row.input;
    EXPECT_EQ(url->fragment.has_value(), row.fragment) << row.input;
    EXPECT_EQ(url->href(), row.input);
  }
}

TEST(Url, OriginPathsJoinAtTheRootAndNeverLeaveTheOrigin) {
  auto base = parse("https://gateway.example:8443/base/path/");
  ASSERT_TRUE(base);
  struct Row {
    std::string path;
    std::optional<std::string> href;
  };
  const std::vector<Row> rows = {
      {"/v1/devices", "https://gateway.example:8443/v1/devices"},
      {"/api/a/../b", "https://gateway.example:8443/api/b"},
      {"/", "https://gateway.example:8443/"},
      {"relative", std::nullopt},
      {"", std::nullopt},
      {"//evil.example/x", std::nullopt},
      {"/\\evil.example/x", std::nullopt},
      {"/x?q=1", std::nullopt},
      {"/x#f", std::nullopt},
  };
  for (const Row& row : rows) {
    auto joined = join_origin_path(*base, row.path);
    EXPECT_EQ(joined ? std::optional(joined->href()) : std::nullopt, row.href) << row.path;
  }
}

TEST(Url, FormEncodingEqualsNodesUrlSearchParams) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {" ~*é+/=", " ~*é+/="}, {"a", "x y"}, {"b", ""}, {"k&=", "%41\x01"}, {"-._", "AZaz09"}};
  nlohmann::json input = pairs;
  const char* script = R"(
const pairs = JSON.parse(process.argv[1]);
process.stdout.write(new URLSearchParams(pairs).toString());
)";
  auto node = run_command("node -e " + shell_quote(script) + " " + shell_quote(input.dump()));
  ASSERT_EQ(node.exit_code, 0);
  EXPECT_EQ(encode_form_pairs(pairs), node.out);
  EXPECT_EQ(encode_form_pairs({{"a", "x y"}, {"b", ""}}), "a=x+y&b=");
  EXPECT_EQ(decode_form(encode_form_pairs(pairs)), pairs);
}

TEST(Url, FormDecodingSkipsEmptyPairsAndKeepsMalformedEscapes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(decode_form("a=1&&b&c=%zz&d=%41+"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "%zz"}, {"d", "A "}}));
  EXPECT_EQ(decode_form(""), Pairs{});
}

}  // namespace
}  // namespace orvo::core::url
