/*
 * Splits an import body into its metadata and the file bytes behind it. read_source_envelope
 * checks the length prefix against the body, hands exactly that many bytes to read_metadata, which
 * accepts an object or a three-element array, and turns a JSON failure into InvalidMetadata with
 * the reader's message.
 */
#include "core/source/source_envelope.h"

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::core::source {
namespace {

struct SourceEnvelopeMetadata {
  std::string file_name;
  std::string media_type;
  std::optional<std::int64_t> modified_at_millis;
};

json::JsonResult<std::optional<std::int64_t>> read_optional_millis(const json::Node& node) {
  if (node.is_null()) return std::optional<std::int64_t>();
  return TRY(json::read_i64(node));
}

// The messages name the record as the page's own reader of this body does.
json::JsonResult<SourceEnvelopeMetadata> read_metadata(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  SourceEnvelopeMetadata metadata;
  if (node.type == json::NodeType::Array) {
    // The array form has no optional tail: an absent time must still be sent as null, so two
    // elements are refused.
    if (node.elements.size() != 3)
      return std::unexpected(json::JsonError{"invalid length " + std::to_string(node.elements.size()) +
                                             ", expected struct CreateSourceMetadata with 3 elements"});
    metadata.file_name = TRY(json::read_string(node.elements[0]));
    metadata.media_type = TRY(json::read_string(node.elements[1]));
    metadata.modified_at_millis = TRY(read_optional_millis(node.elements[2]));
    return metadata;
  }
  json::ObjectReader reader =
      TRY(json::ObjectReader::open(node, "struct CreateSourceMetadata", json::UnknownKeys::Refuse));
  metadata.file_name = TRY(reader.required_string("fileName"));
  metadata.media_type = TRY(reader.required_string("mediaType"));
  metadata.modified_at_millis = TRY(reader.optional_i64("modifiedAtMillis"));
  TRY(reader.finish());
  return metadata;
}

}  // namespace

std::expected<SourceEnvelope, SourceEnvelopeError> read_source_envelope(std::string_view body) {
  if (body.size() < 4) return std::unexpected(SourceEnvelopeError{SourceEnvelopeErrc::MissingLength, {}});
  std::size_t length = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from sign-extending into the higher bits.
  // Bytes 00 00 01 02 give 258.
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(body[i]);
  if (length == 0 || length > kMaxSourceEnvelopeMetadataBytes)
    return std::unexpected(SourceEnvelopeError{SourceEnvelopeErrc::MetadataLength, {}});
  // The subtraction cannot wrap, because bodies under 4 bytes were refused above.
  if (body.size() - 4 < length)
    return std::unexpected(SourceEnvelopeError{SourceEnvelopeErrc::IncompleteMetadata, {}});
  auto metadata = read_metadata(body.substr(4, length));
  if (!metadata)
    return std::unexpected(
        SourceEnvelopeError{SourceEnvelopeErrc::InvalidMetadata, std::move(metadata).error().message});
  // The file part is a view, so the body must outlive the envelope. It is empty when the body ends
  // with the metadata.
  return SourceEnvelope{std::move(metadata->file_name), std::move(metadata->media_type),
                        metadata->modified_at_millis, body.substr(4 + length)};
}

}  // namespace orvo::core::source
