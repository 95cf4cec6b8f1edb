/*
 * Seals an object into an envelope of base64 text and hashes, and checks and opens such an
 * envelope again. Both directions build the same AAD from the three ids' texts and the two
 * versions, so opening with a different value for one of them fails. Sealing derives the nonce
 * from the key, the AAD and the plaintext, while opening takes it from the envelope and does not
 * recompute it. A failed step returns a SealError and ends the work there.
 */
#include "core/sealed/sealed_object.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/sealed/blake3.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace orvo::core::sealed {
namespace {

constexpr SealError kProtocol{SealErrorKind::ProtocolViolation};
constexpr SealError kIntegrity{SealErrorKind::IntegrityCheckFailed};
// The length 31 counts the 30 visible characters and the zero byte; a view made from the literal
// alone would stop before that byte and change every nonce.
constexpr std::string_view kNonceDomain{"orvo-plen-sync-object-nonce-v1\0", 31};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Moving an array copies its bytes, so the source has to be wiped explicitly to leave one copy of
// the key.
RecoveryKey::RecoveryKey(RecoveryKey&& other) noexcept : m_bytes(other.m_bytes), m_version(other.m_version) {
  OPENSSL_cleanse(other.m_bytes.data(), other.m_bytes.size());
}

RecoveryKey& RecoveryKey::operator=(RecoveryKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe it.
  if (this != &other) {
    m_bytes = other.m_bytes;
    m_version = other.m_version;
    OPENSSL_cleanse(other.m_bytes.data(), other.m_bytes.size());
  }
  return *this;
}

RecoveryKey::~RecoveryKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

SealResult<RecoveryKey> RecoveryKey::decode(std::string_view algorithm, std::uint32_t key_version,
                                            SecretText recovery_key) {
  // `recovery_key` is this function's own and is wiped when it returns.
  if (algorithm != kAlgorithm || key_version < 1) return std::unexpected(kProtocol);
  std::optional<std::string> decoded = base64_decode_canonical(recovery_key.view());
  if (!decoded) return std::unexpected(kProtocol);
  SecretText bytes(std::move(*decoded));
  SecretText again(base64_encode(bytes.view()));
  // The comparison has to be taken before the clear below, which removes the text it reads.
  bool same = again.view() == recovery_key.view();
  recovery_key.clear();
  if (!same || bytes.size() != 32) return std::unexpected(kProtocol);
  AesKey key{};
  std::copy_n(bytes.view().begin(), 32, key.begin());
  RecoveryKey result(key, key_version);
  // `result` holds its own copy by now, so the local one can be wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return result;
}

SealResult<std::string> decode_canonical_base64(std::string_view text) {
  if (text.empty() || text.size() > kMaxBase64Text) return std::unexpected(kProtocol);
  std::optional<std::string> decoded = base64_decode_canonical(text);
  // The decoder accepts only canonical text; re-encoding confirms it.
  if (!decoded || base64_encode(*decoded) != text) return std::unexpected(kProtocol);
  return std::move(*decoded);
}

SealResult<SecretText> canonical_aad(std::string_view user_id, std::string_view workspace_id,
                                     std::string_view object_id, std::uint32_t key_version,
                                     std::uint32_t schema_version) {
  if (!text::is_valid_utf8(user_id) || !text::is_valid_utf8(workspace_id) || !text::is_valid_utf8(object_id))
    return std::unexpected(kProtocol);
  json::JsonWriter writer;
  // The order of the keys is part of the bytes that are hashed and authenticated; changing it
  // would make envelopes already sealed fail to open.
  writer.begin_object()
      .key("schemaVersion")
      .unsigned_integer(schema_version)
      .key("userId")
      .string(user_id)
      .key("workspaceId")
      .string(workspace_id)
      .key("objectId")
      .string(object_id)
      .key("keyVersion")
      .unsigned_integer(key_version)
      .end_object();
  return SecretText(writer.take());
}

// GCM must not use one nonce for two different messages under the same key, so the plaintext's
// digest goes into the hash and a changed object gets a new nonce. The prefix and the digest have
// fixed lengths, so the hashed input can be divided in only one way.
GcmNonce deterministic_nonce(const AesKey& key, std::string_view aad, std::string_view plaintext) {
  hash::Sha256Digest digest = hash::sha256(plaintext);
  Blake3Keyed hasher(key);
  hasher.update(kNonceDomain);
  hasher.update(aad);
  hasher.update(std::string_view("\0", 1));
  hasher.update(as_text(digest));
  GcmNonce nonce{};
  hasher.finish(nonce);
  OPENSSL_cleanse(digest.data(), digest.size());
  return nonce;
}

SealResult<SealedObject> seal_object(const RecoveryKey& key, std::string_view user_id,
                                     std::string_view workspace_id, std::string_view object_id,
                                     std::uint32_t schema_version, std::string_view plaintext) {
  SecretText aad = TRY(canonical_aad(user_id, workspace_id, object_id, key.version(), schema_version));
  GcmNonce nonce = deterministic_nonce(key.bytes(), aad.view(), plaintext);
  std::optional<std::string> sealed = aes256_gcm_seal(key.bytes(), nonce, aad.view(), plaintext);
  if (!sealed) return std::unexpected(SealError{SealErrorKind::EncryptionFailed});
  SealedObject out;
  out.envelope.schema_version = schema_version;
  out.envelope.algorithm = std::string(kAlgorithm);
  out.envelope.key_version = key.version();
  out.envelope.nonce = base64_encode(as_text(nonce));
  // The envelope carries only the AAD's hash; whoever opens it must rebuild the AAD from the ids.
  out.envelope.aad_hash = hash::sha256_hex(aad.view());
  out.envelope.ciphertext = base64_encode(*sealed);
  out.ciphertext_hash = hash::sha256_hex(*sealed);
  return out;
}

bool is_lower_hex_digest(std::string_view text) {
  // Digests are compared as text, so upper-case digits are refused here instead of failing later
  // as a mismatch.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_sync_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 160 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

SealResult<void> check_envelope_header(const EncryptedEnvelope& envelope) {
  // Tested before the algorithm, so a version 4 envelope with an unknown algorithm still reports
  // UpgradeRequired with version 4.
  if (envelope.schema_version > kMaxEnvelopeSchemaVersion)
    return std::unexpected(SealError{SealErrorKind::UpgradeRequired, envelope.schema_version});
  if (envelope.schema_version == 0) return std::unexpected(kProtocol);
  if (envelope.algorithm != kAlgorithm) return std::unexpected(kProtocol);
  return {};
}

SealResult<SecretText> open_envelope(const RecoveryKey& key, std::string_view user_id,
                                     std::string_view workspace_id, std::string_view change_id,
                                     const EncryptedEnvelope& envelope, std::string_view ciphertext_hash) {
  TRY(check_envelope_header(envelope));
  if (envelope.key_version != key.version()) return std::unexpected(kProtocol);
  if (!is_lower_hex_digest(envelope.aad_hash) || !is_lower_hex_digest(ciphertext_hash))
    return std::unexpected(kProtocol);
  std::string nonce_bytes = TRY(decode_canonical_base64(envelope.nonce));
  GcmNonce nonce{};
  // The size must be checked before the copy, which would otherwise write past the 12-byte array.
  if (nonce_bytes.size() != nonce.size()) return std::unexpected(kProtocol);
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  std::string sealed = TRY(decode_canonical_base64(envelope.ciphertext));
  // Exactly 16 bytes pass: that is a tag over an empty plaintext. Anything shorter is reported as
  // an integrity failure, not as a failed decryption.
  if (sealed.size() < kGcmTagSize) return std::unexpected(kIntegrity);
  if (hash::sha256_hex(sealed) != ciphertext_hash) return std::unexpected(kIntegrity);
  // Built from the caller's ids, so an envelope sealed for another object stops at the hash below.
  // `change_id` must equal the object id used for sealing.
  SecretText aad =
      TRY(canonical_aad(user_id, workspace_id, change_id, envelope.key_version, envelope.schema_version));
  if (hash::sha256_hex(aad.view()) != envelope.aad_hash) return std::unexpected(kIntegrity);
  // The two hashes involve no key and show only that the bytes match them; the tag is what ties
  // the ciphertext, nonce and AAD to this key.
  std::optional<SecretText> plain = aes256_gcm_open(key.bytes(), nonce, aad.view(), sealed);
  if (!plain) return std::unexpected(SealError{SealErrorKind::DecryptionFailed});
  return std::move(*plain);
}

}  // namespace orvo::core::sealed
