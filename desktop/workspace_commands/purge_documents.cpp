/*
 * Purges documents through the store and then unlinks the attachment files they used. The order
 * matters: attachment paths are read while their rows can still be listed, the store purge comes
 * next, and only after it succeeds is the disk touched. Each stored path is resolved against the
 * source directory, checked for place and name, and compared with the paths still in use before it
 * is unlinked. Once the store has purged, nothing that goes wrong with the files turns the answer
 * into an error; such failures end in diagnostics.
 */
#include "desktop/workspace_commands/purge_documents.h"

#include <unistd.h>

#include <algorithm>

#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_commands/workspace_texts.h"
#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_store.h"

namespace orvo::desktop::workspace_commands {
namespace {

namespace fs = std::filesystem;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex); }

// Checks shape only: hyphens at offsets 8, 13, 18 and 23, hex digits elsewhere. Version and
// variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The path's components without the empty ones a doubled or trailing
// separator leaves.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> components;
  for (const fs::path& part : path) {
    // The root "/" is kept as a component, so an absolute path never equals a relative one.
    if (!part.empty()) components.push_back(part.native());
  }
  return components;
}

// Purely textual, the disk is not consulted: "/a//b/" equals "/a/b", while "/a/x/../b" does not.
bool same_directory(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

void run_removed_source_cleanup(const RemovedSourceCleanup& cleanup, storage::ProfileStore& store,
                                const fs::path& source_root) {
  // An empty std::function throws when called, and the parameter's default is empty.
  if (!cleanup) return;
  auto cleaned = cleanup(store, source_root);
  if (!cleaned) {
    (void)record_diagnostic(DiagnosticReport{"removed_source_cleanup", cleaned.error().code(),
                                             kSourceNativeCommand, kSeverityError, DiagnosticFacts{}});
  }
}

void record_remove_failure() {
  (void)record_diagnostic(DiagnosticReport{"attachment_cleanup", "attachment_remove_failed",
                                           kSourceNativeCommand, kSeverityError, DiagnosticFacts{}});
}

// The files that attachment rows of live documents name; such a file stays.
CommandResult<std::vector<fs::path>> still_named_paths(storage::ProfileStore& store,
                                                       const fs::path& source_root) {
  const std::vector<storage::DocumentAttachment> rows =
      TRY(store.attachments().list_workspace_attachments(store.bootstrap_state().workspace_id));
  std::vector<fs::path> named;
  for (const storage::DocumentAttachment& row : rows) {
    // A row without a document id does not keep its file. Paths are resolved the same way as the
    // purged ones, so both sides compare in the same form.
    if (!row.document_id.empty()) named.push_back(resolved_attachment_path(source_root, row.local_path));
  }
  return named;
}

}  // namespace

bool is_uuid_text(std::string_view text) { return canonical_uuid(text).has_value(); }

// Strips the wrapper of whichever form was given, gathers the 32 digits, lowers them and puts the
// hyphens back. Two spellings of one UUID therefore give the same string.
std::optional<std::string> canonical_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  std::string digits;
  // 38 is the 36 hyphenated characters and two braces; what lies between them is still checked
  // below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.starts_with(kUrnPrefix)) {
    text = text.substr(kUrnPrefix.size());
  } else if (text.size() == 32) {
    if (!all_hex(text)) return std::nullopt;
    digits = text;
  }
  // Empty digits mean the text was not the bare 32-digit form, so what is left must be hyphenated.
  // Text of any other length, the empty text included, is refused here.
  if (digits.empty()) {
    if (!is_hyphenated_uuid(text)) return std::nullopt;
    for (char c : text) {
      if (c != '-') digits.push_back(c);
    }
  }
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  // For example 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

fs::path resolved_attachment_path(const fs::path& source_root, std::string_view local_path) {
  fs::path path{std::string(local_path)};
  if (path.is_absolute()) return path;
  return source_root / path;
}

bool is_removable_attachment_path(const fs::path& path, const fs::path& source_root) {
  // A path ending in a separator has no file name and a bare name has no parent; neither can be
  // placed inside the source directory.
  if (!path.has_filename() || !path.has_parent_path()) return false;
  if (!same_directory(path.parent_path(), source_root)) return false;
  const std::string name = path.filename().native();
  if (!core::text::is_valid_utf8(name) || name.size() < kAttachmentSuffix.size()) return false;
  if (!name.ends_with(kAttachmentSuffix)) return false;
  // The length check above keeps this subtraction from wrapping below zero. A file named just
  // ".attachment" leaves empty text, which is not a UUID.
  return is_uuid_text(std::string_view(name).substr(0, name.size() - kAttachmentSuffix.size()));
}

CommandResult<std::vector<storage::PurgeDocument>> purge_documents(state::AppState& state,
                                                                   std::vector<std::string> document_ids,
                                                                   const RemovedSourceCleanup& cleanup) {
  return with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<std::vector<storage::PurgeDocument>> {
        // Collected before the purge, since afterwards the documents' attachments can no longer be
        // looked up by document.
        std::vector<std::string> local_paths;
        for (const std::string& document_id : document_ids) {
          const std::vector<storage::DocumentAttachment> attachments =
              TRY(store.attachments().list_document_attachments(document_id));
          for (const storage::DocumentAttachment& attachment : attachments)
            local_paths.push_back(attachment.local_path);
        }
        auto purging = store.sync().purge_documents(document_ids);
        if (!purging) {
          // A full disk is said as such: freeing room is what the person can do.
          if (purging.error().failure_kind() == storage::StorageFailureKind::Full)
            return std::unexpected(storage_full_error(purging.error(), kPurgeStorageFullMessage));
          return std::unexpected(CommandError::from(purging.error()));
        }
        // From here on each return answers these records.
        std::vector<storage::PurgeDocument> purged = *std::move(purging);

        fs::path source_root;
        {
          // The guard lives only in this block: the source root lock is held while the path is
          // copied, not during the file work.
          auto root = state::lock(state.source_root(), state::kSourceRootLockName);
          // The documents are gone whatever happens to their files: the page must
          // stop showing them. The lock has recorded its diagnostic; the files
          // stay as orphans rather than be deleted without a known directory.
          if (!root) return purged;
          source_root = **root;
        }

        // Without the list of files still in use no file is deleted (a failed
        // listing is lifted, which records its diagnostic).
        auto named = still_named_paths(store, source_root);
        if (!named) return purged;
        for (const std::string& local_path : local_paths) {
          const fs::path path = resolved_attachment_path(source_root, local_path);
          if (!is_removable_attachment_path(path, source_root)) continue;
          // Compared by components, so a relative row and an absolute row for the same file in the
          // source directory match.
          const bool still_named = std::any_of(named->begin(), named->end(), [&](const fs::path& other) {
            return same_directory(other, path);
          });
          if (still_named) continue;
          // unlink, not remove: a directory under an attachment's name is left alone.
          if (::unlink(path.c_str()) != 0) record_remove_failure();
        }
        run_removed_source_cleanup(cleanup, store, source_root);
        return purged;
      });
}

}  // namespace orvo::desktop::workspace_commands
