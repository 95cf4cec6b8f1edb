#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace orvo::core::text {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"é中😀", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xe4\xb8", false},          // truncated
      {"\x80", false},              // lone continuation
      {"a\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
}

TEST(Utf8, TrimsUnicodeWhitespace) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\u3000标题\u3000", "标题"},
      {"\u00a0\t\r\n x \u2028\u2029\u205f", "x"},
      {"\u200b x", "\u200b x"},  // zero-width space is not White_Space
      {"\u0085", ""},
      {"", ""},
      {"é", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.input), c.trimmed) << c.input;
  EXPECT_TRUE(is_blank(" \u3000\t"));
  EXPECT_FALSE(is_blank(" x"));
  EXPECT_EQ(trim_start_unicode_whitespace("  a "), "a ");
  EXPECT_EQ(trim_end_unicode_whitespace("  a "), "  a");
}

TEST(Utf8, CollapsesWhitespaceAndCutsByCharacter) {
  struct Case {
    std::string input;
    std::string collapsed;
  };
  const Case cases[] = {
      {"  a \t\n b  ", "a b"},  {"\u3000标题\u2028\u2029正文\u3000", "标题 正文"},
      {"\u200b x", "\u200b x"},  // zero-width space is not White_Space
      {" \u0085 ", ""},         {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_unicode_whitespace(c.input), c.collapsed) << c.input;
  EXPECT_EQ(code_point_prefix("标题正文", 2), "标题");
  EXPECT_EQ(code_point_prefix("ab", 5), "ab");
  EXPECT_EQ(code_point_prefix("ab", 0), "");
  // A byte that starts no character counts as one.
  EXPECT_EQ(code_point_prefix("\xff\xfeé", 2), "\xff\xfe");
}

TEST(Utf8, DecodeAndEncodeAgree) {
  for (char32_t cp : {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, cp);
    const auto decoded = decode_utf8_at(bytes, 0);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code_point, cp);
    EXPECT_EQ(decoded->length, bytes.size());
  }
  EXPECT_EQ(count_code_points("é中😀a"), 4u);
}

}  // namespace
}  // namespace orvo::core::text
