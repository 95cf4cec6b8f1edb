// Fuzz target for the reader of a source-file import's raw body: any bytes
// are read or refused with the reason checked first; what is read keeps the
// framing (the file is exactly the bytes after the metadata, in place), holds
// valid UTF-8 text, reads back the same when written again as the object
// form, and its trimmed name and media type go through format detection.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json_writer.h"
#include "core/source/source_envelope.h"
#include "core/text/utf8.h"
#include "desktop/source_ingest/source_format.h"

namespace {

using orvo::core::source::SourceEnvelope;
using orvo::core::source::SourceEnvelopeErrc;

void fail(const char* what) {
  std::fprintf(stderr, "source_envelope_fuzz: %s\n", what);
  std::abort();
}

std::size_t metadata_length_of(std::string_view body) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(body[i]);
  return length;
}

// The object form of `envelope`'s metadata, framed with its file.
std::string object_body_of(const SourceEnvelope& envelope) {
  orvo::core::json::JsonWriter writer;
  writer.begin_object()
      .key("fileName")
      .string(envelope.file_name)
      .key("mediaType")
      .string(envelope.media_type);
  if (envelope.modified_at_millis) writer.key("modifiedAtMillis").integer(*envelope.modified_at_millis);
  const std::string metadata = writer.end_object().take();
  std::string body;
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((metadata.size() >> shift) & 0xFF);
  body += metadata;
  body += envelope.file;
  return body;
}

void check_refusal(std::string_view input, const orvo::core::source::SourceEnvelopeError& error) {
  const bool framed = input.size() >= 4;
  const std::size_t length = framed ? metadata_length_of(input) : 0;
  SourceEnvelopeErrc expected = SourceEnvelopeErrc::InvalidMetadata;
  if (!framed)
    expected = SourceEnvelopeErrc::MissingLength;
  else if (length == 0 || length > orvo::core::source::kMaxSourceEnvelopeMetadataBytes)
    expected = SourceEnvelopeErrc::MetadataLength;
  else if (input.size() - 4 < length)
    expected = SourceEnvelopeErrc::IncompleteMetadata;
  if (error.kind != expected) fail("refused for another reason than the first one that applies");
  if ((error.kind == SourceEnvelopeErrc::InvalidMetadata) == error.message.empty())
    fail("a metadata refusal without the reader's text, or another refusal with one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace source = orvo::core::source;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto envelope = source::read_source_envelope(input);
  if (!envelope) {
    check_refusal(input, envelope.error());
    return 0;
  }
  const std::size_t length = metadata_length_of(input);
  if (length == 0 || length > source::kMaxSourceEnvelopeMetadataBytes)
    fail("read with a length out of range");
  if (envelope->file.data() != input.data() + 4 + length || envelope->file.size() != size - 4 - length)
    fail("the file is not the bytes after the metadata");
  if (!orvo::core::text::is_valid_utf8(envelope->file_name) ||
      !orvo::core::text::is_valid_utf8(envelope->media_type))
    fail("metadata text that is not UTF-8");

  const std::string again = object_body_of(*envelope);
  if (metadata_length_of(again) <= source::kMaxSourceEnvelopeMetadataBytes) {
    const auto reread = source::read_source_envelope(again);
    if (!reread) fail("the object form written again is refused");
    if (reread->file_name != envelope->file_name || reread->media_type != envelope->media_type ||
        reread->modified_at_millis != envelope->modified_at_millis || reread->file != envelope->file)
      fail("the object form written again reads back different");
  }

  // The import's next step: the format from the trimmed name and media type.
  const auto format = orvo::desktop::source_ingest::detect_source_format(
      orvo::core::text::trim_unicode_whitespace(envelope->file_name),
      orvo::core::text::trim_unicode_whitespace(envelope->media_type));
  if (format && orvo::desktop::source_ingest::default_media_type(*format).empty())
    fail("a format without a default media type");
  if (!format && format.error().display_text().empty()) fail("a format refusal without a text");
  return 0;
}
