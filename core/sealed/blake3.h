#pragma once
// BLAKE3 in keyed mode (the published BLAKE3 definition, portable code: one
// chunk state and a stack of subtree chaining values). Debian ships no library
// for it; the tests check it against the published vectors and `b3sum --keyed`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvo::core::sealed {

using Blake3Key = std::array<std::uint8_t, 32>;

// Writes out.size() bytes of the keyed hash's extendable output of `input`.
// The key words and chaining values on the stack are wiped before returning.
void blake3_keyed(const Blake3Key& key, std::string_view input, std::span<std::uint8_t> out);

// Incremental form, for inputs that arrive in pieces.
class Blake3Keyed {
 public:
  explicit Blake3Keyed(const Blake3Key& key);
  ~Blake3Keyed();
  Blake3Keyed(const Blake3Keyed&) = delete;
  Blake3Keyed& operator=(const Blake3Keyed&) = delete;
  void update(std::string_view bytes);
  void finish(std::span<std::uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_len = 0;
    std::size_t blocks_compressed = 0;
    std::size_t length() const { return 64 * blocks_compressed + block_len; }
  };
  void reset_chunk(std::uint64_t counter);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> m_key{};
  ChunkState m_chunk;
  std::array<std::array<std::uint32_t, 8>, 54> m_stack{};
  std::size_t m_stack_len = 0;
};

}  // namespace orvo::core::sealed
