/*
 * Deletes files in a source directory that no database row refers to, plus leftover temporary
 * images. One set of full paths is built from the store's source rows and attachment rows, then
 * the directory is walked once and each entry is tested by name and against that set. A failure to
 * read a list or open the directory ends the sweep, while a failed removal only skips that entry.
 * Successful removals are flushed together at the end.
 */
#include "desktop/workspace_profiles/orphaned_profile_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "core/os/unique_fd.h"
#include "core/text/utf8.h"
#include "desktop/command_error.h"
#include "desktop/diagnostic_sink.h"
#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPendingImageSuffix = ".attachment.pending";
// The suffix alone is 19 bytes (".attachment" is 11, ".pending" is 8), so the bare name
// ".attachment.pending" counts too.
constexpr std::size_t kMinPendingImageName = 19;

void record(std::string_view event_code) {
  (void)record_diagnostic(DiagnosticReport{kStartupCleanupCategory, event_code, kSourceNativeBackground,
                                           kSeverityError, DiagnosticFacts{}});
}

bool is_pending_image(std::string_view name) {
  return name.size() >= kMinPendingImageName && name.front() == '.' && name.ends_with(kPendingImageSuffix);
}

}  // namespace

std::string_view store_failure_event_code(const storage::StorageError& error) {
  return storage_event_code(error);
}

void cleanup_orphaned_profile_files(storage::ProfileStore& store, const fs::path& source_directory) {
  // Both lists are read in full before anything is removed, so a store
  // failure can never make a named file look like an orphan.
  std::set<fs::path> known;
  auto sources = store.sources().list_source_file_paths();
  if (!sources) return record(store_failure_event_code(sources.error()));
  // Stored paths are bare file names inside the source directory (attachments
  // always, source files in this build too); an absolute one is taken as is.
  const auto resolve = [&source_directory](const std::string& stored) {
    // The set compares paths element by element without resolving links or "..", so an absolute
    // stored path must be spelled like source_directory / name to match.
    const fs::path path(stored);
    return path.is_absolute() ? path : source_directory / path;
  };
  for (const std::string& path : *sources) known.insert(resolve(path));
  auto attachments = store.attachments().list_workspace_attachments(store.bootstrap_state().workspace_id);
  if (!attachments) return record(store_failure_event_code(attachments.error()));
  for (const storage::DocumentAttachment& attachment : *attachments)
    known.insert(resolve(attachment.local_path));

  DIR* stream = ::opendir(source_directory.c_str());
  if (stream == nullptr) return record("source_directory_read_failed");
  bool removed_any = false;
  while (true) {
    // readdir returns null both at the end and on an error; without this reset an old errno, say
    // from a failed unlink, would be reported as a read failure.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) record("source_directory_entry_failed");
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path full_path = source_directory / name;
    // A leading dot does not start an extension: ".source" has none and stays, while "a.b.source"
    // yields "source".
    const std::string extension = full_path.has_extension() ? full_path.extension().string().substr(1) : "";
    const bool readable_name = core::text::is_valid_utf8(name);
    const bool pending_image = readable_name && is_pending_image(name);
    const bool owned_kind = readable_name && (extension == "source" || extension == "attachment");
    const bool remove = pending_image || (owned_kind && !known.contains(full_path));
    if (!remove) continue;
    // unlink removes a link rather than its target and fails on a directory, so a directory named
    // "x.source" is recorded and left in place.
    if (::unlink(full_path.c_str()) != 0) {
      record("orphan_profile_file_remove_failed");
      continue;
    }
    removed_any = true;
  }
  ::closedir(stream);

  // Make the removals survive a crash; a failed flush is of no consequence.
  if (!removed_any) return;
  const core::UniqueFd directory(::open(source_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) (void)::fsync(directory.get());
}

}  // namespace orvo::desktop::workspace_profiles
