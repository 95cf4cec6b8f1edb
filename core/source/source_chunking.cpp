/*
 * Cleans extracted text and packs it into chunks of limited length. flush_section turns collected
 * paragraphs into a normalised section; chunk_sections normalises each section again, splits it at
 * blank lines and feeds the pieces in order to a SectionChunker, which appends finished chunks to
 * the shared output and holds back the last partial one until flush.
 */
#include "core/source/source_chunking.h"

#include "core/hash/content_hash.h"
#include "core/text/utf8.h"

namespace orvo::core::source {
namespace {

constexpr std::string_view kParagraphSeparator = "\n\n";

class SectionChunker {
 public:
  SectionChunker(const SourceSection& section, std::vector<ExtractedChunk>& out)
      : m_section(section), m_out(out) {}

  // The 2 counts the separator: with 1,800 characters pending, a piece of 1,198 makes exactly
  // 3,000 and joins, while one of 1,199 starts the next chunk.
  void add_piece(std::string_view piece) {
    const std::size_t piece_characters = text::count_code_points(piece);
    if (!m_current.empty() && m_current_characters + 2 + piece_characters > kMaxChunkCharacters) flush();
    if (piece_characters <= kMaxChunkCharacters) {
      if (!m_current.empty()) {
        m_current += kParagraphSeparator;
        m_current_characters += 2;
      }
      m_current += piece;
      m_current_characters += piece_characters;
      return;
    }
    // Only a piece over the limit gets here, and the test above has already flushed pending text,
    // so order is kept. 7,000 characters give chunks of 3,000, 3,000 and 1,000; the remainder is
    // not joined to the next piece.
    while (!piece.empty()) {
      const std::size_t run = text::code_point_prefix(piece, kMaxChunkCharacters).size();
      emit(std::string(piece.substr(0, run)));
      piece.remove_prefix(run);
    }
  }

  void flush() {
    if (m_current.empty()) return;
    emit(std::move(m_current));
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    m_current.clear();
    m_current_characters = 0;
  }

  void emit(std::string text) {
    m_out.push_back(ExtractedChunk{m_section.page_number, std::move(text), m_section.heading, 0});
  }

 private:
  const SourceSection& m_section;
  std::vector<ExtractedChunk>& m_out;
  std::string m_current;
  std::size_t m_current_characters = 0;
};

}  // namespace

std::string normalize_text(std::string_view text) {
  const std::string unified = hash::normalize_line_endings(text);
  std::string joined;
  joined.reserve(unified.size());
  std::string_view rest = unified;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!first) joined += '\n';
    first = false;
    joined += text::trim_end_unicode_whitespace(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(text::trim_unicode_whitespace(joined));
}

void flush_section(std::vector<SourceSection>& sections, const std::optional<std::string>& heading,
                   std::vector<std::string>& paragraphs) {
  std::string joined;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += paragraphs[i];
  }
  std::string text = normalize_text(joined);
  // Cleared before the early return, so the lines of a dropped section cannot leak into the next
  // one.
  paragraphs.clear();
  if (text.empty() && (!heading || text::is_blank(*heading))) return;
  sections.push_back(SourceSection{heading, std::nullopt, std::move(text)});
}

std::vector<ExtractedChunk> chunk_sections(std::span<const SourceSection> sections) {
  std::vector<ExtractedChunk> chunks;
  for (const SourceSection& section : sections) {
    const std::string text = normalize_text(section.text);
    if (text.empty()) {
      if (section.heading && !text::is_blank(*section.heading))
        chunks.push_back(ExtractedChunk{section.page_number, *section.heading, section.heading, 0});
      continue;
    }
    SectionChunker chunker(section, chunks);
    std::string_view rest = text;
    while (true) {
      const std::size_t end = rest.find(kParagraphSeparator);
      chunker.add_piece(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + kParagraphSeparator.size());
    }
    chunker.flush();
  }
  return chunks;
}

}  // namespace orvo::core::source
