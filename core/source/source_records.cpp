/*
 * Builds, checks and serialises the records of imported sources: files, their chunks, and
 * citations of them. The create functions fill a record, give it a new ID and return it only if
 * its own validate passes, so a failed call yields an error and no record. Chunk validation
 * recomputes the hash from source_hash.cpp, tying a chunk's ID-independent content to its stored
 * hash. The writers stream records into a JsonWriter, and the functions ending in _json wrap them
 * to return a string.
 */
#include "core/source/source_records.h"

#include <array>

#include "core/hash/content_hash.h"
#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/source/source_hash.h"
#include "core/text/utf8.h"

namespace orvo::core::source {
namespace {

// These tables are indexed by the enum's numeric value, so each text must sit at the position of
// its enumerator, and a new enumerator needs an entry here. The texts go into the JSON output as
// they stand.
constexpr std::array<std::string_view, 5> kFormatTexts = {"pdf", "docx", "pptx", "text", "markdown"};
constexpr std::array<std::string_view, 2> kLifecycleTexts = {"temporary", "workspace-knowledge"};
constexpr std::array<std::string_view, 3> kStrategyTexts = {"direct-context", "chunked-retrieval",
                                                            "per-file-summary"};
constexpr std::array<std::string_view, 4> kUsageTexts = {"available", "used", "failed", "stale"};

using text::is_blank;

std::expected<void, DomainError> refuse_file(std::string_view message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidSourceFile, std::string(message)));
}

std::expected<void, DomainError> refuse_chunk(std::string_view message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidSourceChunk, std::string(message)));
}

// An absent value leaves the key out altogether; null is not written. The integer version below
// does the same.
void optional_string(json::JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.key(key).string(*value);
}

void optional_integer(json::JsonWriter& out, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) out.key(key).integer(*value);
}

// Gives a record a writer of its own and returns the finished text. The write functions take the
// writer as a parameter so that one record can also be nested in another, as
// write_task_source_file does.
template <class Record, class Write>
std::string json_of(const Record& record, Write write) {
  json::JsonWriter out;
  write(out, record);
  return out.take();
}

}  // namespace

std::string_view source_file_format_text(SourceFileFormat format) {
  return kFormatTexts[static_cast<std::size_t>(format)];
}
std::string_view source_lifecycle_text(SourceLifecycle lifecycle) {
  return kLifecycleTexts[static_cast<std::size_t>(lifecycle)];
}
std::string_view source_extraction_strategy_text(SourceExtractionStrategy strategy) {
  return kStrategyTexts[static_cast<std::size_t>(strategy)];
}
std::string_view source_usage_status_text(SourceUsageStatus status) {
  return kUsageTexts[static_cast<std::size_t>(status)];
}

// Takes the import by value and moves its strings out. The chunk count, chunk-set hash, strategy
// and error are not set here, and validate requires them to be zero or absent for a pending file.
std::expected<SourceFile, DomainError> SourceFile::new_pending(Import import, Timestamp now) {
  SourceFile file;
  file.id = new_id();
  file.workspace_id = std::move(import.workspace_id);
  file.file_name = std::move(import.file_name);
  file.media_type = std::move(import.media_type);
  file.format = import.format;
  file.byte_size = import.byte_size;
  file.content_hash = std::move(import.content_hash);
  file.modified_at = import.modified_at;
  file.lifecycle = import.lifecycle;
  file.parse_status = SourceParseStatus::Pending;
  file.local_path = std::move(import.local_path);
  file.created_at = now;
  file.updated_at = now;
  // Catches faults in the import itself, such as a blank name, a negative size or a malformed
  // hash.
  TRY(file.validate());
  return file;
}

// Stops at the first fault, so the message names one problem even if there are several. The
// general fields come first, then the rules that depend on the parse status.
std::expected<void, DomainError> SourceFile::validate() const {
  if (is_blank(id) || is_blank(workspace_id) || is_blank(file_name) || is_blank(media_type) ||
      is_blank(local_path))
    return refuse_file("IDs, file name, media type, and local path are required");
  // A size of 0 passes here; only negative values are refused.
  if (byte_size < 0 || chunk_count < 0 || !hash::is_content_hash(content_hash))
    return refuse_file("byte size, chunk count, or content Hash is invalid");
  if (removed_from_library_at && lifecycle != SourceLifecycle::Temporary)
    return refuse_file("a library-removal tombstone must use the temporary lifecycle");
  if (chunk_set_hash && !hash::is_content_hash(*chunk_set_hash))
    return refuse_file("chunk-set Hash is invalid");
  // Ties the parse results to the status, so a status change must update these fields with it.
  // Moving from Ready back to Pending, for example, means setting the count to 0 and dropping the
  // chunk-set hash and the strategy, or the record is refused.
  switch (parse_status) {
    case SourceParseStatus::Pending:
    case SourceParseStatus::Parsing:
      if (chunk_count != 0 || chunk_set_hash || extraction_strategy || parse_error)
        return refuse_file("an unparsed source cannot expose chunks, a strategy, or an error");
      break;
    case SourceParseStatus::Ready:
      if (chunk_count <= 0 || !chunk_set_hash || !extraction_strategy || parse_error)
        return refuse_file("a ready source requires chunks, their Hash, and an extraction strategy");
      break;
    case SourceParseStatus::Failed:
      if (chunk_count != 0 || chunk_set_hash || extraction_strategy || !parse_error || is_blank(*parse_error))
        return refuse_file("a failed source requires an error and cannot expose chunks");
      break;
    // A stale file may keep its chunks, hash and strategy or have none, and an error is optional;
    // only a blank error is refused.
    case SourceParseStatus::Stale:
      if (parse_error && is_blank(*parse_error)) return refuse_file("a stale-source error cannot be empty");
      break;
  }
  return {};
}

std::expected<SourceChunk, DomainError> SourceChunk::create(std::string source_file_id, std::int64_t ordinal,
                                                            std::optional<std::string> heading,
                                                            std::optional<std::int64_t> page_number,
                                                            std::string text) {
  SourceChunk chunk;
  // Must run before the moves below, which would leave heading and text in an unspecified state
  // and give a hash of the wrong content.
  chunk.content_hash = canonical_source_chunk_hash(ordinal, heading, page_number, text);
  chunk.id = new_id();
  chunk.source_file_id = std::move(source_file_id);
  chunk.ordinal = ordinal;
  chunk.heading = std::move(heading);
  chunk.page_number = page_number;
  chunk.text = std::move(text);
  TRY(chunk.validate());
  return chunk;
}

std::expected<void, DomainError> SourceChunk::validate() const {
  if (is_blank(id) || is_blank(source_file_id) || ordinal < 0)
    return refuse_chunk("IDs and a non-negative ordinal are required");
  // The limit counts bytes, not characters, so a CJK ideograph of three UTF-8 bytes uses three of
  // it.
  if (is_blank(text) || text.size() > kMaxSourceChunkTextBytes || text.find('\0') != std::string::npos)
    return refuse_chunk("chunk text must be non-empty, contain no NUL, and be at most four MiB");
  // An absent heading or page is fine, but a present heading must not be blank and a present page
  // starts at 1.
  if ((heading && (heading->size() > kMaxSourceChunkHeadingBytes || is_blank(*heading))) ||
      (page_number && *page_number < 1))
    return refuse_chunk("chunk heading or page number is invalid");
  // Comes last, so oversized text is refused before it is hashed. Because the hash normalises line
  // endings, a chunk whose CR LF became LF still matches, while a changed ordinal, heading, page
  // or other text does not.
  if (content_hash != canonical_source_chunk_hash(ordinal, heading, page_number, text))
    return refuse_chunk("chunk content Hash does not match its canonical content");
  return {};
}

// Copies the file name, heading and page number into the citation beside the IDs, so it can be
// shown without looking up the file or chunk. The message ID and task attempt are not set here;
// validate accepts them when both are absent.
std::expected<SourceCitation, DomainError> SourceCitation::create(
    std::string task_id, std::optional<std::string> proposal_id, const SourceFile& file,
    const SourceChunk& chunk, std::optional<std::string> target_block_id, std::int64_t sequence,
    std::string excerpt, Timestamp now) {
  SourceCitation citation;
  citation.id = new_id();
  citation.task_id = std::move(task_id);
  citation.proposal_id = std::move(proposal_id);
  citation.source_file_id = file.id;
  citation.chunk_id = chunk.id;
  citation.target_block_id = std::move(target_block_id);
  citation.sequence = sequence;
  citation.file_name = file.file_name;
  citation.heading = chunk.heading;
  citation.page_number = chunk.page_number;
  citation.excerpt = std::move(excerpt);
  citation.created_at = now;
  TRY(citation.validate());
  return citation;
}

std::expected<void, DomainError> SourceCitation::validate() const {
  // The message ID and task attempt go together: both set or both absent. An ID with attempt 1
  // passes, while an ID alone, an attempt alone, or an ID with attempt 0 fails. The excerpt limit
  // counts bytes, and the proposal and target block IDs are not examined.
  const bool valid = !is_blank(id) && !is_blank(task_id) && !is_blank(source_file_id) &&
                     !is_blank(chunk_id) && !is_blank(file_name) && sequence >= 0 && !is_blank(excerpt) &&
                     excerpt.size() <= kMaxSourceCitationExcerptBytes &&
                     (!page_number || *page_number >= 1) && (!message_id || !message_id->empty()) &&
                     message_id.has_value() == task_attempt.has_value() &&
                     (!task_attempt || *task_attempt >= 1);
  if (!valid)
    return std::unexpected(DomainError::make(DomainErrc::InvalidSourceCitation,
                                             "citation identity, sequence, locator, or excerpt is invalid"));
  return {};
}

// Keys appear in the order of these calls, and optional fields are left out when absent, so a
// pending file has no strategy, error or chunk-set hash in its JSON. Times are written as RFC 3339
// strings.
void write_source_file(json::JsonWriter& out, const SourceFile& f) {
  out.begin_object();
  out.key("id").string(f.id);
  out.key("workspaceId").string(f.workspace_id);
  out.key("fileName").string(f.file_name);
  out.key("mediaType").string(f.media_type);
  out.key("format").string(source_file_format_text(f.format));
  out.key("byteSize").integer(f.byte_size);
  out.key("contentHash").string(f.content_hash);
  out.key("modifiedAt").string(f.modified_at.to_rfc3339());
  out.key("lifecycle").string(source_lifecycle_text(f.lifecycle));
  if (f.removed_from_library_at)
    out.key("removedFromLibraryAt").string(f.removed_from_library_at->to_rfc3339());
  out.key("parseStatus").string(source_parse_status_text(f.parse_status));
  if (f.extraction_strategy)
    out.key("extractionStrategy").string(source_extraction_strategy_text(*f.extraction_strategy));
  optional_string(out, "parseError", f.parse_error);
  out.key("localPath").string(f.local_path);
  out.key("chunkCount").integer(f.chunk_count);
  optional_string(out, "chunkSetHash", f.chunk_set_hash);
  out.key("createdAt").string(f.created_at.to_rfc3339());
  out.key("updatedAt").string(f.updated_at.to_rfc3339());
  out.end_object();
}

void write_source_chunk(json::JsonWriter& out, const SourceChunk& c) {
  out.begin_object();
  out.key("id").string(c.id);
  out.key("sourceFileId").string(c.source_file_id);
  out.key("ordinal").integer(c.ordinal);
  optional_string(out, "heading", c.heading);
  optional_integer(out, "pageNumber", c.page_number);
  out.key("text").string(c.text);
  out.key("contentHash").string(c.content_hash);
  out.end_object();
}

// The message ID and task attempt appear together or not at all in a citation that passes
// validate.
void write_source_citation(json::JsonWriter& out, const SourceCitation& c) {
  out.begin_object();
  out.key("id").string(c.id);
  out.key("taskId").string(c.task_id);
  optional_string(out, "proposalId", c.proposal_id);
  optional_string(out, "messageId", c.message_id);
  optional_integer(out, "taskAttempt", c.task_attempt);
  out.key("sourceFileId").string(c.source_file_id);
  out.key("chunkId").string(c.chunk_id);
  optional_string(out, "targetBlockId", c.target_block_id);
  out.key("sequence").integer(c.sequence);
  out.key("fileName").string(c.file_name);
  optional_string(out, "heading", c.heading);
  optional_integer(out, "pageNumber", c.page_number);
  out.key("excerpt").string(c.excerpt);
  out.key("createdAt").string(c.created_at.to_rfc3339());
  out.end_object();
}

void write_task_source_file(json::JsonWriter& out, const TaskSourceFile& e) {
  out.begin_object();
  out.key("taskId").string(e.task_id);
  out.key("ordinal").integer(e.ordinal);
  // The key is written without a value because write_source_file supplies it as a nested object on
  // the same writer; nothing may be written between the two calls.
  out.key("source");
  write_source_file(out, e.source);
  out.key("usageStatus").string(source_usage_status_text(e.usage_status));
  out.key("usedChunkCount").integer(e.used_chunk_count);
  out.end_object();
}

std::string source_file_json(const SourceFile& file) { return json_of(file, write_source_file); }
std::string source_chunk_json(const SourceChunk& chunk) { return json_of(chunk, write_source_chunk); }
std::string source_citation_json(const SourceCitation& citation) {
  return json_of(citation, write_source_citation);
}
std::string task_source_file_json(const TaskSourceFile& entry) {
  return json_of(entry, write_task_source_file);
}

}  // namespace orvo::core::source
