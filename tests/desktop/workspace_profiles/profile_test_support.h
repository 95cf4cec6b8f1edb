/*
 * Lets the tests put exact bytes on disk, read them back and look at an entry's permission bits
 * without going through the code under test.
 */
#pragma once
// Helpers of the workspace-profile tests: a private temporary directory and
// small file-system fixtures.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_directory.h"

namespace orvo::desktop::workspace_profiles::testing {

using TempDir = orvo::testing::TempDirectory;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A symbolic link is judged itself, not its target, and the mask drops the file type: st_mode
// 0100600 gives 0600.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace orvo::desktop::workspace_profiles::testing
