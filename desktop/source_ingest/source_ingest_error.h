#pragma once
// SourceIngestError: why the text of an imported file could not be extracted.
// Its display text is the user-facing message the parse command records on
// the source. A plain value.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvo::desktop::source_ingest {

enum class SourceIngestErrc : std::uint8_t {
  UnsupportedFormat,
  FileTooLarge,
  InvalidUtf8,
  ArchiveTooLarge,
  InvalidArchive,  // message: the ZIP reader's or the I/O layer's text
  InvalidXml,      // message: the XML reader's text
  PdfExtraction,   // message: the worker's or the supervisor's text
  PdfTextLimit,
  PdfPageLimit,
  NoExtractableText,
};

struct SourceIngestError {
  SourceIngestErrc kind = SourceIngestErrc::UnsupportedFormat;
  std::string message;  // only for the three variants that carry one

  [[nodiscard]] static SourceIngestError make(SourceIngestErrc kind, std::string message = {}) {
    return SourceIngestError{kind, std::move(message)};
  }
  // "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown", "压缩文档结构无效：{message}", ...
  [[nodiscard]] std::string display_text() const;

  friend bool operator==(const SourceIngestError&, const SourceIngestError&) = default;
};

template <class T>
using IngestResult = std::expected<T, SourceIngestError>;

// The limits of extraction shared by every format.
inline constexpr std::size_t kMaxSourceFileBytes = 52'428'800;

}  // namespace orvo::desktop::source_ingest
