/*
 * Reads waiting Markdown files, stores them as documents and keeps the outcome as a batch until
 * the page acknowledges it. An import takes its locks, fixes the current profile and workspace as
 * a fence, and offers an unacknowledged batch of that fence again before it takes new paths. Each
 * path then goes through read_markdown, parsing and the repository, with one running byte total
 * shared by the batch. Acknowledging takes the same locks in the same order and matches the batch
 * by fence and id.
 */
#include "desktop/system_file_open/markdown_import_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/id/new_id.h"
#include "core/os/unique_fd.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/system_file_open/system_file_open_texts.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::system_file_open {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The result keeps a view and not a copy, so the message must outlive it; the callers here pass
// fixed texts.
MarkdownRead failed(std::string_view message, std::uint64_t bytes_read) {
  return MarkdownRead{message, bytes_read};
}

// Invalid sequences become U+FFFD, one per byte that starts none.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    // A bad byte advances the offset by one, so decoding resumes at the next byte: "a", 0xFF, "b"
    // becomes "a", U+FFFD, "b", which is five bytes instead of three.
    if (auto decoded = core::text::decode_utf8_at(bytes, offset)) {
      text.append(bytes.substr(offset, decoded->length));
      offset += decoded->length;
    } else {
      core::text::append_utf8(text, U'\uFFFD');
      ++offset;
    }
  }
  return text;
}

// Compares against the remaining room before adding, because the unsigned sum itself would wrap:
// the maximum minus 1, plus 5, gives the maximum and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string skipped_files_message(std::uint64_t count) {
  return "一次最多打开 32 个文件，已跳过 " + std::to_string(count) + " 个。";
}

// Leaves the document empty and sets the error, which keeps the rule that an entry has exactly one
// of them.
SystemOpenedMarkdownImport failed_entry(std::string file_name, std::string_view message) {
  return SystemOpenedMarkdownImport{std::move(file_name), std::nullopt, std::string(message)};
}

SystemOpenedMarkdownImport import_one(state::AppState& state, const fs::path& path,
                                      std::uint64_t& total_read) {
  std::string file_name = display_file_name(path);
  // The total can pass the batch limit by a byte, since read_markdown reads one byte beyond its
  // budget to notice growth. Without the test for that, the subtraction would wrap to a huge
  // budget.
  const std::uint64_t budget =
      total_read > kMaxMarkdownImportBytes ? 0 : kMaxMarkdownImportBytes - total_read;
  MarkdownRead read = read_markdown(path, budget);
  // Charged before the outcome is examined, so bytes of a failed read count too. A file refused by
  // its size costs nothing: after 40 MiB, a 30 MiB file is refused with 0 bytes read, and a 20 MiB
  // one still fits.
  total_read = saturating_add(total_read, read.bytes_read);
  if (auto* message = std::get_if<std::string_view>(&read.text_or_message))
    return failed_entry(std::move(file_name), *message);
  // Parsing comes before with_repository, so text that does not parse never reaches the store.
  auto blocks = workspace_commands::parse_import_markdown(std::get<std::string>(read.text_or_message));
  if (!blocks) return failed_entry(std::move(file_name), blocks.error().message());
  auto document = workspace_commands::with_repository(state, [&](storage::ProfileStore& store) {
    return workspace_commands::persist_markdown_import(store, import_title(path), *std::move(blocks));
  });
  if (!document) return failed_entry(std::move(file_name), document.error().message());
  return SystemOpenedMarkdownImport{std::move(file_name), *std::move(document), std::nullopt};
}

}  // namespace

MarkdownRead read_markdown(const fs::path& path, std::uint64_t budget) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer while the import's
  // locks are held. The checks below then refuse anything but a regular file.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return failed(kFileUnreadableMessage, 0);
  struct stat info {};
  // Asks the open descriptor and not the path, so the checks describe the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return failed(kFileMetadataMessage, 0);
  if (!S_ISREG(info.st_mode)) return failed(kNotRegularFileMessage, 0);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The per-file limit is tested before the budget, so a 60 MiB file is reported as too large
  // however little budget is left.
  if (size > kMaxMarkdownFileBytes) return failed(kFileTooLargeMessage, 0);
  if (size > budget) return failed(kImportBudgetMessage, 0);
  // The non-blocking flag was needed only for the open. The current flags are fetched first so
  // that clearing it leaves the others as they were.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags == -1 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
    return failed(kFileReadFailedMessage, 0);

  // One byte beyond the allowance exposes a file that grew after fstat. With a budget of 10, a
  // file reported as 8 bytes but now holding 20 is read up to 11 bytes and refused, since 11
  // exceeds 10.
  const std::uint64_t limit = std::min(budget, kMaxMarkdownFileBytes) + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[64 * 1024];
  while (bytes.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
    const ssize_t got = ::read(file.get(), chunk, want);
    if (got < 0) {
      // A signal interrupted the call before it transferred data, so the read is simply repeated.
      if (errno == EINTR) continue;
      return failed(kFileReadFailedMessage, bytes.size());
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMaxMarkdownFileBytes) return failed(kFileTooLargeMessage, bytes.size());
  if (bytes.size() > budget) return failed(kImportBudgetMessage, bytes.size());
  // Counted before the byte order mark is erased and the string moved away: a 3-byte mark plus 7
  // bytes of text returns 7 bytes but charges 10.
  const std::uint64_t bytes_read = bytes.size();
  if (!core::text::is_valid_utf8(bytes)) return failed(kNotUtf8Message, bytes_read);
  if (bytes.starts_with(kByteOrderMark)) bytes.erase(0, kByteOrderMark.size());
  return MarkdownRead{std::move(bytes), bytes_read};
}

std::string display_file_name(const fs::path& path) {
  if (!path.has_filename()) return std::string(kDefaultFileName);
  std::string name = lossy_utf8(path.filename().native());
  if (core::text::is_blank(name)) return std::string(kDefaultFileName);
  return name;
}

std::string import_title(const fs::path& path) {
  // Only the last extension goes, so "notes.v2.md" gives "notes.v2". The trimmed view points into
  // this string, which must therefore live until the return copies it.
  const std::string stem = lossy_utf8(path.stem().native());
  const std::string_view trimmed = core::text::trim_unicode_whitespace(stem);
  return trimmed.empty() ? std::string(kDefaultImportTitle) : std::string(trimmed);
}

CommandResult<MarkdownOpenProfileFence> active_markdown_profile_fence(state::AppState& state) {
  return workspace_commands::with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<MarkdownOpenProfileFence> {
        // Locked inside the repository callback and held until it returns, so both ids are read
        // under both locks.
        auto profile =
            TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
        MarkdownOpenProfileFence fence;
        // Without an active profile the id stays empty, and the fence then differs by workspace
        // alone.
        if (*profile) fence.profile_id = (*profile)->profile_id;
        fence.workspace_id = store.bootstrap_state().workspace_id;
        return fence;
      });
}

CommandResult<std::optional<PendingMarkdownOpenBatch>> import_pending_markdown_files(
    state::AppState& state, PendingMarkdownOpenState& pending, std::string_view expected_workspace_id) {
  using Answer = std::optional<PendingMarkdownOpenBatch>;
  // Held to the end, so two imports cannot take paths or build batches at the same time.
  auto operation = TRY(state::lock(pending.import_operation(), kImportOperationLockName));
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  MarkdownOpenProfileFence fence = TRY(active_markdown_profile_fence(state));
  // This and the next two checks come before take_pending, so leaving here does not touch the
  // waiting paths.
  if (fence.workspace_id != expected_workspace_id) return Answer();
  if (Answer waiting = TRY(pending.completed_batch(fence))) return waiting;
  if (!TRY(pending.has_completed_capacity(fence))) return Answer();
  TakenPaths taken = TRY(pending.take_pending());
  // A skipped count alone still makes a batch, so the person learns of it.
  if (taken.paths.empty() && taken.dropped_count == 0) return Answer();

  PendingMarkdownOpenBatch batch;
  std::uint64_t total_read = 0;
  for (const fs::path& path : taken.paths) batch.results.push_back(import_one(state, path, total_read));
  // Adds one entry for all skipped files together: 32 paths and a count of 3 give 33 results.
  if (taken.dropped_count > 0)
    batch.results.push_back(
        failed_entry(std::string(kSkippedFilesName), skipped_files_message(taken.dropped_count)));
  batch.batch_id = core::new_id();
  batch.workspace_id = fence.workspace_id;
  // The batch is remembered before it is moved into the answer, so a page that missed the answer
  // can ask again. The fence is given away here, which is why its workspace id was copied above.
  TRY(pending.remember_completed(std::move(fence), batch));
  return Answer(std::move(batch));
}

CommandResult<bool> acknowledge_pending_markdown_files(state::AppState& state,
                                                       PendingMarkdownOpenState& pending,
                                                       std::string_view batch_id,
                                                       std::string_view expected_workspace_id) {
  // Same locks in the same order as the import, so an acknowledgement cannot run halfway through
  // one, and the two cannot deadlock on this pair.
  auto operation = TRY(state::lock(pending.import_operation(), kImportOperationLockName));
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  MarkdownOpenProfileFence fence = TRY(active_markdown_profile_fence(state));
  if (fence.workspace_id != expected_workspace_id) return false;
  return pending.acknowledge_completed(fence, batch_id);
}

}  // namespace orvo::desktop::system_file_open
