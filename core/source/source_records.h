#pragma once
// The records of imported reference material: SourceFile (one imported file),
// SourceChunk (one piece of its extracted text), SourceCitation (one citation
// of a chunk by a task's answer or proposal) and TaskSourceFile (one source
// file as a task saw it), with their enumerations. Plain values: copies are
// deep, and two records are equal only when every field is.
//
// Every record is validated where it is built (the constructors end with the
// record's validate) and again by the store when it writes and reads it. The
// validators check their rules in a fixed order and report the first broken
// one with its fixed message (DomainError InvalidSourceFile,
// InvalidSourceChunk or InvalidSourceCitation). Pure; any thread.
//
// JSON: fields in declared order, absent optionals omitted (never null),
// dates as RFC 3339 text in UTC. Only SourceParseStatus is ever read back
// (source_parse_status.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain_error.h"
#include "core/source/source_parse_status.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::source {

// "pdf", "docx", "pptx", "text", "markdown".
enum class SourceFileFormat : std::uint8_t { Pdf, Docx, Pptx, Text, Markdown };
// "temporary", "workspace-knowledge".
enum class SourceLifecycle : std::uint8_t { Temporary, WorkspaceKnowledge };
// "direct-context", "chunked-retrieval", "per-file-summary".
enum class SourceExtractionStrategy : std::uint8_t { DirectContext, ChunkedRetrieval, PerFileSummary };
// "available", "used", "failed", "stale".
enum class SourceUsageStatus : std::uint8_t { Available, Used, Failed, Stale };

// The JSON texts.
[[nodiscard]] std::string_view source_file_format_text(SourceFileFormat format);
[[nodiscard]] std::string_view source_lifecycle_text(SourceLifecycle lifecycle);
[[nodiscard]] std::string_view source_extraction_strategy_text(SourceExtractionStrategy strategy);
[[nodiscard]] std::string_view source_usage_status_text(SourceUsageStatus status);

// Texts of a chunk's text, a heading and a citation excerpt are bounded in
// bytes.
inline constexpr std::size_t kMaxSourceChunkTextBytes = 4'194'304;
inline constexpr std::size_t kMaxSourceChunkHeadingBytes = 4'096;
inline constexpr std::size_t kMaxSourceCitationExcerptBytes = 32'768;

struct SourceFile {
  std::string id;
  std::string workspace_id;
  std::string file_name;
  std::string media_type;
  SourceFileFormat format = SourceFileFormat::Text;
  std::int64_t byte_size = 0;
  std::string content_hash;  // canonical_source_file_hash of the stored bytes
  Timestamp modified_at;
  SourceLifecycle lifecycle = SourceLifecycle::Temporary;
  std::optional<Timestamp> removed_from_library_at;  // set on a library-removal tombstone
  SourceParseStatus parse_status = SourceParseStatus::Pending;
  std::optional<SourceExtractionStrategy> extraction_strategy;
  std::optional<std::string> parse_error;
  std::string local_path;
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;
  Timestamp created_at;
  Timestamp updated_at;

  // The arguments of a newly imported file.
  struct Import {
    std::string workspace_id;
    std::string file_name;
    std::string media_type;
    SourceFileFormat format = SourceFileFormat::Text;
    std::int64_t byte_size = 0;
    std::string content_hash;
    Timestamp modified_at;
    SourceLifecycle lifecycle = SourceLifecycle::Temporary;
    std::string local_path;
  };

  // A validated record in parse status "pending" with a fresh id, no chunks,
  // strategy or error, created and updated at `now`. Errors:
  // InvalidSourceFile.
  [[nodiscard]] static std::expected<SourceFile, DomainError> new_pending(Import import,
                                                                          Timestamp now = Timestamp::now());

  // In order, the first broken rule wins (InvalidSourceFile):
  //   1. id, workspace id, file name, media type, local path not blank;
  //   2. byte size and chunk count >= 0, content hash 64 lower-case hex;
  //   3. a tombstone (removed_from_library_at) is temporary;
  //   4. a chunk-set hash is 64 lower-case hex;
  //   5. the shape its parse status requires.
  [[nodiscard]] std::expected<void, DomainError> validate() const;

  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

struct SourceChunk {
  std::string id;
  std::string source_file_id;
  std::int64_t ordinal = 0;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string text;
  std::string content_hash;  // canonical_source_chunk_hash of the four fields above

  // A validated chunk with a fresh id and its content hash. Errors:
  // InvalidSourceChunk.
  [[nodiscard]] static std::expected<SourceChunk, DomainError> create(std::string source_file_id,
                                                                      std::int64_t ordinal,
                                                                      std::optional<std::string> heading,
                                                                      std::optional<std::int64_t> page_number,
                                                                      std::string text);

  // In order (InvalidSourceChunk): ids not blank and ordinal >= 0; text not
  // blank, at most four MiB, no NUL; heading at most 4096 bytes and not blank,
  // page number >= 1; content hash equal to the canonical one.
  [[nodiscard]] std::expected<void, DomainError> validate() const;

  friend bool operator==(const SourceChunk&, const SourceChunk&) = default;
};

struct SourceCitation {
  std::string id;
  std::string task_id;
  std::optional<std::string> proposal_id;
  std::optional<std::string> message_id;
  std::optional<std::int64_t> task_attempt;  // present exactly with message_id
  std::string source_file_id;
  std::string chunk_id;
  std::optional<std::string> target_block_id;
  std::int64_t sequence = 0;
  std::string file_name;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string excerpt;
  Timestamp created_at;

  // A validated citation of `chunk` of `file` with a fresh id, created at
  // `now`; no message. Errors: InvalidSourceCitation.
  [[nodiscard]] static std::expected<SourceCitation, DomainError> create(
      std::string task_id, std::optional<std::string> proposal_id, const SourceFile& file,
      const SourceChunk& chunk, std::optional<std::string> target_block_id, std::int64_t sequence,
      std::string excerpt, Timestamp now = Timestamp::now());

  // One message for every broken rule (InvalidSourceCitation).
  [[nodiscard]] std::expected<void, DomainError> validate() const;

  friend bool operator==(const SourceCitation&, const SourceCitation&) = default;
};

struct TaskSourceFile {
  std::string task_id;
  std::int64_t ordinal = 0;
  SourceFile source;
  SourceUsageStatus usage_status = SourceUsageStatus::Available;
  std::int64_t used_chunk_count = 0;
  friend bool operator==(const TaskSourceFile&, const TaskSourceFile&) = default;
};

void write_source_file(json::JsonWriter& out, const SourceFile& file);
void write_source_chunk(json::JsonWriter& out, const SourceChunk& chunk);
void write_source_citation(json::JsonWriter& out, const SourceCitation& citation);
void write_task_source_file(json::JsonWriter& out, const TaskSourceFile& entry);
[[nodiscard]] std::string source_file_json(const SourceFile& file);
[[nodiscard]] std::string source_chunk_json(const SourceChunk& chunk);
[[nodiscard]] std::string source_citation_json(const SourceCitation& citation);
[[nodiscard]] std::string task_source_file_json(const TaskSourceFile& entry);

}  // namespace orvo::core::source
