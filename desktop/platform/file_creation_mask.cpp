#include "desktop/platform/file_creation_mask.h"

#include <sys/stat.h>

#include <atomic>

namespace orvo::desktop::platform {
namespace {

// Until main has recorded the starting mask, shared files stay private.
std::atomic<mode_t> g_starting_mask{077};

}  // namespace

void make_created_files_private() { g_starting_mask.store(::umask(077)); }

mode_t shared_file_mode() { return static_cast<mode_t>(0666 & ~g_starting_mask.load()); }

}  // namespace orvo::desktop::platform
