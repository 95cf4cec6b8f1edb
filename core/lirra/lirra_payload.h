#pragma once
// Companion transcripts as the sync service delivers them: the two payloads
// of the pulled kinds "lirra_import" and "lirra_source_unavailable", the cloud
// result they carry, and their readers over a parsed JSON tree. Then the pure
// conversion of an import payload into a ready-made document body (a title
// and blocks with identifiers derived from the content hash, so every device
// makes the same document) and the check of an unavailable notice.
//
// Reading settles shape and JSON types only. The payloads and their sources
// use camelCase keys and refuse keys they do not list; the cloud result and
// everything inside it use snake_case keys and skip keys they do not list,
// unread. Of a key repeated in one object the last occurrence is read, as a
// generic JSON value would keep it. A failure anywhere fails the whole
// payload; its message is for developers only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"
#include "core/model/block.h"
#include "core/time/timestamp.h"

namespace orvo::core::lirra {

// The two accepted disclaimer texts; the first also opens every projected
// document as its quote block.
inline constexpr std::string_view kLirraDisclaimer =
    "导入的是 Orvo·Lirra云端版本，可能不包含手机上的发言人改名和本地校对。";
inline constexpr std::string_view kLirraFormerDisclaimer =
    "导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。";
inline constexpr std::string_view kLirraProvider = "lirra-cloud";
inline constexpr std::string_view kLirraImportPolicy =
    "update_original_if_unedited_otherwise_create_lirra_cloud_update";
inline constexpr std::string_view kLirraUnavailablePolicy = "retain_document_and_mark_source_unavailable";
// Starts the hash input of every projected block id (a zero byte follows).
inline constexpr std::string_view kLirraBlockIdLabel = "orvo-plen-lirra-projection-block-v1";

inline constexpr std::size_t kMaxLirraBlocks = 20'000;
inline constexpr std::size_t kMaxLirraTextBytes = 8'388'608;
inline constexpr std::size_t kMaxLirraTitleBytes = 4'096;
inline constexpr std::size_t kMaxLirraHeadingBytes = 4'096;
inline constexpr std::size_t kMaxLirraLabelBytes = 1'024;
inline constexpr std::size_t kMaxLirraChunkBytes = 262'144;
// A chunk ends after its last line feed when that lies at or past this offset.
inline constexpr std::size_t kLirraChunkLineFloor = 131'072;
inline constexpr std::size_t kMaxLirraExternalIdBytes = 256;

// Why a payload was refused. The sync engine replaces it by its protocol
// violation; the text only helps a developer.
struct LirraPayloadError {
  std::string message;
  friend bool operator==(const LirraPayloadError&, const LirraPayloadError&) = default;
};

template <class T>
using LirraResult = std::expected<T, LirraPayloadError>;

struct LirraCloudSpeaker {
  std::string label;
  friend bool operator==(const LirraCloudSpeaker&, const LirraCloudSpeaker&) = default;
};

struct LirraCloudTranscriptSegment {
  std::string segment_id;  // empty when not given
  std::string text;
  std::optional<LirraCloudSpeaker> speaker;
  friend bool operator==(const LirraCloudTranscriptSegment&, const LirraCloudTranscriptSegment&) = default;
};

// One version of a transcript's text: "full_text" and "segments".
struct LirraCloudTranscriptContent {
  std::string full_text;
  std::vector<LirraCloudTranscriptSegment> segments;
  friend bool operator==(const LirraCloudTranscriptContent&, const LirraCloudTranscriptContent&) = default;
};

// The raw transcript has exactly the keys and rules of a content record.
using LirraCloudTranscript = LirraCloudTranscriptContent;

struct LirraCloudCleanTranscript {
  std::string locale;
  std::string full_text;
  std::vector<LirraCloudTranscriptSegment> segments;
  std::optional<LirraCloudTranscriptContent> original;
  // Ordered by the keys' bytes.
  std::map<std::string, LirraCloudTranscriptContent> localized;
  friend bool operator==(const LirraCloudCleanTranscript&, const LirraCloudCleanTranscript&) = default;
};

struct LirraCloudSummary {
  std::string title;
  std::vector<std::string> bullets;
  friend bool operator==(const LirraCloudSummary&, const LirraCloudSummary&) = default;
};

struct LirraCloudTodo {
  std::string text;  // required
  std::string owner;
  bool completed = false;
  friend bool operator==(const LirraCloudTodo&, const LirraCloudTodo&) = default;
};

struct LirraCloudChapter {
  std::string title;  // required
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const LirraCloudChapter&, const LirraCloudChapter&) = default;
};

struct LirraCloudAnalysisContent {
  std::vector<LirraCloudSummary> summary;
  std::vector<LirraCloudTodo> todos;
  friend bool operator==(const LirraCloudAnalysisContent&, const LirraCloudAnalysisContent&) = default;
};

struct LirraCloudAnalysisBundle {
  std::optional<LirraCloudAnalysisContent> original;
  friend bool operator==(const LirraCloudAnalysisBundle&, const LirraCloudAnalysisBundle&) = default;
};

struct LirraCloudAnalysisItem {
  std::string text;  // required
  std::string basis;
  friend bool operator==(const LirraCloudAnalysisItem&, const LirraCloudAnalysisItem&) = default;
};

struct LirraCloudAnalysisSection {
  std::string title;
  std::vector<LirraCloudAnalysisItem> items;
  friend bool operator==(const LirraCloudAnalysisSection&, const LirraCloudAnalysisSection&) = default;
};

struct LirraCloudExtendedAnalysis {
  std::string overview;
  std::vector<LirraCloudAnalysisSection> sections;
  friend bool operator==(const LirraCloudExtendedAnalysis&, const LirraCloudExtendedAnalysis&) = default;
};

struct LirraCloudDocument {
  std::string title;
  friend bool operator==(const LirraCloudDocument&, const LirraCloudDocument&) = default;
};

struct LirraCloudResult {
  std::string task_id;
  std::string cloud_content_hash;
  Timestamp updated_at;
  LirraCloudDocument document;
  LirraCloudTranscript transcript;
  std::optional<LirraCloudCleanTranscript> clean_transcript;
  std::vector<LirraCloudSummary> summary;
  std::vector<LirraCloudTodo> todos;
  std::vector<LirraCloudChapter> chapters;
  std::optional<LirraCloudAnalysisBundle> analysis;
  std::optional<LirraCloudExtendedAnalysis> ai_extended_analysis;
  friend bool operator==(const LirraCloudResult&, const LirraCloudResult&) = default;
};

struct LirraImportSource {
  std::string provider;
  std::string sync_subject_id;
  std::string task_id;
  std::string cloud_content_hash;
  Timestamp source_updated_at;
  friend bool operator==(const LirraImportSource&, const LirraImportSource&) = default;
};

struct LirraUnavailableSource {
  std::string provider;
  std::string sync_subject_id;
  std::string task_id;
  Timestamp deleted_at;
  friend bool operator==(const LirraUnavailableSource&, const LirraUnavailableSource&) = default;
};

// A checked import: what the store applies.
struct LirraImportedDocument {
  std::string change_id;
  std::string sync_subject_id;
  std::string task_id;
  std::string source_document_id;
  std::string suggested_update_document_id;
  std::string cloud_content_hash;  // 64 lower-case hex digits
  std::string title;               // normalised
  model::Blocks blocks;            // never empty
  Timestamp source_updated_at;
  friend bool operator==(const LirraImportedDocument&, const LirraImportedDocument&) = default;
};

struct LirraImportPayload {
  LirraImportSource source;
  std::string source_document_id;
  std::string suggested_update_document_id;
  std::string apply_policy;
  std::string disclaimer;
  LirraCloudResult cloud_result;

  // Checks every field in a fixed order (identifiers, provider, policy,
  // disclaimer, then the cloud result against its source), normalises the
  // title and projects the blocks; the first failure ends it. Pure.
  [[nodiscard]] LirraResult<LirraImportedDocument> into_imported_document(std::string change_id) &&;
  friend bool operator==(const LirraImportPayload&, const LirraImportPayload&) = default;
};

struct LirraSourceUnavailablePayload {
  LirraUnavailableSource source;
  std::string source_document_id;
  std::string apply_policy;
  std::string disclaimer;
  friend bool operator==(const LirraSourceUnavailablePayload&,
                         const LirraSourceUnavailablePayload&) = default;
};

// Readers over a parsed tree (a record given as an array is refused).
[[nodiscard]] json::JsonResult<LirraImportPayload> read_lirra_import_payload(const json::Node& node);
[[nodiscard]] json::JsonResult<LirraSourceUnavailablePayload> read_lirra_unavailable_payload(
    const json::Node& node);
[[nodiscard]] json::JsonResult<LirraCloudTranscriptContent> read_lirra_transcript_content(
    const json::Node& node);
[[nodiscard]] json::JsonResult<std::map<std::string, LirraCloudTranscriptContent>> read_lirra_localized_map(
    const json::Node& node);

// Provider, policy, disclaimer, the source document id, then subject and
// task, in that order.
[[nodiscard]] LirraResult<void> validate_lirra_unavailable_payload(
    const LirraSourceUnavailablePayload& payload);

// One of the two disclaimer texts, byte for byte.
[[nodiscard]] LirraResult<void> validate_lirra_disclaimer(std::string_view text);

// No leading or trailing Unicode whitespace, 1 to 256 bytes, no character
// below U+0020 and none from U+007F to U+009F.
[[nodiscard]] LirraResult<void> validate_lirra_external_id(std::string_view text);

// Trimmed, 1 to 8 MiB, no control characters but tab, line feed and carriage
// return, line ends made line feeds.
[[nodiscard]] LirraResult<std::string> normalized_lirra_text(std::string_view text);
// Trimmed, 1 to 4,096 bytes, no control characters at all.
[[nodiscard]] LirraResult<std::string> normalized_lirra_title(std::string_view text);

// "lirra-block-" and the hex SHA-256 of the label, the document id, the
// content hash and the index as a big-endian u64, joined by zero bytes.
[[nodiscard]] std::string lirra_block_id(std::string_view source_document_id, std::string_view content_hash,
                                         std::uint64_t index);

// "05:07" under an hour, "01:02:03" from an hour on; milliseconds dropped.
[[nodiscard]] std::string lirra_clock_text(std::int64_t milliseconds);

// The blocks of a cloud result, in document order (the sections whose
// conditions hold, block 0 the disclaimer quote).
[[nodiscard]] LirraResult<model::Blocks> project_lirra_blocks(std::string_view source_document_id,
                                                              std::string_view content_hash,
                                                              const LirraCloudResult& result);

}  // namespace orvo::core::lirra
