// The primitives of sealed objects against published vectors and independent
// tools: BLAKE3's keyed_hash vectors and `b3sum --keyed`; NIST CAVP GCM and
// SHA-256 response files (Debian's python3-cryptography-vectors); the GCM
// paper's 256-bit test cases 13-16; RFC 4648 section 10 base64.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "core/sealed/aes_gcm.h"
#include "core/sealed/blake3.h"
#include "core/sealed/sealed_object.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::core::sealed {
namespace {

// If this directory is absent, read_file gives an empty text and read_rsp no cases, so the NIST
// loops check nothing. The counts at the end of those tests then fail.
const std::filesystem::path kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors";

// Takes two digits at a time, so "0aff" gives the bytes 0a and ff. A single digit left at the end
// is dropped.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return hash::to_lower_hex(bytes); }
// Views the characters as unsigned bytes without copying them, so both overloads print through the
// same lower-case hex, the form the expected values have.
std::string hex_of(std::string_view bytes) {
  return hash::to_lower_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Takes the first 32 bytes as they stand, not as hex. The text must hold at least that many,
// because copy_n does not check.
Blake3Key key_of(std::string_view bytes) {
  Blake3Key key{};
  std::copy_n(bytes.begin(), 32, key.begin());
  return key;
}

// One case of a NIST response file: its fields, the section's bracketed
// parameters, and whether it is marked FAIL.
struct RspCase {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> params;
  bool fail = false;
};

// Goes through the file line by line. Field lines fill the current case, and a blank line, a
// comment or a bracket line closes it. Bracket lines build the parameters that the cases after
// them carry.
std::vector<RspCase> read_rsp(const std::filesystem::path& path) {
  std::vector<RspCase> cases;
  std::map<std::string, std::string> params;
  // True from the first bracket line of a section until the next field line. The first one clears
  // the old parameters and those after it add to the new set, even with blank lines between them.
  bool params_open = false;
  std::istringstream in(read_file(path));
  std::string line;
  RspCase current;
  // A case without fields is not stored, so blank lines in a row add nothing. The reset also
  // clears the FAIL mark for the next case.
  auto flush = [&] {
    if (!current.fields.empty()) cases.push_back(current);
    current = RspCase{};
  };
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line ending in place, and a blank line would
    // then not look empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') {
      flush();
      continue;
    }
    if (line[0] == '[') {
      flush();
      if (!params_open) params.clear();
      params_open = true;
      auto eq = line.find(" = ");
      // In "[Keylen = 256]" eq is 7 and the size 14: the name is the 6 characters from 1,
      // "Keylen", and the value the 14 - 7 - 4 = 3 characters from 10, "256", without the closing
      // bracket.
      if (eq != std::string::npos) params[line.substr(1, eq - 1)] = line.substr(eq + 3, line.size() - eq - 4);
      continue;
    }
    params_open = false;
    if (line == "FAIL") {
      current.fail = true;
      continue;
    }
    auto eq = line.find(" = ");
    // An empty value may stand without a space after the sign, as in "PT =", which the first
    // search misses.
    if (eq == std::string::npos) eq = line.find(" =");
    if (eq == std::string::npos) continue;
    // For "PT =" eq is 2 and the size 4, so eq + 3 lies past the end and substr would throw. The
    // size test gives an empty value there.
    std::string value = line.size() > eq + 3 ? line.substr(eq + 3) : "";
    current.fields[line.substr(0, eq)] = value;
    // The case keeps its own copy, since params changes when the next section begins.
    current.params = params;
  }
  // Stores the last case when the file does not end in a blank line.
  flush();
  return cases;
}

// Needs 64 hex digits or more, since copy_n takes 32 bytes unchecked; gcm_nonce likewise needs 24
// digits for its 12.
AesKey aes_key(std::string_view hex) {
  AesKey key{};
  std::string bytes = from_hex(hex);
  std::copy_n(bytes.begin(), 32, key.begin());
  return key;
}

GcmNonce gcm_nonce(std::string_view hex) {
  GcmNonce nonce{};
  std::string bytes = from_hex(hex);
  std::copy_n(bytes.begin(), 12, nonce.begin());
  return nonce;
}

// Picks the sizes AesKey, GcmNonce and the full tag have. It must run before the fields are
// converted, because a shorter key or IV would be read past its end. A section lacking one of
// these parameters makes at() throw.
bool is_full_gcm_case(const RspCase& c) {
  return c.params.at("Keylen") == "256" && c.params.at("IVlen") == "96" && c.params.at("Taglen") == "128";
}

TEST(Blake3Keyed, MatchesEveryPublishedKeyedHashVector) {
  auto vectors = nlohmann::json::parse(
      read_file(std::string(ORVO_SOURCE_DIR) + "/tests/core/sealed/data/blake3_keyed_vectors.json"));
  // The key in the vectors is plain text whose characters are the key bytes, so it does not go
  // through from_hex.
  Blake3Key key = key_of(vectors["key"].get<std::string>());
  ASSERT_EQ(vectors["cases"].size(), 22u);
  for (const auto& c : vectors["cases"]) {
    std::size_t length = c["input_len"];
    std::string input(length, '\0');
    // The input is the repeating byte sequence 0 to 250, cut to the stated length.
    for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i % 251);
    std::string expected = c["keyed_hash"];
    // The output is as long as the published one, two hex digits to a byte, so output beyond the
    // usual 32 bytes is checked too.
    std::vector<std::uint8_t> out(expected.size() / 2);
    blake3_keyed(key, input, out);
    EXPECT_EQ(hex_of(out), expected) << "input_len " << length;
    // Fed in uneven pieces, the incremental form agrees.
    Blake3Keyed hasher(key);
    // The pieces run 1, 4, 13, 40, 121, 364, 96 and so on: 364 * 3 % 997 is 95, plus 1. The added
    // 1 keeps a step from being 0, which would never end, and substr shortens the last piece. An
    // empty input gets no update at all.
    for (std::size_t pos = 0, step = 1; pos < input.size(); pos += step, step = step * 3 % 997 + 1)
      hasher.update(std::string_view(input).substr(pos, step));
    std::vector<std::uint8_t> pieces(32);
    hasher.finish(pieces);
    // A shorter BLAKE3 output is the start of a longer one, so 32 bytes are held against the first
    // 64 hex digits.
    EXPECT_EQ(hex_of(pieces), expected.substr(0, 64)) << "input_len " << length;
  }
}

TEST(Blake3Keyed, AgreesWithB3sumOnAThousandRandomInputs) {
  testing::TempDirectory dir;
  // The fixed seed gives the same key and inputs on each run, so a failing input number can be
  // reproduced.
  std::mt19937_64 random(20261214);
  std::string key_bytes(32, '\0');
  for (char& c : key_bytes) c = static_cast<char>(random());
  { std::ofstream(dir / "key", std::ios::binary) << key_bytes; }
  std::vector<std::string> expected;
  std::string files;
  for (int i = 0; i < 1000; ++i) {
    // Lengths around the block and chunk edges, and a few multi-chunk inputs.
    std::size_t length = i < 990 ? random() % 2200 : 1024 * (1 + random() % 40) + random() % 3;
    std::string input(length, '\0');
    for (char& c : input) c = static_cast<char>(random());
    std::string name = "in" + std::to_string(i);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // b3sum reads it.
    std::ofstream(dir / name, std::ios::binary) << input;
    std::array<std::uint8_t, 12> out{};
    blake3_keyed(key_of(key_bytes), input, out);
    expected.push_back(hex_of(out));
    // b3sum prints its results in the order of its arguments, so the names must be added in the
    // same order as the expected values.
    files += " " + name;
  }
  auto result = testing::run_command("cd " + testing::shell_quote(dir.path().string()) +
                                     " && b3sum --keyed --length 12 --no-names" + files + " < key");
  ASSERT_EQ(result.exit_code, 0);
  std::istringstream lines(result.out);
  std::string line;
  std::size_t index = 0;
  while (std::getline(lines, line)) {
    // Stops before a surplus line would index past the end of expected; the comparison after the
    // loop catches missing lines.
    ASSERT_LT(index, expected.size());
    EXPECT_EQ(line, expected[index]) << "input " << index;
    ++index;
  }
  EXPECT_EQ(index, expected.size());
}

TEST(AesGcm, NistEncryptExtIv256Cases) {
  int checked = 0;
  for (const RspCase& c : read_rsp(kVectors / "ciphers/AES/GCM/gcmEncryptExtIV256.rsp")) {
    if (!is_full_gcm_case(c)) continue;
    auto sealed = aes256_gcm_seal(aes_key(c.fields.at("Key")), gcm_nonce(c.fields.at("IV")),
                                  from_hex(c.fields.at("AAD")), from_hex(c.fields.at("PT")));
    ASSERT_TRUE(sealed.has_value());
    // The sealed bytes are the ciphertext with the tag behind it, which is why the two fields are
    // joined here and in the decrypt test.
    EXPECT_EQ(hex_of(*sealed), c.fields.at("CT") + c.fields.at("Tag")) << "Count " << c.fields.at("Count");
    ++checked;
  }
  // The exact count keeps the test from passing when the parser or the filter lets cases drop out.
  EXPECT_EQ(checked, 375);
}

TEST(AesGcm, NistDecrypt256CasesOpenOrFail) {
  int opened = 0;
  int refused = 0;
  for (const RspCase& c : read_rsp(kVectors / "ciphers/AES/GCM/gcmDecrypt256.rsp")) {
    if (!is_full_gcm_case(c)) continue;
    auto plain =
        aes256_gcm_open(aes_key(c.fields.at("Key")), gcm_nonce(c.fields.at("IV")),
                        from_hex(c.fields.at("AAD")), from_hex(c.fields.at("CT") + c.fields.at("Tag")));
    if (c.fail) {
      EXPECT_FALSE(plain.has_value()) << "Count " << c.fields.at("Count");
      ++refused;
    } else {
      ASSERT_TRUE(plain.has_value()) << "Count " << c.fields.at("Count");
      // PT is read in this branch alone, because at() throws for a case without that field.
      EXPECT_EQ(hex_of(plain->view()), c.fields.at("PT"));
      ++opened;
    }
  }
  EXPECT_EQ(opened, 184);
  EXPECT_EQ(refused, 191);
}

TEST(AesGcm, GcmPaperTestCases13To16) {
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de657ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
      "6393ba7a0abcc9f662898015ad";
  struct Case {
    int number;
    std::string key, iv, aad, plain, cipher, tag;
  };
  // Case 16 keeps the first 120 hex digits of the case 15 texts, 60 bytes, so its last block holds
  // 12 bytes and not 16; it is also the one case here with additional data.
  const std::vector<Case> cases = {
      {13, std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {14, std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {15, k15, "cafebabefacedbaddecaf888", "", p15, c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {16, k15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", p15.substr(0, 120),
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    auto sealed = aes256_gcm_seal(aes_key(c.key), gcm_nonce(c.iv), from_hex(c.aad), from_hex(c.plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex_of(*sealed), c.cipher + c.tag) << "test case " << c.number;
    auto plain = aes256_gcm_open(aes_key(c.key), gcm_nonce(c.iv), from_hex(c.aad), *sealed);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(hex_of(plain->view()), c.plain);
  }
}

TEST(Sha256, NistShortAndLongMessages) {
  int checked = 0;
  for (std::string file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
    for (const RspCase& c : read_rsp(kVectors / "hashes/SHA2" / file)) {
      // Len counts bits. For the empty message the response files still write "00" as Msg, which
      // from_hex would turn into one zero byte with another digest.
      std::string message = c.fields.at("Len") == "0" ? "" : from_hex(c.fields.at("Msg"));
      EXPECT_EQ(hash::sha256_hex(message), c.fields.at("MD")) << file << " Len " << c.fields.at("Len");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 65 + 64);
}

TEST(CanonicalBase64, Rfc4648Section10AndRefusals) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : accepted) {
    auto decoded = decode_canonical_base64(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, plain);
  }
  // In "Zh==" the 'h' stands for 33, binary 100001. A single byte uses its top two bits and the
  // other four must be zero, as they are in the 'g' of "Zg==".
  const std::vector<std::string> refused = {
      "",           // the empty text (RFC 4648 encodes "" as "", but no sync field is empty)
      "Zg",         // padding missing
      "Zh==",       // non-zero spare bits
      "Zg==\n",     // a line break
      "Zm9v-w==",   // URL-safe alphabet
      "Zm9v_w==",   // URL-safe alphabet
      "Zg=a",       // padding inside
      "Zm9vYg===",  // surplus padding
      "Z m9v",      // whitespace
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(decode_canonical_base64(text), std::unexpected(SealError{SealErrorKind::ProtocolViolation}))
        << text;
  }
  // At the length bound: 24 MiB of "AAAA" reads; one character more is refused
  // before it is decoded.
  std::string longest(kMaxBase64Text, 'A');
  // A run of 'A' needs no padding and has no spare bits when its length is a multiple of 4, so the
  // length is what is tried here.
  EXPECT_TRUE(decode_canonical_base64(longest).has_value());
  longest += 'A';
  EXPECT_FALSE(decode_canonical_base64(longest).has_value());
}

}  // namespace
}  // namespace orvo::core::sealed
