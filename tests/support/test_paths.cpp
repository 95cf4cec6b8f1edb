/*
 * Returns paths that the build supplies as macros.
 */
#include "tests/support/test_paths.h"

namespace orvo::testing {

const char* source_dir() { return ORVO_TEST_SOURCE_DIR; }
const char* crash_probe() { return ORVO_TEST_CRASH_PROBE; }

}  // namespace orvo::testing
