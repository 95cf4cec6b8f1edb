#include "storage/migrations/migration_backup.h"

#include <fmt/format.h>

#include "core/id/new_id.h"
#include "core/text/utf8.h"

namespace orvo::storage {

std::string migration_backup_name(const std::filesystem::path& database_path, std::uint32_t version,
                                  std::string_view uuid) {
  std::string name = database_path.filename().native();
  if (name.empty() || !core::text::is_valid_utf8(name)) name = "orvo-plen.sqlite3";
  return fmt::format("{}.pre-migration-v{}-{}.bak", name, version, uuid);
}

StorageResult<std::filesystem::path> create_migration_backup(Database& db,
                                                             const std::filesystem::path& database_path,
                                                             std::uint32_t version) {
  std::filesystem::path backup = database_path;
  backup.replace_filename(migration_backup_name(database_path, version, core::new_id()));
  TRY(db.backup_to(backup));
  return backup;
}

}  // namespace orvo::storage
