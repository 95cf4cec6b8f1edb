#pragma once
// The body of "create_source_file": a raw-byte envelope (a 4-byte big-endian
// metadata length N of 1 to 16,384, N bytes of strict JSON metadata
// {fileName, mediaType, modifiedAtMillis?} or the same three values as an
// array, then at most 50 MiB of file; read by core/source/source_envelope.h)
// becomes a "<uuid>.source" file in the active profile's source directory and
// a pending, temporary SourceFile. Runs on the command dispatch, holding the
// store mutex from the write of the file to the store of its record; the file
// is flushed, and so is the directory, before the record is stored.

#include "core/source/source_records.h"
#include "desktop/command_error.h"
#include "desktop/platform/shell/shell_types.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::source_runtime {

// Errors in the order checked: INVALID_SOURCE_ENVELOPE (a JSON body, the
// length, the metadata), SOURCE_TOO_LARGE, INVALID_SOURCE_FILE (name),
// UNSUPPORTED_SOURCE_FORMAT, INVALID_SOURCE_FILE (media type, time),
// LOCAL_STATE_UNAVAILABLE, LOCAL_SOURCE_IO_ERROR, INVALID_SOURCE_FILE (the
// record), the store's converted error (the written file removed).
[[nodiscard]] CommandResult<core::source::SourceFile> create_source_file(
    state::AppState& state, const platform::shell::IpcBody& body);

}  // namespace orvo::desktop::source_runtime
