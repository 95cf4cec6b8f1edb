#pragma once
// The raw body of a source-file import: a 4-byte big-endian metadata length N
// of 1 to 16,384, N bytes of strict JSON metadata {fileName, mediaType,
// modifiedAtMillis?} (or the same three values as an array, the time null
// when absent), then the file's bytes. Reading it only splits the body and
// reads the metadata; the limits of the file, the name, the media type and
// the time are the importer's. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::core::source {

inline constexpr std::size_t kMaxSourceEnvelopeMetadataBytes = 16'384;

// In the order checked.
enum class SourceEnvelopeErrc : std::uint8_t {
  MissingLength,       // fewer than 4 bytes
  MetadataLength,      // N is 0 or over 16,384
  IncompleteMetadata,  // fewer than N bytes follow the length
  InvalidMetadata,     // message: the JSON reader's text
};

struct SourceEnvelopeError {
  SourceEnvelopeErrc kind = SourceEnvelopeErrc::MissingLength;
  std::string message;  // only for InvalidMetadata
  friend bool operator==(const SourceEnvelopeError&, const SourceEnvelopeError&) = default;
};

struct SourceEnvelope {
  std::string file_name;   // as sent, not trimmed
  std::string media_type;  // as sent, not trimmed; may be empty
  std::optional<std::int64_t> modified_at_millis;
  std::string_view file;  // the bytes after the metadata, a view into the body
  friend bool operator==(const SourceEnvelope&, const SourceEnvelope&) = default;
};

// Errors: SourceEnvelopeErrc in the order above.
[[nodiscard]] std::expected<SourceEnvelope, SourceEnvelopeError> read_source_envelope(std::string_view body);

}  // namespace orvo::core::source
