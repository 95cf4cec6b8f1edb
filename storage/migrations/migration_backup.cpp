#include "storage/migrations/migration_backup.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <vector>

#include "core/id/new_id.h"
#include "core/text/utf8.h"
#include "storage/sqlite/database.h"

namespace orvo::storage {
namespace {

constexpr std::string_view kBackupSuffix = ".bak";
constexpr std::size_t kUuidLength = 36;  // lower-case hyphenated
// A backup is written as ".<backup name>.tmp" and renamed once it is whole, so
// a copy cut off by a crash never lies under a backup's name. SQLite keeps
// the copy's rollback journal beside it while it writes.
constexpr std::string_view kPartialPrefix = ".";
constexpr std::string_view kPartialSuffix = ".tmp";
constexpr std::string_view kJournalSuffix = "-journal";

std::string database_name(const std::filesystem::path& database_path) {
  std::string name = database_path.filename().native();
  if (name.empty() || !core::text::is_valid_utf8(name)) name = "orvo-plen.sqlite3";
  return name;
}

// "<file>.pre-migration-v<N>-": what every backup of version N starts with.
std::string backup_prefix(const std::filesystem::path& database_path, std::uint32_t version) {
  return fmt::format("{}.pre-migration-v{}-", database_name(database_path), version);
}

// The folder a file named by `path` lies in: "." for a bare file name, whose
// parent is empty (a relative name is read against the working directory).
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path journal_of(const std::filesystem::path& file) {
  std::filesystem::path journal = file;
  journal += kJournalSuffix;
  return journal;
}

// Whether `name` is a partial backup of the database named `database`, of any
// version, or its journal: ".<file>.pre-migration-v<digits>-<uuid>.bak.tmp"
// with an optional "-journal".
bool is_partial_backup_name(std::string_view name, std::string_view database) {
  if (name.ends_with(kJournalSuffix)) name.remove_suffix(kJournalSuffix.size());
  const std::string start = fmt::format("{}{}.pre-migration-v", kPartialPrefix, database);
  const std::string end = fmt::format("{}{}", kBackupSuffix, kPartialSuffix);
  if (!name.starts_with(start) || !name.ends_with(end)) return false;
  name.remove_prefix(start.size());
  name.remove_suffix(end.size());
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits > 0 && name.size() == digits + 1 + kUuidLength && name[digits] == '-';
}

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// Whether two regular files hold the same bytes. Anything that cannot be read
// counts as different, so doubt always keeps a copy.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code size_a_error;
  std::error_code size_b_error;
  const auto size_a = std::filesystem::file_size(a, size_a_error);
  const auto size_b = std::filesystem::file_size(b, size_b_error);
  if (size_a_error || size_b_error || size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::array<char, 64 * 1024> chunk_a{};
  std::array<char, 64 * 1024> chunk_b{};
  while (true) {
    in_a.read(chunk_a.data(), chunk_a.size());
    in_b.read(chunk_b.data(), chunk_b.size());
    const std::streamsize got = in_a.gcount();
    if (got != in_b.gcount()) return false;
    if (!std::equal(chunk_a.begin(), chunk_a.begin() + got, chunk_b.begin())) return false;
    if (got < static_cast<std::streamsize>(chunk_a.size())) return in_a.eof() && in_b.eof();
  }
}

// The oldest earlier backup of the same version (UUID version 7 names sort by
// time) whose bytes equal `backup`'s.
std::optional<std::filesystem::path> identical_earlier_backup(const std::filesystem::path& backup,
                                                              const std::string& prefix) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_of(backup), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Named as the database names its folder, as a new backup is.
    std::filesystem::path path = backup;
    path.replace_filename(name);
    if (path == backup || name.size() != prefix.size() + kUuidLength + kBackupSuffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(kBackupSuffix) || !is_plain_file(path)) {
      continue;
    }
    candidates.push_back(std::move(path));
  }
  if (ec) return std::nullopt;
  std::ranges::sort(candidates);
  for (const auto& candidate : candidates) {
    if (same_bytes(candidate, backup)) return candidate;
  }
  return std::nullopt;
}

// Removes what a copy cut off by a crash left beside the database. Only the
// opener that holds the database's write lock makes a backup, so no partial
// copy of this database is being written meanwhile. A file that cannot be
// removed stays; it is never taken for a backup.
void remove_partial_backups(const std::filesystem::path& database_path) {
  const std::string database = database_name(database_path);
  std::vector<std::filesystem::path> leftovers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_of(database_path), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (is_partial_backup_name(path.filename().native(), database) && is_plain_file(path))
      leftovers.push_back(path);
  }
  for (const auto& leftover : leftovers) std::filesystem::remove(leftover, ec);
}

void remove_partial(const std::filesystem::path& partial) {
  std::error_code ec;
  std::filesystem::remove(journal_of(partial), ec);
  std::filesystem::remove(partial, ec);
}

}  // namespace

std::string migration_backup_name(const std::filesystem::path& database_path, std::uint32_t version,
                                  std::string_view uuid) {
  return fmt::format("{}{}{}", backup_prefix(database_path, version), uuid, kBackupSuffix);
}

StorageResult<std::filesystem::path> create_migration_backup(const std::filesystem::path& database_path,
                                                             std::uint32_t version) {
  remove_partial_backups(database_path);
  const std::string name = migration_backup_name(database_path, version, core::new_id());
  std::filesystem::path backup = database_path;
  backup.replace_filename(name);
  std::filesystem::path partial = database_path;
  partial.replace_filename(fmt::format("{}{}{}", kPartialPrefix, name, kPartialSuffix));
  const auto copied = [&]() -> StorageResult<void> {
    // Read-only: the copy never writes the database it copies. Readers are
    // not held off by a writer (WAL) or by a reserved lock (rollback journal).
    Database source = TRY(Database::open(database_path, OpenMode::ReadOnly));
    TRY(source.execute("PRAGMA busy_timeout = 5000"));
    return source.backup_to(partial);
  }();
  if (!copied) {
    remove_partial(partial);
    return std::unexpected(copied.error());
  }
  if (auto earlier = identical_earlier_backup(partial, backup_prefix(database_path, version))) {
    std::error_code ec;
    // Only the copy just made is ever removed; if that fails, both stay.
    if (std::filesystem::remove(partial, ec) && !ec) return *std::move(earlier);
  }
  // The copy's last transaction was synced before its connection closed, so
  // the name is given to a whole file. A lost rename leaves the partial
  // name, which the next backup removes.
  std::error_code renamed;
  std::filesystem::rename(partial, backup, renamed);
  if (renamed) {
    remove_partial(partial);
    return std::unexpected(StorageError::sqlite(
        {SQLITE_IOERR, SQLITE_IOERR, fmt::format("cannot name the backup {}: {}", name, renamed.message())}));
  }
  return backup;
}

}  // namespace orvo::storage
