#pragma once
// The process creates its own files private to the user, whatever mode the
// creating code asks for; files made to be handed on (exports) take the mode
// the person's own file-creation mask gives, as any other program's would.

#include <sys/types.h>

namespace orvo::desktop::platform {

// Sets the process's file-creation mask to 077 and remembers the one it had.
// Called once, first thing in main, before any thread starts.
void make_created_files_private();

// 0666 less the file-creation mask the process started with (0644 under the
// usual 022); 0600 when `make_created_files_private` has not run.
[[nodiscard]] mode_t shared_file_mode();

}  // namespace orvo::desktop::platform
