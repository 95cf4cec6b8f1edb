#pragma once
// Sealed sync objects: every object leaves the device as an AES-256-GCM
// envelope under a nonce derived from the key, the object's additional
// authenticated data and a digest of the plaintext, so sealing the same
// object twice gives the same bytes; every object that comes back is checked
// field by field and opened here before anything reads its plaintext.
//
// The byte formats (AAD, nonce input, hashes, base64) are what another client
// must reproduce exactly; the tests check them against Python's
// cryptography, hashlib and `b3sum`.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/sealed/aes_gcm.h"
#include "core/text/secret_text.h"

namespace orvo::core::sealed {

inline constexpr std::string_view kAlgorithm = "AES-256-GCM";
// The highest envelope schema version this client reads.
inline constexpr std::uint32_t kMaxEnvelopeSchemaVersion = 3;
// A pulled base64 text longer than this is refused before it is decoded.
inline constexpr std::size_t kMaxBase64Text = 25'165'824;

enum class SealErrorKind : std::uint8_t {
  ProtocolViolation,
  UpgradeRequired,  // `version` carries the envelope's schema version
  IntegrityCheckFailed,
  DecryptionFailed,
  EncryptionFailed,
};

struct SealError {
  SealErrorKind kind = SealErrorKind::ProtocolViolation;
  std::uint32_t version = 0;
  friend bool operator==(const SealError&, const SealError&) = default;
};

template <typename T>
using SealResult = std::expected<T, SealError>;

struct EncryptedEnvelope {
  std::uint32_t schema_version = 0;
  std::string algorithm;
  std::uint32_t key_version = 0;
  std::string nonce;       // canonical base64 of 12 bytes
  std::string aad_hash;    // 64 lower-case hex digits
  std::string ciphertext;  // canonical base64 of the encrypted bytes and the tag
  friend bool operator==(const EncryptedEnvelope&, const EncryptedEnvelope&) = default;
};

struct SealedObject {
  EncryptedEnvelope envelope;
  std::string ciphertext_hash;  // sha256_hex of the raw sealed bytes
};

// The workspace key of one sync pass: 32 bytes and its version (at least 1).
// The bytes are overwritten with zeros when the value is dropped.
class RecoveryKey {
 public:
  RecoveryKey(const AesKey& bytes, std::uint32_t version) : m_bytes(bytes), m_version(version) {}
  RecoveryKey(const RecoveryKey&) = delete;
  RecoveryKey& operator=(const RecoveryKey&) = delete;
  RecoveryKey(RecoveryKey&& other) noexcept;
  RecoveryKey& operator=(RecoveryKey&& other) noexcept;
  ~RecoveryKey();

  // Judges the key download's reply: the algorithm exactly "AES-256-GCM", a
  // version of at least 1, and a key text that is the canonical base64 of
  // exactly 32 bytes. The key text is wiped on every path.
  [[nodiscard]] static SealResult<RecoveryKey> decode(std::string_view algorithm, std::uint32_t key_version,
                                                      SecretText recovery_key);

  const AesKey& bytes() const { return m_bytes; }
  std::uint32_t version() const { return m_version; }

 private:
  AesKey m_bytes{};
  std::uint32_t m_version = 0;
};

// Canonical base64 (standard alphabet, padding, no spare bits, re-encodes to
// the same text), at most kMaxBase64Text characters and not empty.
[[nodiscard]] SealResult<std::string> decode_canonical_base64(std::string_view text);

// The AAD: {"schemaVersion":…,"userId":…,"workspaceId":…,"objectId":…,"keyVersion":…}
// written compactly. Texts that are not UTF-8 are refused (ProtocolViolation).
[[nodiscard]] SealResult<SecretText> canonical_aad(std::string_view user_id, std::string_view workspace_id,
                                                   std::string_view object_id, std::uint32_t key_version,
                                                   std::uint32_t schema_version);

// The first 12 bytes of BLAKE3 keyed with `key` over
// "orvo-plen-sync-object-nonce-v1" 00 || aad || 00 || SHA-256(plaintext).
[[nodiscard]] GcmNonce deterministic_nonce(const AesKey& key, std::string_view aad,
                                           std::string_view plaintext);

// Seals `plaintext` as the object `object_id` of the given schema version.
[[nodiscard]] SealResult<SealedObject> seal_object(const RecoveryKey& key, std::string_view user_id,
                                                   std::string_view workspace_id, std::string_view object_id,
                                                   std::uint32_t schema_version, std::string_view plaintext);

// The checks before the key is chosen: the schema version (above 3:
// UpgradeRequired; 0: ProtocolViolation) and the algorithm.
[[nodiscard]] SealResult<void> check_envelope_header(const EncryptedEnvelope& envelope);

// Checks a pulled envelope in a fixed order and opens it: schema version
// (above 3: UpgradeRequired; 0: ProtocolViolation), algorithm, key version,
// the two hashes' form, the nonce and ciphertext base64, the ciphertext's
// length and hash, the AAD hash, then the tag. Returns the plaintext.
[[nodiscard]] SealResult<SecretText> open_envelope(const RecoveryKey& key, std::string_view user_id,
                                                   std::string_view workspace_id, std::string_view change_id,
                                                   const EncryptedEnvelope& envelope,
                                                   std::string_view ciphertext_hash);

// 64 characters, each 0-9 or a-f.
[[nodiscard]] bool is_lower_hex_digest(std::string_view text);

// A sync identifier: 1 to 160 bytes of A-Z, a-z, 0-9, '-', '.', ':' and '_'.
[[nodiscard]] bool is_sync_identifier(std::string_view text);

}  // namespace orvo::core::sealed
