/*
 * Bytes go through one line of steps here: a size check, format detection, the extractor by_format
 * picks, then the removal of blank chunks and the numbering of the rest. The first step that fails
 * ends the run, and its error is handed on unchanged. UTF-8 is checked in by_format, before any
 * text reaches the chunking, because extract_markdown assumes valid input and does not check it
 * again.
 */
#include "desktop/source_ingest/source_extraction.h"

#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/source_ingest/office_package.h"
#include "desktop/source_ingest/source_format.h"

namespace orvo::desktop::source_ingest {
namespace {

using core::source::ExtractedChunk;
using core::source::SourceFileFormat;
using core::source::SourceSection;

// The heading text of an ATX heading line: 1 to 6 "#" and a whitespace
// character after them, the rest trimmed.
std::optional<std::string> markdown_heading(std::string_view line) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(line);
  std::size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  // A line of hashes alone is body text: "## " is trimmed to "##", so nothing is left to follow
  // the hashes. Seven or more hashes are body text too.
  if (hashes == 0 || hashes > 6 || hashes == trimmed.size()) return std::nullopt;
  const auto next = core::text::decode_utf8_at(trimmed, hashes);
  if (!next || !core::text::is_unicode_whitespace(next->code_point)) return std::nullopt;
  // Only whitespace is trimmed, so closing hashes stay: "# A #" gives "A #".
  return std::string(core::text::trim_unicode_whitespace(trimmed.substr(hashes)));
}

IngestResult<std::vector<ExtractedChunk>> by_format(SourceFileFormat format, std::string_view bytes,
                                                    const PdfWorkerOptions& pdf) {
  switch (format) {
    case SourceFileFormat::Pdf: return extract_pdf(bytes, pdf);
    case SourceFileFormat::Docx: return extract_docx(bytes);
    case SourceFileFormat::Pptx: return extract_pptx(bytes);
    case SourceFileFormat::Text: {
      if (!core::text::is_valid_utf8(bytes))
        return std::unexpected(SourceIngestError::make(SourceIngestErrc::InvalidUtf8));
      // Plain text has no structure to cut at, so the whole file is one section with both optional
      // fields empty.
      const SourceSection section{std::nullopt, std::nullopt, std::string(bytes)};
      return core::source::chunk_sections(std::span(&section, 1));
    }
    case SourceFileFormat::Markdown:
      if (!core::text::is_valid_utf8(bytes))
        return std::unexpected(SourceIngestError::make(SourceIngestErrc::InvalidUtf8));
      return extract_markdown(bytes);
  }
  // Reached only by a value outside the enumerators handled above.
  return std::unexpected(SourceIngestError::make(SourceIngestErrc::UnsupportedFormat));
}

}  // namespace

// Lines collect until a heading or the end of the text closes their section. For "a\n# T\nb", "a"
// is flushed without a heading and "b" under "T". Nothing here clears `lines`; that is left to
// flush_section.
std::vector<ExtractedChunk> extract_markdown(std::string_view text) {
  std::vector<SourceSection> sections;
  std::optional<std::string> heading;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without a final line feed, `next` and `end` both become the text's size, which ends the loop
    // after this line.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For "a\r\n", end is 2 and next is 3, so the line becomes "a". A carriage return that ends
    // the text without a line feed is kept.
    if (next != end && line.ends_with('\r')) line.remove_suffix(1);  // CR LF
    if (auto title = markdown_heading(line)) {
      // Flushed before `heading` changes, since the collected lines belong to the previous
      // heading.
      core::source::flush_section(sections, heading, lines);
      heading = std::move(title);
    } else {
      lines.emplace_back(line);
    }
    start = next;
  }
  // No heading follows the last section, so it has to be flushed here.
  core::source::flush_section(sections, heading, lines);
  return core::source::chunk_sections(sections);
}

IngestResult<ExtractedSource> extract_source(std::string_view file_name, std::string_view media_type,
                                             std::string_view bytes, const PdfWorkerOptions& pdf) {
  if (bytes.size() > kMaxSourceFileBytes)
    return std::unexpected(SourceIngestError::make(SourceIngestErrc::FileTooLarge));
  const SourceFileFormat format = TRY(detect_source_format(file_name, media_type));
  std::vector<ExtractedChunk> chunks = TRY(by_format(format, bytes, pdf));
  // Blank chunks go before the numbering, so the ordinals have no gaps: "a", " ", "b" leaves "a"
  // as 0 and "b" as 1.
  std::erase_if(chunks, [](const ExtractedChunk& chunk) { return core::text::is_blank(chunk.text); });
  if (chunks.empty()) return std::unexpected(SourceIngestError::make(SourceIngestErrc::NoExtractableText));
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].ordinal = i;
  return ExtractedSource{std::move(chunks), format};
}

}  // namespace orvo::desktop::source_ingest
