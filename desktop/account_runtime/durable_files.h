#pragma once
// The file steps of the account runtime's small state files, each of which a
// crash may interrupt: a temporary file created exclusively (0600, no link
// followed), written and flushed; a rename; a removal; a directory flush; and
// the guarded read that refuses links and anything but a regular file. One
// seam decides whether a flush, a rename or a removal fails, so tests can
// break any single step of a rewrite and check what the next access makes
// of it. Every failure is CoordinationUnavailable.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/account_client/account_client_error.h"

namespace orvo::desktop::account_runtime {

using account::AccountClientError;
using account::AccountResult;

enum class FileStep : std::uint8_t { SyncFile, SyncDirectory, Rename, Remove };
enum class EntryKind : std::uint8_t { Absent, Regular, Other };

// Answers true for a step that must fail (tests); empty: every step runs.
using FileStepFault = std::function<bool(FileStep step, const std::filesystem::path& path)>;

class DurableFiles {
 public:
  explicit DurableFiles(FileStepFault fault = {}) : m_fault(std::move(fault)) {}

  // What is at `path` without following a link.
  [[nodiscard]] AccountResult<EntryKind> lookup(const std::filesystem::path& path) const;
  // The bytes of a regular file of at most `max_bytes` (at most one byte more
  // is read); nothing when absent; a link or another kind of file refused.
  [[nodiscard]] AccountResult<std::optional<std::string>> read_guarded(const std::filesystem::path& path,
                                                                       std::size_t max_bytes) const;
  // `directory`/`name`, created exclusively, written and flushed; removed
  // again when any of that fails.
  [[nodiscard]] AccountResult<void> write_new(const std::filesystem::path& path,
                                              std::string_view bytes) const;
  [[nodiscard]] AccountResult<void> rename(const std::filesystem::path& from,
                                           const std::filesystem::path& to) const;
  // Unlinks one name (a file or a link, never a directory).
  [[nodiscard]] AccountResult<void> remove(const std::filesystem::path& path) const;
  // Removes the name ignoring the outcome (clean-up after a failure).
  void discard(const std::filesystem::path& path) const;
  // Opens the directory read-only and flushes it.
  [[nodiscard]] AccountResult<void> sync_directory(const std::filesystem::path& directory) const;
  // Creates the directory with its missing ancestors.
  [[nodiscard]] AccountResult<void> create_directories(const std::filesystem::path& directory) const;

 private:
  bool fails(FileStep step, const std::filesystem::path& path) const {
    return m_fault && m_fault(step, path);
  }
  FileStepFault m_fault;
};

// "." + name + "." + label + "-" + a new UUID version 7, beside `path`.
[[nodiscard]] std::filesystem::path labelled_sibling(const std::filesystem::path& path,
                                                     std::string_view label);

}  // namespace orvo::desktop::account_runtime
