#pragma once
// SHA-256 (FIPS 180-4) over bytes, as a raw digest or as lower-case hex.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvo::core::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits, high nibble first.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// Incremental form, for inputs that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct State;
  State* m_state;
};

}  // namespace orvo::core::hash
