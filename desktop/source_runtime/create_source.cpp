/*
 * A request body is taken apart and checked completely before the store is opened, so refused
 * input never waits for the store or leaves a file. Then, within one with_repository call, the
 * bytes are written under a new name, the directory is synced and the record is stored. That order
 * matters: a record must not name a file that could be lost. The name, type and bytes are views,
 * so the envelope has to stay alive until the callback has returned.
 */
#include "desktop/source_runtime/create_source.h"

#include <unistd.h>

#include "core/id/new_id.h"
#include "core/result.h"
#include "core/source/source_envelope.h"
#include "core/source/source_hash.h"
#include "core/text/utf8.h"
#include "desktop/source_ingest/source_format.h"
#include "desktop/source_runtime/source_files.h"
#include "desktop/source_runtime/source_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::source_runtime {
namespace {

using core::source::SourceFile;
using source_ingest::SourceIngestErrc;
using source_ingest::SourceIngestError;

// Counted in bytes after trimming, so a name of three-byte characters may have 341 of them (1,023
// bytes).
constexpr std::size_t kMaxFileNameBytes = 1'024;
constexpr std::size_t kMaxMediaTypeBytes = 255;

CommandError envelope_error(std::string_view message) {
  return CommandError::make(texts::kInvalidEnvelopeCode, message);
}

// InvalidMetadata leaves the switch for the shared last line, as the one kind whose answer
// includes the reader's own text.
CommandError envelope_error(const core::source::SourceEnvelopeError& error) {
  switch (error.kind) {
    case core::source::SourceEnvelopeErrc::MissingLength: return envelope_error(texts::kMissingLengthMessage);
    case core::source::SourceEnvelopeErrc::MetadataLength:
      return envelope_error(texts::kMetadataLengthMessage);
    case core::source::SourceEnvelopeErrc::IncompleteMetadata:
      return envelope_error(texts::kIncompleteMetadataMessage);
    case core::source::SourceEnvelopeErrc::InvalidMetadata: break;
  }
  return envelope_error(std::string(texts::kInvalidMetadataPrefix) + error.message);
}

// The four limit kinds share one code; the display text still tells them apart.
std::string_view ingest_code(const SourceIngestError& error) {
  switch (error.kind) {
    case SourceIngestErrc::UnsupportedFormat: return texts::kUnsupportedFormatCode;
    case SourceIngestErrc::FileTooLarge:
    case SourceIngestErrc::ArchiveTooLarge:
    case SourceIngestErrc::PdfTextLimit:
    case SourceIngestErrc::PdfPageLimit: return texts::kSourceTooLargeCode;
    default: return texts::kParseFailedCode;
  }
}

}  // namespace

CommandResult<SourceFile> create_source_file(state::AppState& state, const platform::shell::IpcBody& body) {
  if (body.kind != platform::shell::IpcBody::Kind::Raw)
    return std::unexpected(envelope_error(texts::kJsonBodyMessage));
  auto envelope = core::source::read_source_envelope(body.bytes);
  if (!envelope) return std::unexpected(envelope_error(envelope.error()));
  const std::string_view bytes = envelope->file;
  if (bytes.size() > source_ingest::kMaxSourceFileBytes)
    return std::unexpected(CommandError::make(texts::kSourceTooLargeCode, texts::kFileTooLargeMessage));

  // Trimmed before it is measured, so a name of spaces alone counts as empty and padding does not
  // use up the limit.
  const std::string_view file_name = core::text::trim_unicode_whitespace(envelope->file_name);
  if (file_name.empty() || file_name.size() > kMaxFileNameBytes)
    return std::unexpected(CommandError::make(texts::kInvalidSourceFileCode, texts::kFileNameMessage));
  std::string_view media_type = core::text::trim_unicode_whitespace(envelope->media_type);
  auto format = source_ingest::detect_source_format(file_name, media_type);
  if (!format)
    return std::unexpected(CommandError::make(ingest_code(format.error()), format.error().display_text()));
  // Filled in only when empty. A type that disagrees with the extension is kept: "a.pdf" sent as
  // "text/plain" is stored with the Pdf format and the type "text/plain".
  if (media_type.empty()) media_type = source_ingest::default_media_type(*format);
  if (media_type.size() > kMaxMediaTypeBytes)
    return std::unexpected(CommandError::make(texts::kInvalidSourceFileCode, texts::kMediaTypeMessage));
  std::optional<core::Timestamp> modified_at;
  if (envelope->modified_at_millis) modified_at = TRY(parse_modified_at(*envelope->modified_at_millis));

  return workspace_commands::with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<SourceFile> {
        const std::string workspace_id = store.bootstrap_state().workspace_id;
        std::filesystem::path directory;
        {
          // The inner block drops this lock once the path is copied, before any file work. It is
          // taken while the store is held, the same order as in parse_source_file; the reverse
          // order elsewhere could deadlock.
          auto root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
          directory = *root;
        }
        TRY(create_source_directory(directory));
        const std::string name = core::new_id() + ".source";
        const std::filesystem::path path = directory / name;
        TRY(write_new_file(path, bytes));
        // The record must never outlive its file: the new name is made
        // durable before the record is stored.
        if (auto synced = sync_directory(directory); !synced) {
          (void)::unlink(path.c_str());
          return std::unexpected(std::move(synced).error());
        }
        // local_path is the bare name, which the parse joins to the source directory again through
        // checked_source_path. byte_size and content_hash describe exactly the bytes written
        // above, and the parse refuses a file that no longer matches them.
        SourceFile::Import import;
        import.workspace_id = workspace_id;
        import.file_name = std::string(file_name);
        import.media_type = std::string(media_type);
        import.format = *format;
        import.byte_size = static_cast<std::int64_t>(bytes.size());
        import.content_hash = core::source::canonical_source_file_hash(bytes);
        import.modified_at = modified_at ? *modified_at : store.clock()();
        import.lifecycle = core::source::SourceLifecycle::Temporary;
        import.local_path = name;
        auto pending = SourceFile::new_pending(std::move(import));
        if (!pending)
          return std::unexpected(
              CommandError::make(texts::kInvalidSourceFileCode, pending.error().message()));
        // When the store refuses the record, the file is removed so that it is not left without
        // one. The result of unlink is ignored, and the caller gets the store's error.
        auto stored = store.sources().create_source_file(*pending);
        if (!stored) {
          (void)::unlink(path.c_str());
          return std::unexpected(CommandError::from(stored.error()));
        }
        return *std::move(stored);
      });
}

}  // namespace orvo::desktop::source_runtime
