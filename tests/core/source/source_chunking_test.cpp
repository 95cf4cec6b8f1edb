/*
 * Checks how raw text becomes sections and then chunks of at most 3,000 characters. One test pins
 * the whitespace cleanup, one the gathering of paragraphs into sections, and two the splitting of
 * sections into chunks. The splitting tests build their sections directly, so they do not depend
 * on flush_section. The table of edge cases compares chunk lengths, while the last test compares
 * text, heading and page number as well.
 */
#include "core/source/source_chunking.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/text/utf8.h"

namespace orvo::core::source {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::vector<std::size_t> lengths(const std::vector<ExtractedChunk>& chunks) {
  std::vector<std::size_t> out;
  // Counts code points, not bytes, so 3,000 CJK characters of three bytes each measure 3000 rather
  // than 9000.
  for (const ExtractedChunk& c : chunks) out.push_back(text::count_code_points(c.text));
  return out;
}

TEST(NormalizeText, Examples) {
  // Leading whitespace goes only at the start of the whole text, trailing whitespace at line ends
  // too: the indent before y survives, the spaces after x do not.
  const std::pair<std::string, std::string> cases[] = {
      {"one\r\ntwo\rthree", "one\ntwo\nthree"},
      {"  x  \n\n\n  y  ", "x\n\n\n  y"},
      {"\u3000 a\u00a0\t\n\tb \u2003\n\n", "a\n\tb"},
      {" \r\n \t ", ""},
      {"", ""},
      {"a\n", "a"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_text(input), expected) << input;
}

TEST(FlushSection, JoinsWithOneLineBreakAndDropsEmptySections) {
  std::vector<SourceSection> sections;
  // Single line breaks join the three entries, so the empty one in the middle shows up as a blank
  // line.
  std::vector<std::string> paragraphs = {"first  ", "", "second"};
  flush_section(sections, std::string("Intro"), paragraphs);
  // flush_section empties the vector it is given, so the caller can gather the next section in it.
  EXPECT_TRUE(paragraphs.empty());
  paragraphs = {" ", "\t"};
  flush_section(sections, std::nullopt, paragraphs);
  paragraphs = {" "};
  flush_section(sections, std::string(" "), paragraphs);
  paragraphs = {};
  // A heading that is not blank keeps its section even with no text, unlike the blank heading
  // above.
  flush_section(sections, std::string("Only heading"), paragraphs);
  const std::vector<SourceSection> expected = {
      {"Intro", std::nullopt, "first\n\nsecond"},
      {"Only heading", std::nullopt, ""},
  };
  EXPECT_EQ(sections, expected);
}

struct ChunkingCase {
  std::string name;
  std::vector<SourceSection> sections;
  std::vector<std::size_t> lengths;
};

TEST(ChunkSections, EdgeTable) {
  const std::string a1499 = std::string(1499, 'a');
  // The two line breaks between paragraphs count toward the limit: 1499 + 2 + 1499 is exactly 3000
  // and stays whole, but 1500 + 2 + 1499 is 3001 and splits. The 1000 characters left over from
  // the 7000 are not topped up with the following paragraph, so its 4 stand alone.
  const ChunkingCase cases[] = {
      {"3,000 characters", {{std::nullopt, std::nullopt, std::string(3000, 'x')}}, {3000}},
      {"3,001 characters", {{std::nullopt, std::nullopt, std::string(3001, 'x')}}, {3000, 1}},
      {"1,499 + 1,499", {{std::nullopt, std::nullopt, a1499 + "\n\n" + a1499}}, {3000}},
      {"1,500 + 1,499",
       {{std::nullopt, std::nullopt, std::string(1500, 'a') + "\n\n" + a1499}},
       {1500, 1499}},
      {"7,000 after a short paragraph, then another",
       {{std::nullopt, std::nullopt, "short\n\n" + std::string(7000, 'b') + "\n\nnext"}},
       {5, 3000, 3000, 1000, 4}},
      {"3,000 CJK characters", {{std::nullopt, std::nullopt, repeat("字", 3000)}}, {3000}},
      {"3,001 astral characters", {{std::nullopt, std::nullopt, repeat("😀", 3001)}}, {3000, 1}},
      {"whitespace only without heading", {{std::nullopt, std::nullopt, " \n\t "}}, {}},
      {"whitespace only with a blank heading", {{std::string(" "), std::nullopt, " "}}, {}},
  };
  for (const ChunkingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunk_sections(c.sections);
    EXPECT_EQ(lengths(chunks), c.lengths);
    // Chunking leaves the ordinal at 0, even when one section yields several chunks.
    for (const ExtractedChunk& chunk : chunks) EXPECT_EQ(chunk.ordinal, 0u);
  }
}

TEST(ChunkSections, HeadingOnlyBlankLinesAndPageNumbers) {
  const std::vector<SourceSection> sections = {
      {"Intro", std::nullopt, " \n "},
      {std::nullopt, 4, "a\n\n\n\nb"},
      {"H", 2, "x\r\n\r\ny"},
  };
  // A section with blank text but a heading yields the heading as its text too. Four line breaks
  // inside one chunk are kept in full.
  const std::vector<ExtractedChunk> expected = {
      {std::nullopt, "Intro", "Intro", 0},
      {4, "a\n\n\n\nb", std::nullopt, 0},
      {2, "x\n\ny", "H", 0},
  };
  EXPECT_EQ(chunk_sections(sections), expected);

  // A long piece is cut at exact character counts; the separators at a cut
  // between chunks belong to neither.
  const std::string long_piece = repeat("é", 3500);
  const auto chunks = chunk_sections(std::vector<SourceSection>{{"T", 1, "ab\n\n" + long_piece}});
  // Stops on a wrong count, since the indexing below could run past the end.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "ab");
  EXPECT_EQ(chunks[1].text, repeat("é", 3000));
  EXPECT_EQ(chunks[2].text, repeat("é", 500));
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.heading, "T");
    EXPECT_EQ(chunk.page_number, 1);
  }
}

}  // namespace
}  // namespace orvo::core::source
