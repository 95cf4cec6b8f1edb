#pragma once
// The body of "purge_documents": documents in the trash removed for good,
// then their image attachment files deleted from the profile's source
// directory, under rules strict enough that a purge never deletes a file
// outside that directory, one whose name is not an attachment file name, or
// one that a surviving attachment row still names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/sync/sync_records.h"

namespace orvo::desktop::workspace_commands {

inline constexpr std::string_view kAttachmentSuffix = ".attachment";

// The textual forms of a UUID a standard parser accepts: 36 characters
// hyphenated 8-4-4-4-12, 32 hexadecimal digits, the hyphenated form in
// braces, or "urn:uuid:" and the hyphenated form. Hex digits in either case.
[[nodiscard]] bool is_uuid_text(std::string_view text);
// The lower-case hyphenated form of UUID text (any form above), or nullopt.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

// The removed-source clean-up of the source library, which this layer cannot
// reach: the number of tombstones deleted or the first failure.
using RemovedSourceCleanup = std::function<CommandResult<std::uint64_t>(
    storage::ProfileStore& store, const std::filesystem::path& source_root)>;

// Where an attachment row's local path points: a bare or relative name
// inside the source directory, an absolute path as it is.
[[nodiscard]] std::filesystem::path resolved_attachment_path(const std::filesystem::path& source_root,
                                                             std::string_view local_path);

// Whether the purge may delete `path`: its parent is `source_root` compared
// component by component (empty components ignored, nothing resolved: a
// link, "." or ".." make them differ); its file name is valid UTF-8, at least
// 11 bytes, ends with ".attachment" exactly, and what precedes that is UUID
// text.
[[nodiscard]] bool is_removable_attachment_path(const std::filesystem::path& path,
                                                const std::filesystem::path& source_root);

// Steps, under the store mutex throughout: list each document's attachments
// (the first store error ends the call, nothing purged); purge (a store error
// ends it, no file touched; a full disk is "LOCAL_STORAGE_FULL"); copy the source directory under "source
// root" — a poisoned lock there is recorded by the lock and the purge list is still answered, with no file
// deleted, since the documents are gone; delete each removable file no live attachment row still names (a
// failure is recorded as "attachment_cleanup"/"attachment_remove_failed" and the next goes on); the
// removed-source clean-up `cleanup` (when given; its failure is recorded as
// "removed_source_cleanup" with the error's code, and the purge still
// succeeds). Answers the store's purge records.
[[nodiscard]] CommandResult<std::vector<storage::PurgeDocument>> purge_documents(
    state::AppState& state, std::vector<std::string> document_ids, const RemovedSourceCleanup& cleanup = {});

}  // namespace orvo::desktop::workspace_commands
