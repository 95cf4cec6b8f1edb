/*
 * Tests the SHA-256 helpers for identifiers, single files and whole directory trees. File and tree
 * digests are compared with those a Python script computes over the same directory, so the
 * expected values do not come from the C++ code under test. The other tests fix the limits: which
 * identifiers are refused, that symbolic links are refused, and how deep a tree may nest.
 */
#include "desktop/workspace_profiles/profile_hashing.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <random>
#include <sstream>

#include "core/hash/sha256.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/support/result_assertions.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// files maps a file name to its hex digest, and tree holds the one digest for the whole directory.
// Both stay empty when the script prints nothing.
struct ReferenceHashes {
  std::map<std::string, std::string> files;
  std::string tree;
};

// Python's hashlib over the same directory (tests/reference/profile_hash_reference.py).
ReferenceHashes python_reference(const fs::path& directory) {
  std::string command = "python3 '" + std::string(ORVO_SOURCE_DIR) +
                        "/tests/reference/profile_hash_reference.py' '" + directory.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    ::pclose(pipe);
  }
  ReferenceHashes hashes;
  std::istringstream lines(output);
  std::string kind;
  // A line holds either "file", a name and a digest, or another word and the tree digest. Fields
  // are split at whitespace, so names of test files must not contain spaces.
  while (lines >> kind) {
    if (kind == "file") {
      std::string name, hex;
      lines >> name >> hex;
      hashes.files[name] = hex;
    } else {
      lines >> hashes.tree;
    }
  }
  return hashes;
}

// Starts the walk as for a root directory, with an empty prefix and depth 0. The digest can be
// taken only once, after the walk has fed everything into the state.
std::string tree_hash(const fs::path& directory) {
  core::hash::Sha256 state;
  EXPECT_TRUE(hash_regular_tree(state, directory, "", 0).has_value());
  return hex_digest(state.finish());
}

TEST(ProfileHashing, IdentifierRules) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The limit of 4,096 is inclusive. Text made up of blanks is refused, and U+3000, the
  // ideographic space, counts as a blank. The explicit length of 3 keeps the NUL byte and the "b"
  // in the string, which would otherwise end after "a".
  const Case cases[] = {
      {"abc", true},
      {" abc", true},
      {std::string(4096, 'x'), true},
      {"", false},
      {"   \t\u3000", false},
      {std::string("a\0b", 3), false},
      {std::string(4097, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto hashed = hash_identifier(c.text);
    ASSERT_EQ(hashed.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*hashed, core::hash::sha256_hex(c.text));
    } else {
      EXPECT_EQ(hashed.error().kind(), WorkspaceProfileErrc::InvalidIdentifier);
      EXPECT_EQ(hashed.error().event_code(), "profile_identifier_invalid");
    }
  }
  EXPECT_EQ(VALUE_OR_FAIL(hash_identifier("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A leading space is accepted and hashed as given, so trimming the text would merge two distinct
  // identifiers.
  EXPECT_NE(VALUE_OR_FAIL(hash_identifier("abc")), VALUE_OR_FAIL(hash_identifier(" abc")));
}

TEST(ProfileHashing, FilesAndTreesAgreeWithPythonHashlib) {
  TempDir dir;
  std::mt19937 random(20261213);
  // This makes 204,807 bytes, or 3,200 SHA-256 blocks of 64 bytes plus 7, so the last block is a
  // partial one. The fixed seed gives the same bytes on each run.
  std::string big(200 * 1024 + 7, '\0');
  for (char& c : big) c = static_cast<char>(random());
  write_file(dir.path() / "empty", "");
  write_file(dir.path() / "big.bin", big);
  // "B" sorts before "a" by byte value but after it when case is ignored, so a walk in another
  // order than the script's would give another tree digest.
  write_file(dir.path() / "B", "upper");
  write_file(dir.path() / "a", "lower");
  write_file(dir.path() / "中文", "cjk");
  fs::create_directories(dir.path() / "x" / "deeper");
  write_file(dir.path() / "x" / "y", "why");
  write_file(dir.path() / "x" / "deeper" / "z", big.substr(0, 70000));
  fs::create_directories(dir.path() / "empty-dir");

  ReferenceHashes reference = python_reference(dir.path());
  // Five files lie directly in the directory; those below "x" count only towards the tree digest.
  // The check also catches a Python run that failed, as python_reference reports no error itself.
  ASSERT_EQ(reference.files.size(), 5u) << "python3 reference did not run";
  for (const auto& [name, hex] : reference.files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(VALUE_OR_FAIL(hash_file(dir.path() / name)), hex);
  }
  EXPECT_EQ(reference.files.at("empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tree_hash(dir.path()), reference.tree);
}

// Both trees have the same names and the same joined content, "xyz". Only the point where one file
// ends and the next begins differs.
TEST(ProfileHashing, FileBoundariesChangeTheTreeHash) {
  TempDir one, two;
  write_file(one.path() / "a", "xy");
  write_file(one.path() / "b", "z");
  write_file(two.path() / "a", "x");
  write_file(two.path() / "b", "yz");
  EXPECT_NE(tree_hash(one.path()), tree_hash(two.path()));
}

TEST(ProfileHashing, RefusalsOfFilesAndTrees) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_symlink("file", dir.path() / "link");
  EXPECT_EQ(hash_file(dir.path() / "link").error().detail(), "managed file is a symbolic link");
  EXPECT_TRUE(hash_file(dir.path() / "missing").error().is_not_found());
  core::hash::Sha256 state;
  EXPECT_EQ(hash_regular_tree(state, dir.path(), "", 0).error().detail(),
            "symbolic links are not allowed in source storage");

  TempDir deep;
  fs::path path = deep.path();
  // A chain of 64 nested directories is accepted, and the one added further down makes 65 and is
  // refused.
  for (int i = 0; i < 64; ++i) path /= "d";
  fs::create_directories(path);
  core::hash::Sha256 ok;
  ASSERT_OK(hash_regular_tree(ok, deep.path(), "", 0));
  fs::create_directory(path / "d");
  core::hash::Sha256 too_deep;
  EXPECT_EQ(hash_regular_tree(too_deep, deep.path(), "", 0).error().detail(),
            "source directory nesting is too deep");
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
