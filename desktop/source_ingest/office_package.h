#pragma once
// DOCX and PPTX: ZIP packages whose text lies in XML parts. The package is
// opened in memory (libzip); each part is read through caps so that neither a
// lying central directory nor a stream of data-descriptor entries can make it
// expand without bound; each XML part is read in one streaming pass (expat)
// that never loads a DTD or an external entity. Any thread; no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_chunking.h"
#include "desktop/source_ingest/source_ingest_error.h"

namespace orvo::desktop::source_ingest {

// The declared uncompressed sizes of all entries may add up to this much
// (unless an entry's sizes trail its data, general-purpose flag bit 3);
// the bytes actually decompressed over one package may never pass it.
inline constexpr std::uint64_t kMaxPackageExpandedBytes = 104'857'600;
// One entry, declared and actually read.
inline constexpr std::uint64_t kMaxPackageEntryBytes = 52'428'800;

// An open package over bytes the caller keeps alive.
class SourceArchive {
 public:
  struct Entry {
    std::string name;
    std::uint64_t declared_size = 0;
    bool trailing_descriptor = false;  // flag bit 3
  };

  SourceArchive(SourceArchive&&) noexcept;
  SourceArchive& operator=(SourceArchive&&) noexcept;
  ~SourceArchive();

  // The entries in central-directory order.
  const std::vector<Entry>& entries() const { return m_entries; }

 private:
  friend IngestResult<SourceArchive> checked_archive(std::string_view bytes);
  friend IngestResult<std::string> read_archive_entry(SourceArchive& archive, std::string_view entry_name);
  struct Handle;
  SourceArchive() = default;
  std::unique_ptr<Handle> m_handle;
  std::vector<Entry> m_entries;
  std::uint64_t m_bytes_read = 0;  // decompressed so far over the package
};

// Opens the package and tests the declared total (skipped when any entry
// has flag bit 3, read from the central directory). Errors: InvalidArchive
// (the reader's text), ArchiveTooLarge.
[[nodiscard]] IngestResult<SourceArchive> checked_archive(std::string_view bytes);

// The decompressed bytes of the entry of exactly that name. Errors:
// InvalidArchive (missing, encrypted, corrupt), ArchiveTooLarge (the entry
// declared or read over kMaxPackageEntryBytes, or the package's decompressed
// bytes over kMaxPackageExpandedBytes).
[[nodiscard]] IngestResult<std::string> read_archive_entry(SourceArchive& archive,
                                                           std::string_view entry_name);

struct XmlParagraph {
  std::string text;                  // normalised, never empty
  std::optional<std::string> style;  // the style element's "val", when asked for and found
  friend bool operator==(const XmlParagraph&, const XmlParagraph&) = default;
};

// The paragraphs ("p" elements by local name) in document order: the text of
// their "t" elements, an empty "br" or "cr" as a line break, an empty "tab"
// as a tab and an empty "noBreakHyphen" as "-"; nested paragraphs join the
// outer one. `style_element` names the local
// element whose "val" attribute is the paragraph's style ("pStyle" for
// DOCX). Only the five predefined entities and character references
// resolve. Errors: InvalidXml (the reader's text).
[[nodiscard]] IngestResult<std::vector<XmlParagraph>> extract_xml_paragraphs(
    std::string_view xml, std::optional<std::string_view> style_element);

// "word/document.xml" cut at every paragraph whose style begins with
// "heading" (any case); chunks without ordinals.
[[nodiscard]] IngestResult<std::vector<core::source::ExtractedChunk>> extract_docx(std::string_view bytes);

// One section per slide "ppt/slides/slide<N>.xml", ordered by N: the first
// of two or more texts is the heading, N the page number.
[[nodiscard]] IngestResult<std::vector<core::source::ExtractedChunk>> extract_pptx(std::string_view bytes);

}  // namespace orvo::desktop::source_ingest
