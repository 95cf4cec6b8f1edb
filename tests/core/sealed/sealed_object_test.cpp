// Sealed objects: what we seal, Python's reference opens, and what it seals we
// open; sealing is deterministic; every opening step fails with its own kind;
// the recovery-key reply is judged strictly.
#include "core/sealed/sealed_object.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "core/text/base64.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::core::sealed {
namespace {

// These are the same 32 bytes that fixture_key builds, written as hex for the requests to the
// Python side. If one changes, the other must change with it, or neither side can open what the
// other sealed.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Byte i of the key holds the value i, so the key runs from 00 to 1f as in kKeyHex. The default
// version 1 matches the "keyVersion" 1 in the seal requests below.
RecoveryKey fixture_key(std::uint32_t version = 1) {
  AesKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return RecoveryKey(bytes, version);
}

// Runs the Python reference over a batch of requests.
nlohmann::json reference(const nlohmann::json& requests) {
  // The directory must stay alive until the command has run, because the command reads its input
  // from a file in it.
  testing::TempDirectory dir;
  std::string input = (dir / "requests.json").string();
  { std::ofstream(input) << requests.dump(); }
  // The requests reach the script on its standard input through a shell redirection, so the path
  // of the file is quoted for the shell.
  auto result =
      testing::run_command(std::string("/usr/bin/python3 ") + ORVO_SOURCE_DIR +
                           "/tests/support/sync_seal_reference.py < " + testing::shell_quote(input));
  // ASSERT_EQ returns without a value and so cannot stand in a function that returns one. After a
  // failure here the code goes on to parse, and output that is not JSON makes parse throw.
  EXPECT_EQ(result.exit_code, 0);
  return nlohmann::json::parse(result.out);
}

// Writes an envelope under the field names the reference exchanges. These must stay the names
// envelope_of reads. Two results can be compared directly, since a JSON object compares by key and
// not by the order of insertion.
nlohmann::json envelope_json(const EncryptedEnvelope& e) {
  return {{"schemaVersion", e.schema_version},
          {"algorithm", e.algorithm},
          {"keyVersion", e.key_version},
          {"nonce", e.nonce},
          {"aadHash", e.aad_hash},
          {"ciphertext", e.ciphertext}};
}

// The values fill EncryptedEnvelope by position, so their order must follow that type and not the
// JSON. Reading a const JSON object with [] requires the key to be there: a missing one is not
// reported as an error.
EncryptedEnvelope envelope_of(const nlohmann::json& j) {
  return {j["schemaVersion"], j["algorithm"], j["keyVersion"], j["nonce"], j["aadHash"], j["ciphertext"]};
}

// Sealing works on these exact bytes, so a changed space or field order gives another ciphertext.
// The tests that seal this text pass schema version 3 beside it, the same number the text carries
// inside.
const std::string kPurgePlaintext =
    R"({"schemaVersion":3,"kind":"documentPurge","payload":{"schemaVersion":1,"purgeId":"p-1","documentId":"doc-1","purgedAt":"2026-01-02T03:04:05.120Z"}})";

// The schema version is passed to seal_object on its own, apart from the one written in the
// plaintext; the empty sample has no text to carry one.
struct Sample {
  std::string object_id;
  std::uint32_t schema_version;
  std::string plaintext;
};

// Between them the samples cover schema versions 1 to 3, text outside ASCII and a plaintext of no
// bytes.
const std::vector<Sample> kSamples = {
    {"cs-1", 1, R"({"schemaVersion":1,"kind":"changeSet","payload":{"id":"cs-1"}})"},
    {"snap-1", 2,
     R"({"schemaVersion":2,"kind":"documentSnapshot","payload":{"isInbox":false,"note":"中文"}})"},
    {"mut-1", 2, R"({"schemaVersion":2,"kind":"notebookMutation","payload":{}})"},
    {"p-1", 3, kPurgePlaintext},
    {"empty", 1, ""},
};

// Each sample adds two requests, first "open" on our envelope and then "seal" on the same
// plaintext. All go to Python in one batch, so one process answers for the whole list and the
// answers are matched to samples by position.
TEST(SealedObject, PythonOpensWhatWeSealAndWeOpenWhatPythonSeals) {
  RecoveryKey key = fixture_key();
  nlohmann::json requests = nlohmann::json::array();
  std::vector<SealedObject> ours;
  for (const Sample& s : kSamples) {
    auto sealed = seal_object(key, "user-1", "ws-1", s.object_id, s.schema_version, s.plaintext);
    ASSERT_TRUE(sealed.has_value());
    // Sealing again gives the same bytes.
    auto again = seal_object(key, "user-1", "ws-1", s.object_id, s.schema_version, s.plaintext);
    // Both the envelope, which holds the nonce, and the hash must repeat. A random nonce would
    // show here as a difference.
    EXPECT_EQ(again->envelope, sealed->envelope);
    EXPECT_EQ(again->ciphertext_hash, sealed->ciphertext_hash);
    requests.push_back({{"op", "open"},
                        {"key", kKeyHex},
                        {"userId", "user-1"},
                        {"workspaceId", "ws-1"},
                        {"changeId", s.object_id},
                        {"envelope", envelope_json(sealed->envelope)},
                        {"ciphertextHash", sealed->ciphertext_hash}});
    requests.push_back({{"op", "seal"},
                        {"key", kKeyHex},
                        {"keyVersion", 1},
                        {"userId", "user-1"},
                        {"workspaceId", "ws-1"},
                        {"objectId", s.object_id},
                        {"schemaVersion", s.schema_version},
                        {"plaintext", s.plaintext}});
    ours.push_back(*sealed);
  }
  // The answers come back in request order: sample i has its "open" answer at 2 * i and its "seal"
  // answer at 2 * i + 1, so sample 2 has answers 4 and 5.
  nlohmann::json answers = reference(requests);
  // This must stop the test on a mismatch, since the loop below indexes the answers without a
  // check of its own.
  ASSERT_EQ(answers.size(), 2 * kSamples.size());
  for (std::size_t i = 0; i < kSamples.size(); ++i) {
    const Sample& s = kSamples[i];
    // An answer without a "plaintext" field yields "<refused>", so a refusal by the reference
    // shows up as a plain mismatch. The empty sample can still be told from a refusal.
    EXPECT_EQ(answers[2 * i].value("plaintext", "<refused>"), s.plaintext) << s.object_id;
    const nlohmann::json& theirs = answers[2 * i + 1];
    // Same construction on both sides: byte-identical envelopes.
    EXPECT_EQ(envelope_json(ours[i].envelope), theirs["envelope"]) << s.object_id;
    EXPECT_EQ(ours[i].ciphertext_hash, theirs["ciphertextHash"].get<std::string>());
    // The additional data is compared as text as well, so that a disagreement about it can be read
    // directly and not just seen as a different hash or tag.
    auto aad = canonical_aad("user-1", "ws-1", s.object_id, 1, s.schema_version);
    EXPECT_EQ(aad->view(), theirs["aad"].get<std::string>());
    // This opens the envelope Python made, read back from its JSON, and not the one kept in ours.
    auto opened = open_envelope(key, "user-1", "ws-1", s.object_id, envelope_of(theirs["envelope"]),
                                theirs["ciphertextHash"].get<std::string>());
    ASSERT_TRUE(opened.has_value()) << s.object_id;
    EXPECT_EQ(opened->view(), s.plaintext);
  }
}

// Pins the additional data as literal text, field order included, and then checks that the nonce
// worked out from key, additional data and plaintext is the one the reference uses.
TEST(SealedObject, PurgeFixtureAadAndNonce) {
  auto aad = canonical_aad("user-1", "ws-1", "p-1", 1, 3);
  ASSERT_TRUE(aad.has_value());
  EXPECT_EQ(aad->view(),
            R"({"schemaVersion":3,"userId":"user-1","workspaceId":"ws-1","objectId":"p-1","keyVersion":1})");
  // The reference takes a list of requests and gives a list of answers, so the single request is
  // wrapped in an array and its answer taken at index 0.
  nlohmann::json theirs = reference(nlohmann::json::array({{{"op", "seal"},
                                                            {"key", kKeyHex},
                                                            {"keyVersion", 1},
                                                            {"userId", "user-1"},
                                                            {"workspaceId", "ws-1"},
                                                            {"objectId", "p-1"},
                                                            {"schemaVersion", 3},
                                                            {"plaintext", kPurgePlaintext}}}))[0];
  GcmNonce nonce = deterministic_nonce(fixture_key().bytes(), aad->view(), kPurgePlaintext);
  EXPECT_EQ(hash::to_lower_hex(nonce), theirs["nonce"].get<std::string>());
}

// Rows of the opening steps, each a tamper of a good envelope and the kind it
// must give.
struct OpenCase {
  std::string name;
  // The references let a case change the envelope, its hash or the ids given at opening. The
  // workspace id is not among them, so it has its own check after the loop.
  std::function<void(EncryptedEnvelope&, std::string& hash, std::string& user, std::string& change)> tamper;
  SealError expected;
};

std::string base64_of_bytes(std::size_t n) { return base64_encode(std::string(n, '\x07')); }

// Several cases break more than one thing or repair a hash on purpose, so that the expected kind
// shows which step refused the envelope.
TEST(SealedObject, EveryOpeningStepFailsWithItsKind) {
  const SealError protocol{SealErrorKind::ProtocolViolation};
  const SealError integrity{SealErrorKind::IntegrityCheckFailed};
  const SealError decryption{SealErrorKind::DecryptionFailed};
  const std::vector<OpenCase> cases = {
      {"version 4 with the rest malformed",
       [](auto& e, auto& h, auto&, auto&) {
         // The algorithm, nonce and hash are broken too, yet the answer must be UpgradeRequired
         // with the version 4: the version is judged before the fields whose form a newer version
         // might change.
         e.schema_version = 4;
         e.algorithm = "x";
         e.nonce = "?";
         h = "";
       },
       SealError{SealErrorKind::UpgradeRequired, 4}},
      {"version 0", [](auto& e, auto&, auto&, auto&) { e.schema_version = 0; }, protocol},
      {"algorithm in lower case", [](auto& e, auto&, auto&, auto&) { e.algorithm = "aes-256-gcm"; },
       protocol},
      {"key version 2 before any base64",
       [](auto& e, auto&, auto&, auto&) {
         e.key_version = 2;
         e.nonce = "!!";
       },
       protocol},
      {"upper-case aadHash",
       [](auto& e, auto&, auto&, auto&) {
         // std::toupper is undefined for negative values, hence the cast to unsigned char first.
         // Digits stay as they are.
         for (char& c : e.aad_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       protocol},
      {"63-digit ciphertextHash", [](auto&, auto& h, auto&, auto&) { h.pop_back(); }, protocol},
      {"nonce of 11 bytes", [](auto& e, auto&, auto&, auto&) { e.nonce = base64_of_bytes(11); }, protocol},
      {"nonce of 13 bytes", [](auto& e, auto&, auto&, auto&) { e.nonce = base64_of_bytes(13); }, protocol},
      {"nonce not canonical", [](auto& e, auto&, auto&, auto&) { e.nonce += "\n"; }, protocol},
      {"ciphertext URL-safe", [](auto& e, auto&, auto&, auto&) { e.ciphertext = "-_-_"; }, protocol},
      {"ciphertext of 15 bytes",
       [](auto& e, auto& h, auto&, auto&) {
         // Fifteen bytes are one short of a GCM tag. The hash is made to match them, so the
         // refusal comes from the length and not from the hash.
         e.ciphertext = base64_of_bytes(15);
         h = hash::sha256_hex(std::string(15, '\x07'));
       },
       integrity},
      {"ciphertext hash of other bytes", [](auto&, auto& h, auto&, auto&) { h = hash::sha256_hex("other"); },
       integrity},
      {"another user id", [](auto&, auto&, auto& user, auto&) { user = "user-2"; }, integrity},
      {"another change id", [](auto&, auto&, auto&, auto& change) { change = "p-2"; }, integrity},
      {"schema version 2 in the clear", [](auto& e, auto&, auto&, auto&) { e.schema_version = 2; },
       integrity},
      {"a flipped ciphertext bit with its hash fixed",
       [](auto& e, auto& h, auto&, auto&) {
         // Recomputing the hash over the changed bytes takes the request past the hash comparison,
         // which leaves the GCM tag to detect the flip. Without that step the kind would be
         // integrity.
         std::string bytes = *base64_decode_canonical(e.ciphertext);
         bytes[0] = static_cast<char>(bytes[0] ^ 1);
         e.ciphertext = base64_encode(bytes);
         h = hash::sha256_hex(bytes);
       },
       decryption},
      {"a flipped tag bit with its hash fixed",
       [](auto& e, auto& h, auto&, auto&) {
         std::string bytes = *base64_decode_canonical(e.ciphertext);
         // The tag stands at the end of the sealed bytes, so the last byte belongs to it; 0x80
         // flips its top bit.
         bytes.back() = static_cast<char>(bytes.back() ^ 0x80);
         e.ciphertext = base64_encode(bytes);
         h = hash::sha256_hex(bytes);
       },
       decryption},
  };
  RecoveryKey key = fixture_key();
  auto good = seal_object(key, "user-1", "ws-1", "p-1", 3, kPurgePlaintext);
  ASSERT_TRUE(good.has_value());
  for (const OpenCase& c : cases) {
    // Each case works on fresh copies, so one tamper cannot leak into the next.
    EncryptedEnvelope envelope = good->envelope;
    std::string hash = good->ciphertext_hash;
    std::string user = "user-1";
    std::string change = "p-1";
    c.tamper(envelope, hash, user, change);
    auto opened = open_envelope(key, user, "ws-1", change, envelope, hash);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
  }
  // Another workspace id fails like another user id.
  auto other_workspace = open_envelope(key, "user-1", "ws-2", "p-1", good->envelope, good->ciphertext_hash);
  EXPECT_EQ(other_workspace.error(), integrity);
}

TEST(SealedObject, SixteenByteCiphertextOpensToAnEmptyPlaintext) {
  RecoveryKey key = fixture_key();
  auto sealed = seal_object(key, "user-1", "ws-1", "empty", 1, "");
  ASSERT_TRUE(sealed.has_value());
  // The plaintext adds 0 bytes and the tag 16, so this is the shortest ciphertext that can open;
  // the 15-byte case above falls just below it.
  EXPECT_EQ(base64_decode_canonical(sealed->envelope.ciphertext)->size(), 16u);
  auto opened = open_envelope(key, "user-1", "ws-1", "empty", sealed->envelope, sealed->ciphertext_hash);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(RecoveryKeyDecode, AcceptsOnlyTheCanonicalReply) {
  std::string key32 = base64_encode(std::string(32, '\x11'));
  struct Case {
    std::string name;
    std::string algorithm;
    std::uint32_t version;
    std::string text;
    bool accepted;
  };
  // The 32 bytes encode to 44 characters with one '=' at the end, so this leaves 43.
  std::string unpadded = key32;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Three bytes of 0xfb encode to "+/v7", so the text holds both characters in which the URL-safe
  // alphabet differs, and the replacement below turns that group into "-_v7".
  std::string url_safe = base64_encode(std::string(32, '\xfb'));
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const std::vector<Case> cases = {
      {"good", "AES-256-GCM", 1, key32, true},
      {"algorithm in lower case", "aes-256-gcm", 1, key32, false},
      {"key version 0", "AES-256-GCM", 0, key32, false},
      {"without its padding", "AES-256-GCM", 1, unpadded, false},
      {"with a line break", "AES-256-GCM", 1, key32.substr(0, 20) + "\n" + key32.substr(20), false},
      {"URL-safe alphabet", "AES-256-GCM", 1, url_safe, false},
      {"31 bytes", "AES-256-GCM", 1, base64_encode(std::string(31, '\x11')), false},
      {"33 bytes", "AES-256-GCM", 1, base64_encode(std::string(33, '\x11')), false},
      {"empty", "AES-256-GCM", 1, "", false},
  };
  for (const Case& c : cases) {
    auto key = RecoveryKey::decode(c.algorithm, c.version, SecretText(c.text));
    EXPECT_EQ(key.has_value(), c.accepted) << c.name;
    if (key) {
      EXPECT_EQ(key->version(), c.version);
      EXPECT_EQ(key->bytes()[0], 0x11);
    } else {
      // Every refused row gives the same kind, whether the algorithm, the version, the text or the
      // length is at fault.
      EXPECT_EQ(key.error(), SealError{SealErrorKind::ProtocolViolation}) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvo::core::sealed
