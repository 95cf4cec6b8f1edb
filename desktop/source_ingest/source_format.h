#pragma once
// Recognising an imported file's format: by the extension of its name (the
// text after the last ".", ASCII capitals folded), else by its media type
// (byte for byte). Pure; any thread.

#include <string_view>

#include "core/source/source_records.h"
#include "desktop/source_ingest/source_ingest_error.h"

namespace orvo::desktop::source_ingest {

// pdf / docx / pptx / txt, text / md, mdown, markdown; else the media types
// "application/pdf", the two OOXML types, "text/plain", "text/markdown",
// "text/x-markdown". Errors: UnsupportedFormat.
[[nodiscard]] IngestResult<core::source::SourceFileFormat> detect_source_format(std::string_view file_name,
                                                                                std::string_view media_type);

// The media type stored for a file of `format` imported without one.
[[nodiscard]] std::string_view default_media_type(core::source::SourceFileFormat format);

}  // namespace orvo::desktop::source_ingest
