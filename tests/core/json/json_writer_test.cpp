#include "core/json/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/json/json_reader.h"

namespace orvo::core::json {
namespace {

std::string written_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, StringEscapesOfTheOrdinaryWriter) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\t", R"("\t")"},       {"\b\f\n\r", R"("\b\f\n\r")"}, {std::string("\0", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"}, {"\x0b", R"("\u000b")"},       {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},         {"\x7f", "\"\x7f\""},          {"\u2028", "\"\u2028\""},
      {"中文", "\"中文\""},
  };
  for (const Case& c : cases) EXPECT_EQ(written_string(c.input), c.expected);
}

TEST(JsonWriter, KeepsTheCallersKeyOrderAndPlacesCommas) {
  JsonWriter w;
  w.begin_object().key("z").integer(-1).key("a").begin_array().string("x").null().boolean(false);
  w.begin_object().end_object().end_array().key("m").unsigned_integer(18446744073709551615ull).end_object();
  EXPECT_EQ(w.text(), R"({"z":-1,"a":["x",null,false,{}],"m":18446744073709551615})");
}

TEST(JsonWriter, ValuesAreWrittenWithKeysInByteOrder) {
  const nlohmann::json value = {{"b", 1}, {"a", {{"é", true}, {"Z", nullptr}}}};
  EXPECT_EQ(to_json_text(value), R"({"a":{"Z":null,"é":true},"b":1})");
}

TEST(JsonWriter, FloatsAreShortestAndReadBack) {
  struct Case {
    double value;
    std::string expected;  // Python's repr()
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e100, "1e+100"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_float(out, c.value);
    EXPECT_EQ(out, c.expected);
    auto back = parse(out);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_EQ(back->number, c.value) << out;
  }
  std::string nan;
  append_json_float(nan, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan, "null");
}

}  // namespace
}  // namespace orvo::core::json
