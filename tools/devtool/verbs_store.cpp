// Verbs over the profile store: open a database file the way the store does,
// or build one as an older release left it.

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <string>

#include "storage/migrations/migration_runner.h"
#include "storage/profile_store/profile_database.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

VerbResult store_open(std::string_view path, std::string& out) {
  auto opened = storage::open_profile_database(std::filesystem::path(path));
  if (!opened) return std::unexpected(opened.error().message());
  auto version = storage::schema_version(opened->database);
  if (!version) return std::unexpected(version.error().message());
  out = fmt::format("schema version {}\n", *version);
  if (opened->migration_backup_path)
    out += fmt::format("backup {}\n", opened->migration_backup_path->string());
  return {};
}

// Applies the real steps up to VERSION and stops there: no pragmas beyond
// foreign keys, no backup.
VerbResult store_build(std::string_view path, std::string_view version_text, std::string& out) {
  const std::optional<std::uint32_t> parsed = parse_decimal<std::uint32_t>(version_text);
  if (!parsed) return std::unexpected(std::string("VERSION must be a whole number"));
  const std::uint32_t target = *parsed;
  if (auto built = storage::build_profile_database_at(std::filesystem::path(path), target); !built)
    return std::unexpected(built.error().message());
  out = fmt::format("schema version {}\n", target);
  return {};
}

const VerbRegistration kStoreMigrate{
    {"store-migrate", "PATH [VERSION]",
     "open PATH as the store does (prints the version and any backup); with VERSION, stop the steps there",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() == 1) return store_open(args[0], out);
       if (args.size() == 2) return store_build(args[0], args[1], out);
       return std::unexpected(std::string("store-migrate takes PATH and an optional VERSION"));
     }}};

}  // namespace
}  // namespace orvo::devtool
