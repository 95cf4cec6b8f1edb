#pragma once
// What the updater's tests share: files read and written whole, payloads
// gzip-compressed by zlib's gzip writer, and keys and signatures made by
// Debian's minisign (key pairs without a password in a test's directory,
// signature files of a payload, prehashed by default and legacy with "-l"),
// both base64-encoded as the updater takes them.

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/text/base64.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::updater::test {

inline std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// `bytes` as one gzip member, written through `scratch`.
inline std::string gzip_test_bytes(const std::filesystem::path& scratch, std::string_view bytes) {
  gzFile file = gzopen(scratch.c_str(), "wb");
  gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(file);
  return read_test_file(scratch);
}

class MinisignSigner {
 public:
  explicit MinisignSigner(std::filesystem::path directory) : m_directory(std::move(directory)) {}

  // A new key pair `name`; answers the public key file, base64-encoded.
  std::string generate(const std::string& name) const {
    std::string command = "minisign -G -W -f -p " +
                          orvo::testing::shell_quote(public_key_file(name).string()) + " -s " +
                          orvo::testing::shell_quote(secret_key_file(name).string()) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return core::base64_encode(read_test_file(public_key_file(name)));
  }

  // The signature file of `payload` by key `name`, base64-encoded; the file
  // itself stays at signature_file().
  std::string sign(const std::string& name, const std::filesystem::path& payload,
                   const std::string& flags = "",
                   const std::string& trusted_comment = "orvo-plen 0.1.65") const {
    std::string command = "minisign -S " + flags + " -s " +
                          orvo::testing::shell_quote(secret_key_file(name).string()) + " -m " +
                          orvo::testing::shell_quote(payload.string()) + " -x " +
                          orvo::testing::shell_quote(signature_file().string()) + " -t " +
                          orvo::testing::shell_quote(trusted_comment) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return core::base64_encode(read_test_file(signature_file()));
  }

  std::filesystem::path public_key_file(const std::string& name) const {
    return m_directory / (name + ".pub");
  }
  std::filesystem::path secret_key_file(const std::string& name) const {
    return m_directory / (name + ".key");
  }
  std::filesystem::path signature_file() const { return m_directory / "payload.minisig"; }

 private:
  std::filesystem::path m_directory;
};

}  // namespace orvo::desktop::updater::test
