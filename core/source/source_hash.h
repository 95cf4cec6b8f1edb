#pragma once
// The three content hashes of imported material, each 64 lower-case hex
// digits of SHA-256:
//   - a file: its raw bytes, unchanged;
//   - a chunk: four length-prefixed fields (hash_field) in order: the ordinal
//     as 8 big-endian bytes, the heading (absent = empty), the page number as
//     8 big-endian bytes (absent = 0), the text; heading and text with their
//     line endings normalised (CR LF and lone CR become LF);
//   - a file's chunk set: the content hash of each chunk in ordinal order,
//     each as one length-prefixed field; nothing else enters it.
// Pure; any thread. A builder belongs to one caller at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain_error.h"
#include "core/hash/sha256.h"

namespace orvo::core::source {

struct SourceChunk;

// Feeds the field's length in bytes (unsigned 64-bit big-endian), then its
// bytes.
void hash_field(hash::Sha256& state, std::string_view bytes);

[[nodiscard]] std::string canonical_source_file_hash(std::string_view bytes);

[[nodiscard]] std::string canonical_source_chunk_hash(std::int64_t ordinal,
                                                      std::optional<std::string_view> heading,
                                                      std::optional<std::int64_t> page_number,
                                                      std::string_view text);

// The chunk-set hash computed one chunk at a time, so that the chunks of a
// large file can be verified while they are read one by one.
class SourceChunkSetHashBuilder {
 public:
  SourceChunkSetHashBuilder() = default;

  // Validates the chunk, then requires the source of the first chunk pushed
  // and the next ordinal (0, 1, 2, ...). Errors: InvalidSourceChunk (the
  // chunk's own, "chunks must belong to one source and use contiguous
  // ordinals", "source chunk count overflow"); nothing is fed on error.
  [[nodiscard]] std::expected<void, DomainError> push(const SourceChunk& chunk);

  // The hash; InvalidSourceChunk "a parsed source must contain at least one
  // chunk" when nothing was pushed. Consumes the builder.
  [[nodiscard]] std::expected<std::string, DomainError> finish() &&;

  std::int64_t count() const { return m_count; }

 private:
  std::optional<std::string> m_source_file_id;
  hash::Sha256 m_state;
  std::int64_t m_count = 0;
};

// The chunk-set hash of a whole ordered list (the builder's errors).
[[nodiscard]] std::expected<std::string, DomainError> canonical_source_chunks_hash(
    std::span<const SourceChunk> chunks);

}  // namespace orvo::core::source
