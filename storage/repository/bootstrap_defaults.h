#pragma once
// The records every profile database holds once a store handle exists: one
// default workspace, one default device and an inbox document in that
// workspace. Opening a store makes them when they are missing and settles
// which rows they are.

#include <string>

#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::string_view kDefaultWorkspaceName = "My Workspace";
// The local default device; the name the sync service is told is set by sync.
inline constexpr std::string_view kDefaultDeviceName = "This Device";
inline constexpr std::string_view kInboxTitle = "快速记录";

// The identifiers settled while a store opens. The workspace and device stay
// fixed for the handle's life; the inbox changes when quick capture or sync
// installs another inbox document.
struct BootstrapState {
  std::string workspace_id;
  std::string device_id;
  std::string inbox_document_id;
  friend bool operator==(const BootstrapState&, const BootstrapState&) = default;
};

// Picks the default workspace (the one marked default, else the oldest by
// created_at, then id; a new "My Workspace" when there is none) and marks
// exactly it default; the same for the device; finds the workspace's inbox
// whatever its status, or creates "快速记录" with one empty paragraph at
// position 0. Existing rows are never rewritten, and an inbox that was found
// never gets a new block. One reading of `clock` (the store's) serves every
// row.
// First reads, in one read transaction, whether all of that is already so;
// only when something is missing does it take the write lock and settle it
// in one write transaction. Opening a complete store therefore never waits
// for a writer on another connection.
// Errors: Sqlite, Domain (the first block refused); the write transaction is
// rolled back and nothing of it stays.
[[nodiscard]] StorageResult<BootstrapState> bootstrap_defaults(Database& db, const ChangeClock& clock);

}  // namespace orvo::storage
