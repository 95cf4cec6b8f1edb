#include "core/json/canonical_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::canonical_json {
namespace {

using nlohmann::json;

std::string canonical(const json& value) {
  auto bytes = canonical_json_v1_bytes(value);
  EXPECT_TRUE(bytes.has_value()) << value.dump();
  return bytes.value_or("");
}

std::string canonical_text(std::string_view text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return canonical(*value);
}

TEST(CanonicalJson, StringEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\t", R"("\u0009")"},   {"\n", R"("\u000a")"}, {"\x1f", R"("\u001f")"},
      {"\x01", R"("\u0001")"}, {"\"", R"("\"")"},     {"\\", R"("\\")"},
      {"/", R"("/")"},         {"\x7f", "\"\x7f\""},  {"\u2028\u2029", "\"\u2028\u2029\""},
      {"é中😀", "\"é中😀\""},    {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_OK(write_string(c.input, out));
    EXPECT_EQ(out, c.expected) << "input bytes: " << json(c.input).dump();
  }
}

TEST(CanonicalJson, NulIsRefusedEverywhereAndWriteStringAppendsNothing) {
  std::string out = "prefix";
  auto result = write_string(std::string("a\0b", 3), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CanonicalJsonErrc::NulInString);
  EXPECT_EQ(out, "prefix");

  const json nul_key = {{std::string("k\0", 2), 1}};
  EXPECT_EQ(canonical_json_v1_bytes(nul_key).error().kind, CanonicalJsonErrc::NulInString);
  const json deep = {{"a", 1}, {"z", {{"y", json::array({1, std::string("x\0", 2)})}}}};
  EXPECT_EQ(canonical_json_v1_bytes(deep).error().kind, CanonicalJsonErrc::NulInString);
  EXPECT_EQ(domain_hash_v1(std::string("t\0", 2), json::object()).error().kind,
            CanonicalJsonErrc::NulInString);
}

TEST(CanonicalJson, KeysSortByUtf8Bytes) {
  const json value = {{"b", 1}, {"z", 1}, {"a", 1}, {"é", 1}, {"ab", 1}, {"B", 1}, {"", 1}};
  EXPECT_EQ(canonical(value), R"({"":1,"B":1,"a":1,"ab":1,"b":1,"z":1,"é":1})");
  // Order holds at every depth, and arrays keep their order.
  EXPECT_EQ(canonical_text(R"({"x":[{"b":2,"a":1},3,{"d":{"c":0,"B":1}}]})"),
            R"({"x":[{"a":1,"b":2},3,{"d":{"B":1,"c":0}}]})");
}

TEST(CanonicalJson, NumbersAreIntegersInTheSigned64BitRange) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // nullopt: UnsupportedNumber
  };
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"0.5", std::nullopt},
      {"[1,2.5]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = core::json::parse_value(c.text);
    ASSERT_OK(value);
    auto bytes = canonical_json_v1_bytes(*value);
    if (c.expected) {
      ASSERT_TRUE(bytes) << c.text;
      EXPECT_EQ(*bytes, *c.expected);
    } else {
      ASSERT_FALSE(bytes) << c.text;
      EXPECT_EQ(bytes.error().kind, CanonicalJsonErrc::UnsupportedNumber) << c.text;
    }
  }
}

TEST(CanonicalJson, FirstFailureInOutputOrderWins) {
  // "a" (a float) is written before "b" (holding NUL).
  const json value = {{"b", std::string("\0", 1)}, {"a", 1.5}};
  EXPECT_EQ(canonical_json_v1_bytes(value).error().kind, CanonicalJsonErrc::UnsupportedNumber);
}

TEST(CanonicalJson, ScalarsAndEmptyContainers) {
  EXPECT_EQ(canonical_text("null"), "null");
  EXPECT_EQ(canonical_text("true"), "true");
  EXPECT_EQ(canonical_text(" [ ] "), "[]");
  EXPECT_EQ(canonical_text("{ }"), "{}");
  EXPECT_EQ(canonical_text(R"({"a" : [ 1 , { } ] })"), R"({"a":[1,{}]})");
}

TEST(DomainHash, CoversTheTagAndIgnoresDeclarationOrder) {
  const json one = {{"b", 1}, {"a", "x"}};
  json other;
  other["a"] = "x";
  other["b"] = 1;
  auto h1 = domain_hash_v1("test-v1", one);
  auto h2 = domain_hash_v1("test-v1", other);
  auto h3 = domain_hash_v1("test-v2", one);
  ASSERT_OK(h1);
  EXPECT_EQ(*h1, *h2);
  EXPECT_NE(*h1, *h3);
  // sha256 of {"domain":"test-v1","payload":{"a":"x","b":1}}
  EXPECT_EQ(*h1, "sha256:7d407d8e407e4266d8b1cf9e1c5137efbb11c3444c55ab869cbdc291f5e22a68");
  EXPECT_TRUE(is_domain_hash_v1(*h1));
}

TEST(DomainHash, ShapeCheck) {
  const std::string good = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {good, true},
      {"sha256:" + std::string(64, '0'), true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"sha256:" + std::string(64, 'A'), false},
      {"SHA256:" + std::string(64, 'a'), false},
      {"sha512:" + std::string(64, 'a'), false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_domain_hash_v1(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvo::core::canonical_json
