/*
 * Checks the reader of a body laid out as a four-byte big-endian length, JSON metadata of that
 * length, and then the raw file bytes. A helper builds such bodies and can also state a length
 * that does not match. One test feeds valid metadata, as an object or as an array, and confirms
 * that the file is a view into the body. The other feeds malformed bodies and confirms which error
 * comes back and whether it carries a message.
 */
#include "core/source/source_envelope.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::core::source {
namespace {

std::string source_envelope_body(std::string_view metadata, std::string_view file,
                                 std::optional<std::uint32_t> length = {}) {
  // An explicit length replaces the real metadata size, which lets a case claim more bytes than it
  // supplies.
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(metadata.size()));
  std::string out;
  // Writes the high byte first, so 16385 becomes 00 00 40 01. The shift must be signed, or it
  // would never drop below zero and end the loop.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += metadata;
  out += file;
  return out;
}

TEST(SourceEnvelope, ReadsBothFormsAndLeavesTheFileInPlace) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string file;
    SourceEnvelope expected;
  };
  // The array form is positional: file name, media type, time. The file name keeps its surrounding
  // spaces, and the explicit size 6 keeps the NUL byte inside the file contents.
  const Case cases[] = {
      {"object with a time",
       R"({"fileName":" a.pdf ","mediaType":"application/pdf","modifiedAtMillis":-1})",
       std::string("%PDF\0x", 6),
       {" a.pdf ", "application/pdf", -1, {}}},
      {"object without a time", R"({"mediaType":"","fileName":"b.md"})", "", {"b.md", "", std::nullopt, {}}},
      {"object with a null time",
       R"({"fileName":"c","mediaType":"text/plain","modifiedAtMillis":null})",
       "c",
       {"c", "text/plain", std::nullopt, {}}},
      {"array with a time", R"(["d.txt", "", 1700000000000])", "d", {"d.txt", "", 1'700'000'000'000, {}}},
      {"array with a null time", R"(["e.txt","",null])", "", {"e.txt", "", std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body needs a named string that outlives the result, because the returned file points
    // into it.
    const std::string body = source_envelope_body(c.metadata, c.file);
    const auto read = read_source_envelope(body);
    ASSERT_OK(read);
    EXPECT_EQ(read->file_name, c.expected.file_name);
    EXPECT_EQ(read->media_type, c.expected.media_type);
    EXPECT_EQ(read->modified_at_millis, c.expected.modified_at_millis);
    EXPECT_EQ(read->file, c.file);
    // Comparing addresses proves that nothing was copied: the file starts right after the 4 length
    // bytes and the metadata.
    EXPECT_EQ(read->file.data(), body.data() + 4 + c.metadata.size());
  }
}

TEST(SourceEnvelope, RefusesWithTheFirstReasonThatApplies) {
  struct Case {
    const char* name;
    std::string body;
    SourceEnvelopeErrc kind;
    std::string message;
  };
  std::string largest = R"({"fileName":"a","mediaType":""})";
  // Trailing spaces are valid JSON whitespace, so the padding reaches the size limit without
  // changing the metadata.
  largest.resize(kMaxSourceEnvelopeMetadataBytes, ' ');
  // The limit is tested before the bytes present: 16384 is allowed but runs past the end, while
  // 16385 is refused for its length. With its high byte ignored, 0x01000002 would read as 2 and
  // match the two bytes of metadata.
  const Case cases[] = {
      {"empty", "", SourceEnvelopeErrc::MissingLength, ""},
      {"three bytes", std::string("\0\0\1", 3), SourceEnvelopeErrc::MissingLength, ""},
      {"length zero with bytes after", source_envelope_body("", "{}"), SourceEnvelopeErrc::MetadataLength,
       ""},
      {"length 16385", source_envelope_body(largest + " ", ""), SourceEnvelopeErrc::MetadataLength, ""},
      {"length with the high byte set", source_envelope_body("{}", "", 0x0100'0002U),
       SourceEnvelopeErrc::MetadataLength, ""},
      {"length past the end", source_envelope_body("[1]", "", 16'384), SourceEnvelopeErrc::IncompleteMetadata,
       ""},
      {"metadata not JSON", source_envelope_body("{", "x"), SourceEnvelopeErrc::InvalidMetadata, ""},
      {"largest metadata with a fourth key",
       source_envelope_body(R"({"fileName":"a","mediaType":"","x":1})" + std::string(16'347, ' '), ""),
       SourceEnvelopeErrc::InvalidMetadata,
       "unknown field `x`, expected one of `fileName`, `mediaType`, `modifiedAtMillis`"},
      {"array of four", source_envelope_body(R"(["a","",null,1])", ""), SourceEnvelopeErrc::InvalidMetadata,
       "invalid length 4, expected struct CreateSourceMetadata with 3 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_source_envelope(c.body);
    // Ends the test if a body is accepted, before error() is read from a result that holds none.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    // Only a metadata refusal carries the JSON reader's text.
    if (c.kind != SourceEnvelopeErrc::InvalidMetadata) {
      EXPECT_EQ(read.error().message, "");
    } else if (c.message.empty()) {
      // An empty expected message in a metadata case means that any text will do, so the JSON
      // parser's own wording is not pinned.
      EXPECT_FALSE(read.error().message.empty());
    } else {
      EXPECT_EQ(read.error().message, c.message);
    }
  }
  // Metadata of exactly the maximum size is accepted, which fixes the limit as inclusive.
  EXPECT_TRUE(read_source_envelope(source_envelope_body(largest, "")).has_value());
}

}  // namespace
}  // namespace orvo::core::source
