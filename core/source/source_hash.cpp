/*
 * Computes the SHA-256 hashes that identify files, chunks and chunk sets. Chunk and chunk-set
 * hashes feed their values through hash_field, while a file's bytes are hashed bare. The set
 * builder validates each chunk before feeding its stored content hash, so push must be called in
 * ordinal order and finish last.
 */
#include "core/source/source_hash.h"

#include <array>
#include <limits>

#include "core/hash/content_hash.h"
#include "core/result.h"
#include "core/source/source_records.h"

namespace orvo::core::source {
namespace {

// Filled from the last byte backwards, so the result is the same on any host byte order: 258 ends
// in 01 02 after six zero bytes.
std::array<char, 8> big_endian(std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

DomainError invalid_chunk(std::string message) {
  return DomainError::make(DomainErrc::InvalidSourceChunk, std::move(message));
}

}  // namespace

// The length prefix keeps field boundaries in the hash: "ab" then "c" feeds other bytes than "a"
// then "bc".
void hash_field(hash::Sha256& state, std::string_view bytes) {
  const auto length = big_endian(bytes.size());
  state.update(std::string_view(length.data(), length.size()));
  state.update(bytes);
}

std::string canonical_source_file_hash(std::string_view bytes) { return hash::sha256_hex(bytes); }

std::string canonical_source_chunk_hash(std::int64_t ordinal, std::optional<std::string_view> heading,
                                        std::optional<std::int64_t> page_number, std::string_view text) {
  hash::Sha256 state;
  const auto ordinal_bytes = big_endian(static_cast<std::uint64_t>(ordinal));
  hash_field(state, std::string_view(ordinal_bytes.data(), ordinal_bytes.size()));
  // An absent heading hashes like an empty one, and an absent page like 0. SourceChunk::validate
  // refuses both a blank heading and page 0, so valid chunks cannot collide this way.
  hash_field(state, hash::normalize_line_endings(heading.value_or(std::string_view())));
  const auto page_bytes = big_endian(static_cast<std::uint64_t>(page_number.value_or(0)));
  hash_field(state, std::string_view(page_bytes.data(), page_bytes.size()));
  hash_field(state, hash::normalize_line_endings(text));
  const hash::Sha256Digest digest = state.finish();
  return hash::to_lower_hex(digest);
}

std::expected<void, DomainError> SourceChunkSetHashBuilder::push(const SourceChunk& chunk) {
  TRY(chunk.validate());
  const std::string& source = m_source_file_id ? *m_source_file_id : chunk.source_file_id;
  if (chunk.source_file_id != source || chunk.ordinal != m_count)
    return std::unexpected(invalid_chunk("chunks must belong to one source and use contiguous ordinals"));
  if (m_count == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(invalid_chunk("source chunk count overflow"));
  // The builder changes only from here on, after the checks, so a refused chunk leaves it as it
  // was.
  if (!m_source_file_id) m_source_file_id = chunk.source_file_id;
  hash_field(m_state, chunk.content_hash);
  ++m_count;
  return {};
}

std::expected<std::string, DomainError> SourceChunkSetHashBuilder::finish() && {
  if (m_count == 0) return std::unexpected(invalid_chunk("a parsed source must contain at least one chunk"));
  const hash::Sha256Digest digest = m_state.finish();
  return hash::to_lower_hex(digest);
}

std::expected<std::string, DomainError> canonical_source_chunks_hash(std::span<const SourceChunk> chunks) {
  SourceChunkSetHashBuilder builder;
  for (const SourceChunk& chunk : chunks) TRY(builder.push(chunk));
  return std::move(builder).finish();
}

}  // namespace orvo::core::source
