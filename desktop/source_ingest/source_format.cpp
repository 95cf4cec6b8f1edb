/*
 * Two constant tables, searched from the top, turn an extension or a media type into a format. A
 * known extension settles the matter and the media type is then not looked at. default_media_type
 * goes the other way, using the same two OOXML constants as the table.
 */
#include "desktop/source_ingest/source_format.h"

#include <string>

namespace orvo::desktop::source_ingest {
namespace {

using core::source::SourceFileFormat;

constexpr std::string_view kDocxMediaType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kPptxMediaType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct Mapping {
  std::string_view key;
  SourceFileFormat format;
};

// Keys must be lower case and without the dot, because the lookup folds the extension before it
// compares.
constexpr Mapping kExtensions[] = {
    {"pdf", SourceFileFormat::Pdf},        {"docx", SourceFileFormat::Docx},
    {"pptx", SourceFileFormat::Pptx},      {"txt", SourceFileFormat::Text},
    {"text", SourceFileFormat::Text},      {"md", SourceFileFormat::Markdown},
    {"mdown", SourceFileFormat::Markdown}, {"markdown", SourceFileFormat::Markdown},
};

constexpr Mapping kMediaTypes[] = {
    {"application/pdf", SourceFileFormat::Pdf},    {kDocxMediaType, SourceFileFormat::Docx},
    {kPptxMediaType, SourceFileFormat::Pptx},      {"text/plain", SourceFileFormat::Text},
    {"text/markdown", SourceFileFormat::Markdown}, {"text/x-markdown", SourceFileFormat::Markdown},
};

}  // namespace

IngestResult<SourceFileFormat> detect_source_format(std::string_view file_name, std::string_view media_type) {
  // "notes.v2.PDF" is looked up as "pdf", and ".md" counts as Markdown. A name ending in a dot
  // gives an empty extension, which matches no key.
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(file_name.substr(dot + 1));
    for (char& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const Mapping& mapping : kExtensions)
      if (mapping.key == extension) return mapping.format;
  }
  // Reached without a dot or with an unknown extension: "a.bin" sent as "application/pdf" is a
  // PDF. The whole string must match, so a type with parameters does not.
  for (const Mapping& mapping : kMediaTypes)
    if (mapping.key == media_type) return mapping.format;
  return std::unexpected(SourceIngestError::make(SourceIngestErrc::UnsupportedFormat));
}

std::string_view default_media_type(SourceFileFormat format) {
  switch (format) {
    case SourceFileFormat::Pdf: return "application/pdf";
    case SourceFileFormat::Docx: return kDocxMediaType;
    case SourceFileFormat::Pptx: return kPptxMediaType;
    case SourceFileFormat::Text: return "text/plain";
    case SourceFileFormat::Markdown: return "text/markdown";
  }
  return "text/plain";
}

}  // namespace orvo::desktop::source_ingest
