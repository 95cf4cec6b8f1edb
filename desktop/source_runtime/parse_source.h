#pragma once
// The body of "parse_source_file": begins the parse under the store mutex,
// reads the stored file (at most byteSize + 1 bytes) and extracts its text
// without the mutex, then, only if the store still belongs to the workspace
// the parse began in, stores the chunks ("ready") or records the failure on
// the source ("failed"), whose record is then the answer. Runs on a worker of
// the asynchronous commands; the calling thread is busy for the whole
// extraction (a PDF worker at most about 35 seconds).

#include <string>
#include <string_view>

#include "core/source/source_records.h"
#include "desktop/command_error.h"
#include "desktop/source_ingest/pdf_extraction.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::source_runtime {

struct ParseOptions {
  source_ingest::PdfWorkerOptions pdf;
};

// Errors: LOCAL_STATE_UNAVAILABLE; the store's converted refusal of the
// begin (nothing changed); PROFILE_CHANGED (nothing written); a failure to
// record the failure (SOURCE_OUT_OF_SCOPE, converted store errors).
[[nodiscard]] CommandResult<core::source::SourceFile> parse_source_file(state::AppState& state,
                                                                        std::string_view source_file_id,
                                                                        const ParseOptions& options = {});

// Records `message` as the parse error of the source, if the store still
// belongs to `workspace_id` (else PROFILE_CHANGED) and the source to it (else
// SOURCE_OUT_OF_SCOPE).
[[nodiscard]] CommandResult<core::source::SourceFile> mark_source_failed(state::AppState& state,
                                                                         std::string_view workspace_id,
                                                                         std::string_view source_file_id,
                                                                         std::string_view message);

}  // namespace orvo::desktop::source_runtime
