#pragma once
// Normalisation and section chunking of extracted text, the two steps every
// extracted text goes through before it is stored, whatever its format.
// Characters are Unicode scalar values (a CJK ideograph or an astral
// character counts one); whitespace is the Unicode White_Space class. A chunk
// holds at most kMaxChunkCharacters characters and keeps paragraphs (pieces
// between "\n\n") whole where they fit. Pure; any thread. REQUIRES: valid
// UTF-8 throughout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::core::source {

inline constexpr std::size_t kMaxChunkCharacters = 3'000;

// One section of a file, in document order: a PDF page, a PPTX slide, a
// heading's part of a DOCX or Markdown file, a whole plain text.
struct SourceSection {
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string text;
  friend bool operator==(const SourceSection&, const SourceSection&) = default;
};

struct ExtractedChunk {
  std::optional<std::int64_t> page_number;  // the section's page or slide number
  std::string text;                         // a contiguous part of the normalised section text
  std::optional<std::string> heading;       // the section's heading, on every chunk of it
  std::uint64_t ordinal = 0;                // 0 until the file's chunks are numbered
  friend bool operator==(const ExtractedChunk&, const ExtractedChunk&) = default;
};

// CR LF and lone CR become LF; trailing whitespace goes from every line;
// whitespace goes from both ends of the whole. Indentation and inner blank
// lines stay.
[[nodiscard]] std::string normalize_text(std::string_view text);

// Ends the section being collected: the paragraphs (or lines) joined with one
// "\n" and normalised become one section with `heading` and no page number,
// unless the text is empty and the heading absent or blank. Empties
// `paragraphs`.
void flush_section(std::vector<SourceSection>& sections, const std::optional<std::string>& heading,
                   std::vector<std::string>& paragraphs);

// The chunks of each section in order, each with the section's heading and
// page number and ordinal 0. A section whose normalised text is empty gives
// one chunk holding its heading when the heading is not blank, else nothing.
[[nodiscard]] std::vector<ExtractedChunk> chunk_sections(std::span<const SourceSection> sections);

}  // namespace orvo::core::source
