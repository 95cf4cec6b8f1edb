#pragma once
// FaultVfs: a SQLite VFS for tests that passes every call through to the
// default unix VFS and, when armed, fails the Nth write, sync or lock, or cuts
// the power at the Nth write or sync.
//
// A failure is transient: only the Nth call of the armed kind fails (with
// SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC or SQLITE_IOERR_LOCK); later calls
// pass. A power cut is final: from the Nth write or sync on, every write,
// sync, truncate and delete fails without touching the disk, and
// restore_after_power_cut() then puts back, in every file, the bytes written
// since that file's last sync (the VFS keeps their earlier contents in
// memory), as a machine that lost power would find its disk. Deleting a file
// counts as durable at once. Syncs never reach the disk (the VFS tracks what
// they would have made durable), which keeps fault loops fast.
//
// Apart from the armed fault, the disk can be made full: while it is, every
// write past a file's end fails with SQLITE_FULL (as SQLite answers a disk
// without free blocks), and writes within a file pass. Or it can fail: while
// it does, every write, sync and truncate fails with SQLite's I/O error for
// it, and reads pass. Both last until they are switched off again: a cause
// that goes away while the connections stay open.
//
// The VFS also counts the statement journals opened through it: a statement
// journal that the temporary-folder VFS (storage/sqlite/folder_temp_vfs.h)
// spills into a file of the folder is opened through the default VFS.
//
// Register one instance at a time, by name (open the Database with
// OpenOptions{FaultVfs::kName}) or as SQLite's default while a scope lasts.

#include <cstdint>
#include <memory>
#include <string_view>

namespace orvo::testing {

enum class FaultKind : std::uint8_t { Write, Sync, Lock, PowerCut };

std::string_view fault_kind_name(FaultKind kind);

// The causes that last until they go (FaultVfs::set_trouble): a full disk
// and a failing one.
enum class DiskTrouble : std::uint8_t { Full, Failing };
inline constexpr DiskTrouble kDiskTroubles[] = {DiskTrouble::Full, DiskTrouble::Failing};

std::string_view disk_trouble_name(DiskTrouble trouble);

class FaultVfs {
 public:
  static constexpr const char* kName = "orvo-fault";

  // Registers the VFS; as SQLite's default when `make_default`, until the
  // destructor puts the previous default back.
  explicit FaultVfs(bool make_default = false);
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Fails the `n`th (from 1) call of `kind` from now on; clears the counts.
  void arm(FaultKind kind, std::int64_t n);
  // Passes everything through again; counting goes on.
  void disarm();
  // Whether the armed fault happened since arm().
  bool fired() const;
  // Calls of `kind` since arm() (PowerCut: writes and syncs together).
  std::int64_t calls(FaultKind kind) const;
  // After a power cut: with every connection closed, puts back what was
  // written but not synced, and disarms.
  void restore_after_power_cut();
  // From now on writes past a file's end fail with SQLITE_FULL, or pass again.
  void set_disk_full(bool full);
  // From now on every write, sync and truncate fails with an I/O error, or
  // passes again.
  void set_disk_failing(bool failing);
  // set_disk_full or set_disk_failing.
  void set_trouble(DiskTrouble trouble, bool on);
  // Statement journals opened (as files) since the VFS was registered.
  std::int64_t statement_journals_opened() const;

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace orvo::testing
