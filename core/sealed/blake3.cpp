/*
 * Computes BLAKE3's keyed hash, with as many output bytes as the caller asks for. Input fills a
 * 64-byte block, full blocks are folded into the current chunk's chaining value, and finished
 * 1024-byte chunks go onto a stack where subtrees of equal size are merged. A full block or chunk
 * is held back until more input arrives, because the last one is compressed with different flags.
 * Finishing works on copies of that state, so it leaves the hasher able to take further input.
 */
#include "core/sealed/blake3.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace orvo::core::sealed {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::uint32_t kKeyedHash = 16;
constexpr std::size_t kChunkLen = 1024;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
       std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // Seven rounds need six permutations, so the last round skips it. A second array is needed
    // because permuting in place would overwrite words still to be read.
    if (round < 6) {
      Words16 permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  // The lower word must take in s[i + 8] before that word is mixed with cv. The lower half alone
  // is a chaining value; the upper half is used only for root output.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  OPENSSL_cleanse(m.data(), sizeof m);
  return s;
}

Words16 words_of(const std::uint8_t* bytes) {
  Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    // Reads little-endian words on any host: bytes 01 02 00 00 give 0x0201. The casts come first
    // so that a high byte shifted by 24 does not overflow a signed int.
    w[i] = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// What the last compression needs; the root output re-runs it with
// increasing counters for as many bytes as are asked for.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
  void root_bytes(std::span<std::uint8_t> out) const {
    // The root counts output blocks instead of using the stored counter. A 100-byte request takes
    // 64 bytes with counter 0 and 36 with counter 1.
    std::uint64_t block_counter = 0;
    for (std::size_t pos = 0; pos < out.size(); ++block_counter) {
      Words16 w = compress(cv, block, block_counter, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 64 && pos < out.size(); ++i, ++pos)
        out[pos] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
      OPENSSL_cleanse(w.data(), sizeof w);
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // A parent starts from the key words, not from a running chaining value, and its block is always
  // full: two 32-byte child values.
  return Output{key, block, 0, 64, kKeyedHash | kParent};
}

}  // namespace

Blake3Keyed::Blake3Keyed(const Blake3Key& key) {
  Words16 padded{};
  // words_of reads 64 bytes, so the 32 key bytes are padded with zeros and only the first eight
  // words are kept.
  std::array<std::uint8_t, 64> bytes{};
  std::copy(key.begin(), key.end(), bytes.begin());
  padded = words_of(bytes.data());
  std::copy_n(padded.begin(), 8, m_key.begin());
  OPENSSL_cleanse(padded.data(), sizeof padded);
  OPENSSL_cleanse(bytes.data(), sizeof bytes);
  reset_chunk(0);
}

Blake3Keyed::~Blake3Keyed() {
  OPENSSL_cleanse(m_key.data(), sizeof m_key);
  OPENSSL_cleanse(&m_chunk, sizeof m_chunk);
  OPENSSL_cleanse(m_stack.data(), sizeof m_stack);
}

void Blake3Keyed::reset_chunk(std::uint64_t counter) {
  OPENSSL_cleanse(&m_chunk, sizeof m_chunk);
  m_chunk = ChunkState{};
  // Each chunk starts again from the key words, so m_key must be set before the first reset.
  m_chunk.cv = m_key;
  m_chunk.counter = counter;
}

// `total_chunks` counts the chunk being pushed and must be at least 1, or the loop would not end.
// For 4 (binary 100) the new value merges with chunk 3, then with the pair 1-2, leaving one entry.
void Blake3Keyed::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((total_chunks & 1) == 0) {
    --m_stack_len;
    cv = parent_output(m_stack[m_stack_len], cv, m_key).chaining_value();
    total_chunks >>= 1;
  }
  m_stack[m_stack_len++] = cv;
}

void Blake3Keyed::update(std::string_view bytes) {
  const auto* input = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // This test must come before the block test. At 1024 bytes, 15 blocks are compressed and the
    // 16th is still pending; it gets the chunk-end flag here, and the reset leaves block_len at 0.
    if (m_chunk.length() == kChunkLen) {
      Output out{m_chunk.cv, words_of(m_chunk.block.data()), m_chunk.counter,
                 static_cast<std::uint32_t>(m_chunk.block_len), kKeyedHash | kChunkEnd};
      std::uint64_t total = m_chunk.counter + 1;
      push_chunk_cv(out.chaining_value(), total);
      reset_chunk(total);
    }
    // More input is waiting and the chunk is not full, so this block cannot be the chunk's last.
    if (m_chunk.block_len == 64) {
      std::uint32_t flags = kKeyedHash | (m_chunk.blocks_compressed == 0 ? kChunkStart : 0);
      m_chunk.cv = first8(compress(m_chunk.cv, words_of(m_chunk.block.data()), m_chunk.counter, 64, flags));
      ++m_chunk.blocks_compressed;
      m_chunk.block = {};
      m_chunk.block_len = 0;
    }
    std::size_t take = std::min(64 - m_chunk.block_len, left);
    std::memcpy(m_chunk.block.data() + m_chunk.block_len, input, take);
    m_chunk.block_len += take;
    input += take;
    left -= take;
  }
}

void Blake3Keyed::finish(std::span<std::uint8_t> out) const {
  // Input of at most 64 bytes, even none, is one block that carries both the start and the end
  // flag.
  std::uint32_t flags = kKeyedHash | kChunkEnd | (m_chunk.blocks_compressed == 0 ? kChunkStart : 0);
  Output output{m_chunk.cv, words_of(m_chunk.block.data()), m_chunk.counter,
                static_cast<std::uint32_t>(m_chunk.block_len), flags};
  // The top of the stack is the nearest and smallest subtree. With four chunks, the held-back
  // fourth joins chunk 3 first, then the pair 1-2. The last Output stays uncompressed so that
  // root_bytes can add the root flag.
  for (std::size_t i = m_stack_len; i > 0; --i)
    output = parent_output(m_stack[i - 1], output.chaining_value(), m_key);
  output.root_bytes(out);
  OPENSSL_cleanse(&output, sizeof output);
}

void blake3_keyed(const Blake3Key& key, std::string_view input, std::span<std::uint8_t> out) {
  Blake3Keyed hasher(key);
  hasher.update(input);
  hasher.finish(out);
}

}  // namespace orvo::core::sealed
