#pragma once
// Importing the Markdown files that wait in PendingMarkdownOpenState when the
// page asks ("import_pending_markdown_files"), and the page's confirmation
// that it has shown a batch ("acknowledge_pending_markdown_files"). Every
// document of a batch lands in the workspace the batch names: the read side
// of the profile-transition lock is held for the whole command.
//
// Per-file failures never fail the command; they become the entry's error,
// one of the fixed messages of system_file_open_texts.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "desktop/system_file_open/markdown_open_batch.h"
#include "desktop/system_file_open/pending_markdown_open_state.h"

namespace orvo::desktop::system_file_open {

inline constexpr std::uint64_t kMaxMarkdownFileBytes = 50ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxMarkdownImportBytes = 64ULL * 1024 * 1024;

// A file's text, or the message of the first check it failed; in both cases
// the number of bytes read from it.
struct MarkdownRead {
  std::variant<std::string, std::string_view> text_or_message;
  std::uint64_t bytes_read = 0;
};

// Opens without waiting (a FIFO never blocks the open) and checks the opened
// file: a regular file (a symbolic link to one passes), at most 50 MiB and
// within `budget`, read to at most min(budget, 50 MiB) + 1 bytes, valid UTF-8;
// a leading byte order mark is removed.
[[nodiscard]] MarkdownRead read_markdown(const std::filesystem::path& path, std::uint64_t budget);

// The final component (invalid UTF-8 replaced by U+FFFD) when it holds a
// non-blank character, else "Markdown 文件".
[[nodiscard]] std::string display_file_name(const std::filesystem::path& path);
// The stem (invalid UTF-8 replaced), trimmed; "导入文档" when that is empty.
[[nodiscard]] std::string import_title(const std::filesystem::path& path);

// The active profile's id and the store's workspace, under "document
// repository" then "active workspace profile".
[[nodiscard]] CommandResult<MarkdownOpenProfileFence> active_markdown_profile_fence(state::AppState& state);

// None when the active workspace is not the expected one, when nothing waits,
// or when 8 batches of other places wait; the waiting batch of this place
// again until it is acknowledged; otherwise a new batch of the waiting files.
[[nodiscard]] CommandResult<std::optional<PendingMarkdownOpenBatch>> import_pending_markdown_files(
    state::AppState& state, PendingMarkdownOpenState& pending, std::string_view expected_workspace_id);
// False when the active workspace is not the expected one or no batch of
// this place has the id.
[[nodiscard]] CommandResult<bool> acknowledge_pending_markdown_files(state::AppState& state,
                                                                     PendingMarkdownOpenState& pending,
                                                                     std::string_view batch_id,
                                                                     std::string_view expected_workspace_id);

}  // namespace orvo::desktop::system_file_open
