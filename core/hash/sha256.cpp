#include "core/hash/sha256.h"

#include <openssl/evp.h>

#include "core/result.h"

namespace orvo::core::hash {

struct Sha256::State {
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : m_state(new State{EVP_MD_CTX_new()}) {
  if (m_state->ctx == nullptr || EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr) != 1) {
    broken_invariant("OpenSSL could not start a SHA-256 digest");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(m_state->ctx);
  delete m_state;
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(m_state->ctx, bytes.data(), bytes.size()) != 1) {
    broken_invariant("OpenSSL SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_state->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    broken_invariant("OpenSSL SHA-256 final failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    broken_invariant("OpenSSL SHA-256 failed");
  }
  return digest;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_lower_hex(sha256(bytes)); }

}  // namespace orvo::core::hash
