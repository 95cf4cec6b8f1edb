/*
 * A parse has three phases: it begins under the store, works on copies without it, and records the
 * outcome under it again. The first phase yields a Begun, from which a ParseJob is filled for
 * run_job to read, verify and extract. Failures of the work are plain text and end up on the
 * source through mark_source_failed. The profile can change while the store is free, so both ways
 * of recording an outcome compare the workspace id before they write.
 */
#include "desktop/source_runtime/parse_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/source/source_hash.h"
#include "desktop/platform/regular_file.h"
#include "desktop/source_ingest/source_extraction.h"
#include "desktop/source_runtime/source_files.h"
#include "desktop/source_runtime/source_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::source_runtime {
namespace {

namespace fs = std::filesystem;
using core::source::SourceChunk;
using core::source::SourceExtractionStrategy;
using core::source::SourceFile;
using workspace_commands::with_repository;

// Compared with the size of the stored file, not of its extracted text; a file of exactly 65,536
// bytes still qualifies.
constexpr std::int64_t kDirectContextBytes = 65'536;

// What the job copies out of the record before it starts.
struct ParseJob {
  fs::path path;
  std::string id;
  std::string file_name;
  std::string media_type;
  std::string content_hash;
  // Both the size the file must have and the base of the read cap.
  std::int64_t byte_size = 0;
};

// The stored file, at most byte_size + 1 bytes (a longer file has changed),
// or the operating system's text.
std::expected<std::string, std::string> read_stored(const ParseJob& job) {
  auto fd = platform::open_regular_file(job.path);
  if (!fd) {
    // An error without an errno value has only its own message to show.
    const platform::OsError& error = fd.error();
    return std::unexpected(error.error_number != 0 ? std::string(std::strerror(error.error_number))
                                                   : error.message);
  }
  // The extra byte reveals a file that has grown without reading all of it: for a recorded 100
  // bytes, 101 are read at most, and 101 fails the size check in run_job.
  const std::size_t cap = static_cast<std::size_t>(job.byte_size) + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(job.byte_size));
  while (bytes.size() < cap) {
    const std::size_t old_size = bytes.size();
    const std::size_t step = std::min<std::size_t>(cap - old_size, 1 << 20);
    // The string is grown first to give read() room, then cut back to what arrived; otherwise the
    // unfilled zero bytes would count as content.
    bytes.resize(old_size + step);
    const ssize_t got = ::read(fd->get(), bytes.data() + old_size, step);
    if (got < 0) {
      // Saved before the resize, which might change errno. An interrupted read is repeated from
      // the same offset.
      const int error_number = errno;
      bytes.resize(old_size);
      if (error_number == EINTR) continue;
      return std::unexpected(std::string(std::strerror(error_number)));
    }
    bytes.resize(old_size + static_cast<std::size_t>(got));
    // End of file. A shortened file leaves with fewer bytes than recorded and is refused by the
    // size check.
    if (got == 0) break;
  }
  return bytes;
}

// The job: the chunks, or the message to record.
std::expected<std::vector<SourceChunk>, std::string> run_job(const ParseJob& job,
                                                             const ParseOptions& options) {
  auto bytes = read_stored(job);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The size comparison comes first and spares the hash when it already differs; the hash catches
  // a change that kept the length.
  if (bytes->size() != static_cast<std::size_t>(job.byte_size) ||
      core::source::canonical_source_file_hash(*bytes) != job.content_hash)
    return std::unexpected(std::string(texts::kFileChangedMessage));
  auto extracted = source_ingest::extract_source(job.file_name, job.media_type, *bytes, options.pdf);
  if (!extracted) return std::unexpected(extracted.error().display_text());
  std::vector<SourceChunk> chunks;
  chunks.reserve(extracted->chunks.size());
  // One refused chunk fails the whole job, so a partly converted source is never stored.
  for (core::source::ExtractedChunk& piece : extracted->chunks) {
    auto chunk = SourceChunk::create(job.id, static_cast<std::int64_t>(piece.ordinal),
                                     std::move(piece.heading), piece.page_number, std::move(piece.text));
    if (!chunk) return std::unexpected(chunk.error().message());
    chunks.push_back(*std::move(chunk));
  }
  return chunks;
}

// Copies taken out of the first phase, so the work needs nothing from the store once its mutex is
// released.
struct Begun {
  SourceFile source;
  std::string workspace_id;
  fs::path directory;
};

}  // namespace

CommandResult<SourceFile> mark_source_failed(state::AppState& state, std::string_view workspace_id,
                                             std::string_view source_file_id, std::string_view message) {
  // The checks and the write share one hold of the store, so the profile cannot change between
  // them.
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<SourceFile> {
    if (store.bootstrap_state().workspace_id != workspace_id)
      return std::unexpected(
          CommandError::make(texts::kProfileChangedCode, texts::kProfileChangedFailedMessage));
    const SourceFile source = TRY(store.sources().get_source_file(source_file_id));
    if (source.workspace_id != workspace_id)
      return std::unexpected(CommandError::make(texts::kOutOfScopeCode, texts::kOutOfScopeMessage));
    return store.sources().mark_source_file_failed(source_file_id, message);
  });
}

CommandResult<SourceFile> parse_source_file(state::AppState& state, std::string_view source_file_id,
                                            const ParseOptions& options) {
  // The workspace id is read in the same hold as the begin; it is what the last phase compares
  // against.
  const Begun begun = TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<Begun> {
    std::string workspace_id = store.bootstrap_state().workspace_id;
    SourceFile begun_source = TRY(store.sources().begin_source_parsing(workspace_id, source_file_id));
    auto root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
    return Begun{std::move(begun_source), std::move(workspace_id), *root};
  }));
  const SourceFile& source = begun.source;
  // When the failure is recorded, the command succeeds and answers with the failed source. Only a
  // failure to record it is returned as an error.
  const auto failed = [&](std::string_view message) {
    return mark_source_failed(state, begun.workspace_id, source.id, message);
  };

  auto path = checked_source_path(begun.directory, source.local_path);
  if (!path) return failed(path.error().message());
  const ParseJob job{*path,           source.id, source.file_name, source.media_type, source.content_hash,
                     source.byte_size};
  std::expected<std::vector<SourceChunk>, std::string> outcome;
  // An exception passing through here would leave the source begun with no outcome recorded, so it
  // becomes a failure message like the others.
  try {
    outcome = run_job(job, options);
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string(texts::kJobFailedPrefix) + error.what());
  }
  if (!outcome) return failed(outcome.error());

  const std::vector<SourceChunk>& chunks = *outcome;
  // Direct use needs both a small file and exactly one chunk: 60,000 bytes in three chunks are
  // retrieved by chunk, and so are 70,000 bytes in one.
  const SourceExtractionStrategy strategy = source.byte_size > kDirectContextBytes || chunks.size() != 1
                                                ? SourceExtractionStrategy::ChunkedRetrieval
                                                : SourceExtractionStrategy::DirectContext;
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<SourceFile> {
    if (store.bootstrap_state().workspace_id != begun.workspace_id)
      return std::unexpected(
          CommandError::make(texts::kProfileChangedCode, texts::kProfileChangedReadyMessage));
    // If the store refuses the chunks, that refusal is recorded on the source in the same hold. If
    // this fails as well, the first error is returned, since it is the cause.
    auto ready = store.sources().replace_source_chunks(source.id, chunks, strategy);
    if (ready) return *std::move(ready);
    auto marked = store.sources().mark_source_file_failed(source.id, ready.error().message());
    if (marked) return *std::move(marked);
    return std::unexpected(CommandError::from(ready.error()));
  });
}

}  // namespace orvo::desktop::source_runtime
