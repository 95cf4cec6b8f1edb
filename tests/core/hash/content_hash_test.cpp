#include "core/hash/content_hash.h"

#include <gtest/gtest.h>

#include "core/hash/sha256.h"

namespace orvo::core::hash {
namespace {

TEST(ContentHash, NormalisesLineEndings) {
  struct Case {
    std::string input;
    std::string normalised;
  };
  const Case cases[] = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"},     {"a\nb", "a\nb"}, {"\r\r\n", "\n\n"},
      {"\n\r", "\n\n"},   {"\r\n\r\n", "\n\n"}, {"", ""},         {"\r", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_line_endings(c.input), c.normalised);
  EXPECT_EQ(content_hash("a\r\nb"), content_hash("a\nb"));
  EXPECT_EQ(content_hash("a\rb"), content_hash("a\nb"));
}

TEST(ContentHash, KnownDigests) {
  // FIPS 180-4 examples.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The block hash of a paragraph "abc" hashes these bytes.
  EXPECT_EQ(sha256_hex(R"({"kind":"paragraph","content":"abc","properties":{}})"),
            "53fdcfb8b1b41658d8843f910c44feb0d306e9e829e45ad21776f8413151db71");
  Sha256 incremental;
  incremental.update("a");
  incremental.update("bc");
  EXPECT_EQ(to_lower_hex(incremental.finish()), sha256_hex("abc"));
  EXPECT_TRUE(is_content_hash(content_hash("x")));
  EXPECT_FALSE(is_content_hash(std::string(64, 'A')));
}

}  // namespace
}  // namespace orvo::core::hash
