/*
 * Encrypts and authenticates text with AES-256-GCM through OpenSSL's EVP interface, and reverses
 * it. Sealed text is the ciphertext followed by the tag; the nonce is not included, so the caller
 * must supply the same key, nonce and associated data to open it. Both directions set up the
 * cipher, feed the associated data, then the text, and deal with the tag last. A failure at any
 * step yields nullopt.
 */
#include "core/sealed/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace orvo::core::sealed {
namespace {

// Lets unique_ptr release the context on every early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// EVP takes int lengths; larger inputs go in pieces.
template <typename Step>
bool in_pieces(std::string_view input, Step step) {
  // 2^30 bytes fits in an int. An input of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
  constexpr std::size_t kPiece = 1u << 30;
  // The body runs once even for empty input, which is why callers test for emptiness first.
  do {
    std::string_view piece = input.substr(0, kPiece);
    if (!step(piece)) return false;
    input.remove_prefix(piece.size());
  } while (!input.empty());
  return true;
}

}  // namespace

std::optional<std::string> aes256_gcm_seal(const AesKey& key, const GcmNonce& nonce, std::string_view aad,
                                           std::string_view plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen without key or nonce, because the nonce length must be set before the
  // nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (!aad.empty() && !in_pieces(aad, [&](std::string_view piece) {
        // A null output pointer marks the bytes as associated data, which GCM needs before any
        // plaintext.
        return EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes(piece),
                                 static_cast<int>(piece.size())) == 1;
      })) {
    return std::nullopt;
  }
  // Room for the tag is reserved behind the ciphertext, which in GCM is as long as the plaintext.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  if (!plaintext.empty() && !in_pieces(plaintext, [&](std::string_view piece) {
        if (EVP_EncryptUpdate(ctx.get(), cursor, &written, bytes(piece), static_cast<int>(piece.size())) != 1)
          return false;
        cursor += written;
        return true;
      })) {
    return std::nullopt;
  }
  // Finalising computes the tag, so it must come before the tag is fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), cursor, &written) != 1) return std::nullopt;
  cursor += written;
  // Confirms the cursor stands exactly where the tag belongs.
  if (cursor != reinterpret_cast<unsigned char*>(out.data()) + plaintext.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), cursor) != 1)
    return std::nullopt;
  return out;
}

std::optional<SecretText> aes256_gcm_open(const AesKey& key, const GcmNonce& nonce, std::string_view aad,
                                          std::string_view sealed) {
  // Input of exactly the tag size is accepted and stands for an empty plaintext.
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::array<unsigned char, kGcmTagSize> tag{};
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (!aad.empty() && !in_pieces(aad, [&](std::string_view piece) {
        return EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes(piece),
                                 static_cast<int>(piece.size())) == 1;
      })) {
    return std::nullopt;
  }
  // Holds decrypted bytes that are not yet authenticated, so it is returned only after the final
  // step succeeds.
  SecretText plain(std::string(body.size(), '\0'));
  auto* cursor = reinterpret_cast<unsigned char*>(plain.buffer().data());
  if (!body.empty() && !in_pieces(body, [&](std::string_view piece) {
        if (EVP_DecryptUpdate(ctx.get(), cursor, &written, bytes(piece), static_cast<int>(piece.size())) != 1)
          return false;
        cursor += written;
        return true;
      })) {
    return std::nullopt;
  }
  // The expected tag must be set before finalising, which compares it; a different key, nonce,
  // associated data or ciphertext makes that fail.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), cursor, &written) != 1) {
    return std::nullopt;  // `plain` is wiped on the way out
  }
  return plain;
}

}  // namespace orvo::core::sealed
