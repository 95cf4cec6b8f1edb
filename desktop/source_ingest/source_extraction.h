#pragma once
// extract_source: the bytes of an imported file turned into its ordered,
// numbered chunks, by format: PDF through the supervised worker process
// (pdf_extraction.h), DOCX and PPTX (office_package.h), plain text and
// Markdown. No state; any thread, several at a time; a PDF occupies the
// calling thread while its worker runs.

#include <string_view>
#include <utility>
#include <vector>

#include "core/source/source_chunking.h"
#include "core/source/source_records.h"
#include "desktop/source_ingest/pdf_extraction.h"
#include "desktop/source_ingest/source_ingest_error.h"

namespace orvo::desktop::source_ingest {

struct ExtractedSource {
  std::vector<core::source::ExtractedChunk> chunks;  // ordinals 0, 1, 2, ...; none blank; never empty
  core::source::SourceFileFormat format = core::source::SourceFileFormat::Text;
};

// Errors: FileTooLarge (over 50 MiB, before anything else), the format's,
// InvalidUtf8 (text, Markdown), NoExtractableText (no chunk that is not
// blank). `pdf` says how the PDF worker is run.
[[nodiscard]] IngestResult<ExtractedSource> extract_source(std::string_view file_name,
                                                           std::string_view media_type,
                                                           std::string_view bytes,
                                                           const PdfWorkerOptions& pdf = PdfWorkerOptions{});

// Markdown sections cut at ATX heading lines ("#" to "######" and a blank);
// chunks without ordinals. REQUIRES: valid UTF-8.
[[nodiscard]] std::vector<core::source::ExtractedChunk> extract_markdown(std::string_view text);

}  // namespace orvo::desktop::source_ingest
