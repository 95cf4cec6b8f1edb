#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::json {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, DepthLimitIs127) {
  ASSERT_OK(parse(nested_arrays(127)));
  auto too_deep = parse(nested_arrays(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // Objects count as well as arrays.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse(objects));
}

TEST(JsonReader, KeepsIntegersApartFromFloats) {
  struct Case {
    std::string text;
    NodeType type;
  };
  const Case cases[] = {
      {"0", NodeType::Unsigned},
      {"-1", NodeType::Integer},
      {"18446744073709551615", NodeType::Unsigned},
      {"1.0", NodeType::Float},
      {"1e2", NodeType::Float},
      {"-9223372036854775808", NodeType::Integer},
      {"18446744073709551616", NodeType::Float},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    auto node = parse(c.text);
    ASSERT_OK(node);
    EXPECT_EQ(node->type, c.type) << c.text;
  }
}

TEST(JsonReader, RefusesMalformedText) {
  const std::string cases[] = {
      "",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "NaN",
      "1e999",             // out of range
      "\"\xff\"",          // invalid UTF-8 in a string
      "\"\xc0\xaf\"",      // overlong
      "\"\xed\xa0\x80\"",  // a surrogate in UTF-8
      "\"\\ud800\"",       // a lone escaped surrogate
      "\xEF\xBB\xBF{}",    // byte-order mark
      "{} {}",             // trailing value
      "/* c */ 1",         // comments
      "'a'",
      // A NUL byte, which does not end the text.
      std::string("\"a\"\0 x", 5),
      std::string("{\0}", 3),
      std::string("1\0", 2),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse(text)) << "accepted: " << text;
    // Checking alone refuses it with the same reason.
    auto checked = validate(text);
    ASSERT_FALSE(checked) << "checked as valid: " << text;
    EXPECT_EQ(checked.error().message, parse(text).error().message) << text;
  }
  EXPECT_EQ(validate(nested_arrays(128)).error().message, "recursion limit exceeded");
  ASSERT_OK(validate(nested_arrays(127)));
}

TEST(JsonReader, ObjectMembersLeaveTheirValuesUnread) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::pair<std::string, std::string>>> members;
  };
  const Case cases[] = {
      {"{}", std::vector<std::pair<std::string, std::string>>{}},
      {" \t{ }\n", std::vector<std::pair<std::string, std::string>>{}},
      {R"({"a":1,"b":-2.5e3,"c":true,"d":null})",
       {{{"a", "1"}, {"b", "-2.5e3"}, {"c", "true"}, {"d", "null"}}}},
      // Brackets, braces, commas and escaped quotes inside texts do not end a value.
      {R"({ "s" : "x\"]},{" , "l" : [ "]", {"}":"\\"} ] , "o":{"a":[1,{}]} })",
       {{{"s", R"("x\"]},{")"}, {"l", R"([ "]", {"}":"\\"} ])"}, {"o", R"({"a":[1,{}]})"}}}},
      // Keys are decoded; a key given twice is kept twice.
      {R"({"k\u0041":1,"k\u0041":[]})", {{{"kA", "1"}, {"kA", "[]"}}}},
      {"[1,2]", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK(validate(c.text));
    auto members = object_members(c.text);
    ASSERT_EQ(members.has_value(), c.members.has_value());
    if (!members) continue;
    std::vector<std::pair<std::string, std::string>> read;
    for (const RawMember& member : *members) read.emplace_back(member.key, std::string(member.value));
    EXPECT_EQ(read, *c.members);
  }
}

TEST(JsonReader, ReadsTheTextsOfAListUpToItsFirstOtherElement) {
  struct Case {
    std::string list;
    std::vector<std::string> texts;  // when every element is a text
    std::string other;               // else how the first other element is described
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {R"([ "a" , "\u00e9" ,"" ])", {"a", "\u00e9", ""}, ""},
      {R"(["a",1,{}])", {}, "integer `1`"},
      {R"(["a",-1.5])", {}, "floating point `-1.5`"},
      {R"(["a",null])", {}, "null"},
      {R"(["a",["b"]])", {}, "sequence"},
      {R"(["a",{"k":"v"}])", {}, "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    ASSERT_OK(validate(c.list));
    auto texts = read_texts(c.list);
    if (c.other.empty()) {
      ASSERT_TRUE(texts.has_value());
      EXPECT_EQ(*texts, c.texts);
    } else {
      ASSERT_FALSE(texts.has_value());
      EXPECT_EQ(describe(texts.error()), c.other);
    }
  }
}

TEST(JsonReader, TreeKeepsRepeatedKeysAndValueKeepsTheLater) {
  auto node = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_OK(node);
  ASSERT_EQ(node->members.size(), 3u);
  auto value = parse_value(R"({"a":1,"b":2,"a":3})");
  ASSERT_OK(value);
  EXPECT_EQ((*value)["a"], 3);
}

struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int64_t revision = 0;
  std::optional<Timestamp> deleted_at;
};

JsonResult<Sample> read_sample(std::string_view text, UnknownKeys unknown) {
  const Node node = TRY(parse(text));
  ObjectReader r = TRY(ObjectReader::open(node, "struct Sample", unknown));
  Sample s;
  s.id = TRY(r.required_string("id"));
  s.note = TRY(r.optional_string("note"));
  s.revision = TRY(r.required_i64("revision"));
  s.deleted_at = TRY(r.optional_timestamp("deletedAt"));
  TRY(r.finish());
  return s;
}

TEST(ObjectReader, RecordRules) {
  struct Case {
    std::string text;
    UnknownKeys unknown;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"id":"x","revision":1})", UnknownKeys::Refuse, ""},
      {R"({"revision":1,"id":"x","note":null,"deletedAt":null})", UnknownKeys::Refuse, ""},
      {R"({"id":"x","revision":1,"extra":[1]})", UnknownKeys::Ignore, ""},
      {R"({"id":"x","revision":1,"extra":1,"extra":2})", UnknownKeys::Ignore, ""},
      {R"({"id":"x","revision":1,"extra":1})", UnknownKeys::Refuse,
       "unknown field `extra`, expected one of `id`, `note`, `revision`, `deletedAt`"},
      {R"({"id":"x","id":"y","revision":1})", UnknownKeys::Ignore, "duplicate field `id`"},
      {R"({"revision":1})", UnknownKeys::Ignore, "missing field `id`"},
      {R"({"id":null,"revision":1})", UnknownKeys::Ignore, "invalid type: null, expected a string"},
      {R"({"id":5,"revision":1})", UnknownKeys::Ignore, "invalid type: integer `5`, expected a string"},
      {R"({"id":"x","revision":1.0})", UnknownKeys::Ignore,
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"x","revision":9223372036854775808})", UnknownKeys::Ignore,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"x","revision":"1"})", UnknownKeys::Ignore, "invalid type: string \"1\", expected i64"},
      {R"([1])", UnknownKeys::Ignore, "invalid type: sequence, expected struct Sample"},
      {R"({"id":"x","revision":1,"deletedAt":"2026-13-01T00:00:00Z"})", UnknownKeys::Ignore,
       "invalid RFC 3339 date-time: month out of range"},
  };
  for (const Case& c : cases) {
    auto sample = read_sample(c.text, c.unknown);
    if (c.error.empty()) {
      EXPECT_TRUE(sample) << c.text << ": " << sample.error().message;
    } else {
      ASSERT_FALSE(sample) << c.text;
      EXPECT_EQ(sample.error().message, c.error) << c.text;
    }
  }
}

TEST(ObjectReader, TimestampsWithOffsetsReadAsUtc) {
  auto sample =
      read_sample(R"({"id":"x","revision":-3,"deletedAt":"2026-01-02T08:00:00+08:00"})", UnknownKeys::Refuse);
  ASSERT_OK(sample);
  EXPECT_EQ(sample->revision, -3);
  EXPECT_EQ(sample->deleted_at->to_rfc3339(), "2026-01-02T00:00:00Z");
}

TEST(JsonReader, DescribesValuesWithoutQuotingLongText) {
  auto node = parse("\"" + std::string(100, 'x') + "\"");
  ASSERT_OK(node);
  EXPECT_EQ(describe(*node), "a string of 100 bytes");
  const std::string_view names[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("zz", names).message, "unknown variant `zz`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace orvo::core::json
