#pragma once
// A SQLite VFS for crash tests of whole processes: it passes every call
// through to the default VFS and kills the process with SIGKILL right before
// the Nth write or the Nth sync (counted over every file the process opens:
// database, WAL, journals), so that the kill lands inside a write at a known,
// reproducible place. Armed from the environment only, and only by verbs that
// ask for it; without the variables nothing is registered.

#include <string_view>

namespace orvo::devtool {

inline constexpr std::string_view kKillAtWriteVariable = "ORVO_PLEN_TEST_KILL_AT_WRITE";
inline constexpr std::string_view kKillAtSyncVariable = "ORVO_PLEN_TEST_KILL_AT_SYNC";

// Registers the killing VFS as SQLite's default when either variable holds a
// positive count; the process then dies at that write (or sync). Call before
// any database is opened. Returns whether it was armed.
bool arm_kill_vfs_from_environment();

}  // namespace orvo::devtool
