#include "core/id/new_id.h"

#include <algorithm>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/hash/sha256.h"
#include "core/result.h"

namespace orvo::core {
namespace {

// Bit layout (RFC 9562 method 1, "fixed bit-length dedicated counter"):
//   48 bits unix_ms | 4 bits version 7 | 12 high counter bits |
//   2 variant bits 10 | 30 low counter bits | 32 random bits.
// A fresh counter is 41 random bits, so its top bit starts at 0 and leaves room
// for increments within one millisecond.
constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << kCounterBits;

void fill_random(void* buffer, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      broken_invariant("the operating system's random source failed");
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

class Generator {
 public:
  UuidV7Fields next() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::uint64_t now_ms = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);

    std::lock_guard lock(m_mutex);
    if (now_ms > m_last_ms) {
      m_last_ms = now_ms;
      m_counter = fresh_counter();
    } else if (++m_counter >= kCounterLimit) {
      // The counter ran out within one millisecond (or the clock stepped
      // back): borrow the next millisecond rather than reuse a value.
      ++m_last_ms;
      m_counter = fresh_counter();
    }
    return UuidV7Fields{m_last_ms & 0xFFFF'FFFF'FFFFull, m_counter, random_word()};
  }

 private:
  std::uint64_t fresh_counter() {
    std::uint64_t value = 0;
    fill_random(&value, sizeof value);
    return value & ((std::uint64_t{1} << 41) - 1);
  }

  std::uint32_t random_word() {
    if (m_pool_used == kPoolWords) {
      fill_random(m_pool, sizeof m_pool);
      m_pool_used = 0;
    }
    return m_pool[m_pool_used++];
  }

  static constexpr std::size_t kPoolWords = 256;
  std::mutex m_mutex;
  std::uint64_t m_last_ms = 0;
  std::uint64_t m_counter = 0;
  std::uint32_t m_pool[kPoolWords] = {};
  std::size_t m_pool_used = kPoolWords;
};

Generator& generator() {
  static Generator instance;
  return instance;
}

}  // namespace

std::string format_uuid_v7(const UuidV7Fields& f) {
  std::uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(f.unix_ms >> (40 - 8 * i));
  const std::uint64_t high = (f.counter >> 30) & 0xFFF;  // 12 bits
  const std::uint64_t low = f.counter & 0x3FFF'FFFF;     // 30 bits
  b[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
  b[7] = static_cast<std::uint8_t>(high & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | (low >> 24));
  b[9] = static_cast<std::uint8_t>(low >> 16);
  b[10] = static_cast<std::uint8_t>(low >> 8);
  b[11] = static_cast<std::uint8_t>(low);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(f.random >> (24 - 8 * i));

  const std::string hex = hash::to_lower_hex(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

std::string new_id() { return format_uuid_v7(generator().next()); }

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_simple_uuid(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_uuid_any_notation(std::string_view text) { return parse_uuid_any_notation(text).has_value(); }

std::optional<UuidBytes> parse_uuid_any_notation(std::string_view text) {
  std::string_view digits;
  if (is_hyphenated_uuid(text) || is_simple_uuid(text)) {
    digits = text;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    std::string_view inner = text.substr(1, text.size() - 2);
    if (!is_hyphenated_uuid(inner) && !is_simple_uuid(inner)) return std::nullopt;
    digits = inner;
  } else {
    constexpr std::string_view kUrn = "urn:uuid:";
    if (!starts_with_ignoring_ascii_case(text, kUrn) || !is_hyphenated_uuid(text.substr(kUrn.size()))) {
      return std::nullopt;
    }
    digits = text.substr(kUrn.size());
  }
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  UuidBytes bytes{};
  std::size_t n = 0;
  for (char c : digits) {
    if (c == '-') continue;
    bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] << 4 | nibble(c));
    ++n;
  }
  return bytes;
}

}  // namespace orvo::core
