#pragma once
// Helpers of the profile transition tests: a crash at a named step in a child
// process, and a comparable picture of a data directory after it.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash/sha256.h"
#include "desktop/workspace_profiles/failpoint.h"
#include "desktop/workspace_profiles/profile_records.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"

namespace orvo::desktop::workspace_profiles::testing {

// Runs `work` in a child that dies with SIGKILL right after `step`; true when
// it did (false: the step was never reached, or the child ended otherwise).
inline bool killed_after_step(std::string_view step, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(std::string(kKillAfterProfileStepVariable).c_str(), std::string(step).c_str(), 1);
    enable_profile_failpoints();
    work();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// SHA-256 of the database's content as the sqlite3 program dumps it, read
// from a copy (with its log) so that the reader leaves nothing beside it;
// each (from, to) of `substitutions` is applied to the dump first, so that
// copies of one tree compare.
using Substitutions = std::vector<std::pair<std::string, std::string>>;

inline void substitute(std::string& text, const Substitutions& substitutions) {
  for (const auto& [from, to] : substitutions) {
    for (std::size_t at; !from.empty() && (at = text.find(from)) != std::string::npos;) {
      text.replace(at, from.size(), to);
    }
  }
}

inline std::string sqlite_dump_digest(const std::filesystem::path& database,
                                      const Substitutions& substitutions) {
  char pattern[] = "/tmp/orvo-dump-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return "<no dump>";
  const std::filesystem::path directory(made);
  std::filesystem::copy_file(database, directory / "copy.sqlite3");
  const std::filesystem::path wal = database.string() + "-wal";
  if (std::filesystem::exists(wal)) std::filesystem::copy_file(wal, directory / "copy.sqlite3-wal");
  const std::string command = "sqlite3 '" + (directory / "copy.sqlite3").string() + "' .dump";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(directory);
  substitute(text, substitutions);
  return text.empty() ? "<no dump>" : core::hash::sha256_hex(text);
}

// Copies the data directory `from` to `to` and points the stored file paths
// of the databases named in `databases` (relative to `to`) at the copy.
inline void copy_data_directory(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::initializer_list<std::string_view> databases) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  for (std::string_view relative : databases) {
    const std::string command = "sqlite3 '" + (to / relative).string() +
                                "' \"UPDATE source_files SET local_path = replace(local_path, '" +
                                from.string() + "', '" + to.string() +
                                "'); UPDATE attachments SET local_path = replace(local_path, '" +
                                from.string() + "', '" + to.string() + "');\"";
    if (std::system(command.c_str()) != 0) std::abort();
  }
}

// Every entry below `root` by relative path: directories as "dir", databases
// by their dump (their "-wal" and "-shm" files, SQLite's own, left out),
// guest manifests without their (random) profile id, other JSON files as
// they are, other files by SHA-256. Entries for which `opaque` answers true are listed by
// name only.
inline std::map<std::string, std::string> tree_picture(
    const std::filesystem::path& root, const std::function<bool(const std::string&)>& opaque = {}) {
  std::map<std::string, std::string> picture;
  // Stored paths name the tree's own root, and legacy archives are named
  // "<fingerprint>-<random id>" (at most one archive per tree here).
  Substitutions substitutions = {{root.string(), "<root>"}};
  const std::filesystem::path archives = root / "profiles" / ".legacy-recovered";
  if (std::filesystem::is_directory(archives)) {
    for (const auto& archive : std::filesystem::directory_iterator(archives)) {
      const std::string name = archive.path().filename().string();
      substitutions.emplace_back(name, "<archive>");
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string relative = std::filesystem::relative(entry.path(), root).string();
    substitute(relative, substitutions);
    if (relative.ends_with(".sqlite3-wal") || relative.ends_with(".sqlite3-shm")) continue;
    if (entry.is_directory()) {
      picture[relative] = "dir";
    } else if (opaque && opaque(relative)) {
      picture[relative] = "file";
    } else if (relative.ends_with(".sqlite3")) {
      picture[relative] = sqlite_dump_digest(entry.path(), substitutions);
    } else if (entry.path().filename() == "profile.json") {
      auto manifest = decode_manifest(read_file(entry.path()));
      if (manifest && manifest->kind == StoredProfileKind::Guest) manifest->profile_id = "<guest>";
      picture[relative] = manifest ? encode_manifest(*manifest) : "<unreadable manifest>";
    } else if (relative.ends_with(".json")) {
      picture[relative] = read_file(entry.path());
    } else {
      picture[relative] = core::hash::sha256_hex(read_file(entry.path()));
    }
  }
  return picture;
}

// The entries in which two pictures differ, one "name: left | right" line
// each; empty when they are equal.
inline std::string picture_difference(const std::map<std::string, std::string>& left,
                                      const std::map<std::string, std::string>& right) {
  std::string text;
  auto describe = [](const std::map<std::string, std::string>& picture, const std::string& name) {
    auto it = picture.find(name);
    return it == picture.end() ? std::string("<absent>") : it->second;
  };
  std::map<std::string, bool> names;
  for (const auto& [name, content] : left) names[name] = true;
  for (const auto& [name, content] : right) names[name] = true;
  for (const auto& [name, unused] : names) {
    if (describe(left, name) != describe(right, name)) {
      text += name + ": " + describe(left, name) + " | " + describe(right, name) + "\n";
    }
  }
  return text;
}

}  // namespace orvo::desktop::workspace_profiles::testing
