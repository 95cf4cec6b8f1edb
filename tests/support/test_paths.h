#pragma once
// Where the tests find the checkout and the programs they start. The paths
// are compiled into one unit of their own (test_paths.cpp) rather than into
// every test unit's command line, so that no other unit's compile command
// names an absolute path and a clone in another folder is served from the
// compile cache.

namespace orvo::testing {

// The checkout's root, without a trailing slash.
const char* source_dir();
// The diagnostics crash probe program (desktop tests only).
const char* crash_probe();

}  // namespace orvo::testing

#define ORVO_SOURCE_DIR (::orvo::testing::source_dir())
#define ORVO_CRASH_PROBE (::orvo::testing::crash_probe())
