#include "desktop/workspace_profiles/managed_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

void expect_unsafe(const WorkspaceProfileResult<void>& result, std::string_view detail) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WorkspaceProfileErrc::UnsafeFilesystem);
  EXPECT_EQ(result.error().detail(), detail);
}

fs::path nest(const fs::path& top, int levels) {
  fs::path path = top;
  for (int i = 0; i < levels; ++i) path /= "d";
  fs::create_directories(path);
  return path;
}

TEST(ProfileLock, RefusesALinkOrADirectoryAndReusesARegularFile) {
  TempDir dir;
  fs::path lock_path = dir.path() / ".workspace-profiles.lock";
  fs::create_symlink("elsewhere", lock_path);
  auto linked = ProfileLock::acquire(dir.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().detail(), "managed file is a symbolic link");
  fs::remove(lock_path);
  fs::create_directory(lock_path);
  auto directory = ProfileLock::acquire(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().detail(), "managed file is not a regular file");
  fs::remove(lock_path);
  write_file(lock_path, "kept");
  { auto lock = VALUE_OR_FAIL(ProfileLock::acquire(dir.path())); }
  EXPECT_EQ(read_file(lock_path), "kept");
}

TEST(ProfileLock, NewLockFileIsPrivate) {
  TempDir dir;
  { auto lock = VALUE_OR_FAIL(ProfileLock::acquire(dir.path())); }
  EXPECT_EQ(mode_of(dir.path() / ".workspace-profiles.lock"), 0600u);
}

TEST(ProfileLock, SecondAcquisitionWaitsForTheFirstToBeDropped) {
  TempDir dir;
  std::atomic<bool> released{false};
  std::atomic<bool> second_saw_release{false};
  std::jthread second;
  {
    auto first = VALUE_OR_FAIL(ProfileLock::acquire(dir.path()));
    second = std::jthread([&] {
      auto lock = ProfileLock::acquire(dir.path());
      second_saw_release = lock.has_value() && released.load();
    });
    released = true;
  }
  second.join();
  EXPECT_TRUE(second_saw_release.load());
}

TEST(ManagedFiles, DanglingLinkExistsAndBlocksANewFile) {
  TempDir dir;
  fs::path link = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "missing", link);
  EXPECT_TRUE(VALUE_OR_FAIL(path_exists(link)));
  auto written = write_new_file(link, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is_already_exists());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ManagedFiles, NewFilesAndDirectoriesArePrivate) {
  TempDir dir;
  ASSERT_OK(write_new_file(dir.path() / "f", "bytes"));
  EXPECT_EQ(mode_of(dir.path() / "f"), 0600u);
  ASSERT_OK(create_new_directory(dir.path() / "one"));
  EXPECT_EQ(mode_of(dir.path() / "one"), 0700u);
  ASSERT_OK(ensure_managed_directory(dir.path() / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  auto again = create_new_directory(dir.path() / "one");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_already_exists());
  expect_unsafe(create_new_directory("relative-without-parent"), "managed path has no parent");
}

TEST(ManagedFiles, EntriesAreSortedByBytesAndNamesAreChecked) {
  TempDir dir;
  for (const char* name : {"b", "B", "ab", "a", "é"}) write_file(dir.path() / name, "");
  auto entries = VALUE_OR_FAIL(read_sorted_entries(dir.path()));
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "é"}));

  struct Case {
    std::string name;
    std::string_view detail;
  };
  const Case cases[] = {{"back\\slash", "invalid profile entry name"}, {"bad\xff", "non-UTF-8 filename"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    TempDir other;
    write_file(other.path() / c.name, "");
    auto listed = read_sorted_entries(other.path());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().detail(), c.detail);
  }
}

TEST(ManagedFiles, TreeDepthLimitIsSixtyFourLevels) {
  TempDir ok;
  nest(ok.path(), 64);
  ASSERT_OK(validate_regular_tree(ok.path(), 0));
  TempDir deep;
  nest(deep.path(), 65);
  expect_unsafe(validate_regular_tree(deep.path(), 0), "profile directory nesting is too deep");
}

TEST(ManagedFiles, TreeRefusesLinksAndSpecialFilesAndRemovesNothing) {
  TempDir dir;
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "inner");
  write_file(tree / "inner" / "file", "x");
  fs::create_symlink("file", tree / "inner" / "link");
  expect_unsafe(remove_regular_tree(tree), "symbolic links are not allowed in profiles");
  EXPECT_TRUE(fs::exists(tree / "inner" / "file"));

  fs::remove(tree / "inner" / "link");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  expect_unsafe(validate_regular_tree(tree, 0), "only regular files and directories are allowed in profiles");
  fs::remove(tree / "fifo");
  ASSERT_OK(remove_regular_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
}

TEST(ManagedFiles, IncompleteStageRemoval) {
  TempDir dir;
  ASSERT_OK(remove_incomplete_stage(dir.path() / "absent"));
  write_file(dir.path() / "file", "x");
  expect_unsafe(remove_incomplete_stage(dir.path() / "file"), "managed directory is not a directory");
  EXPECT_TRUE(fs::exists(dir.path() / "file"));
}

TEST(ManagedFiles, RenameNeverReplacesAnExistingEntry) {
  TempDir dir;
  fs::create_directory(dir.path() / "source");
  write_file(dir.path() / "source" / "kept", "x");
  fs::create_directory(dir.path() / "target");
  auto refused = rename_new_directory(dir.path() / "source", dir.path() / "target");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_already_exists());
  EXPECT_EQ(refused.error().detail(), "profile target exists");
  EXPECT_TRUE(fs::exists(dir.path() / "source" / "kept"));
  ASSERT_OK(rename_new_directory(dir.path() / "source", dir.path() / "moved"));
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / "kept"));
}

TEST(ManagedFiles, JsonReplaceRefusesLinksAndReplacesWithAPrivateFile) {
  TempDir dir;
  write_file(dir.path() / "real.json", "{}");
  fs::create_symlink("real.json", dir.path() / "state.json");
  expect_unsafe(write_json_replace(dir.path() / "state.json", "{\"a\":1}"),
                "managed file is a symbolic link");
  EXPECT_EQ(read_file(dir.path() / "real.json"), "{}");

  fs::create_directory(dir.path() / "real-dir");
  fs::create_symlink("real-dir", dir.path() / "linked-dir");
  expect_unsafe(write_json_replace(dir.path() / "linked-dir" / "x.json", "{}"),
                "managed directory is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dir.path() / "real-dir"));

  write_file(dir.path() / "open.json", "{\"old\":true}");
  ::chmod((dir.path() / "open.json").c_str(), 0644);
  ASSERT_OK(write_json_replace(dir.path() / "open.json", "{\"new\":true}"));
  EXPECT_EQ(read_file(dir.path() / "open.json"), "{\"new\":true}");
  EXPECT_EQ(mode_of(dir.path() / "open.json"), 0600u);
  // Only the target and the other fixtures remain: no temporary sibling.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST(ManagedFiles, StateFileSizeLimits) {
  TempDir dir;
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{16384, true}, Case{16385, false}}) {
    SCOPED_TRACE(c.size);
    fs::path path = dir.path() / ("f" + std::to_string(c.size));
    write_file(path, std::string(c.size, ' '));
    auto read = read_json_file(path);
    EXPECT_EQ(read.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(read.error().detail(), "metadata file size is invalid");
    }
  }
}

TEST(ManagedFiles, TreeCopyIsCompleteAndRefusesLinks) {
  TempDir dir;
  fs::path source = dir.path() / "src";
  fs::create_directories(source / "x");
  write_file(source / "b", "bee");
  write_file(source / "x" / "y", "why");
  ASSERT_OK(copy_regular_tree(source, dir.path() / "copy", 0));
  EXPECT_EQ(read_file(dir.path() / "copy" / "x" / "y"), "why");
  EXPECT_EQ(mode_of(dir.path() / "copy" / "b"), 0600u);
  fs::create_symlink("b", source / "link");
  expect_unsafe(copy_regular_tree(source, dir.path() / "copy2", 0),
                "symbolic links are not allowed in source storage");
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
