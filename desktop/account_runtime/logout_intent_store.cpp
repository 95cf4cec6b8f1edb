/*
 * Keeps at most one logout intent in a small JSON file, so that a logout can be resumed after a
 * restart. Operations take a non-blocking file lock and reread the file, so decisions rest on what
 * is on disk and not on memory. A new intent is written to a sibling, renamed into place and
 * followed by a directory flush. If a flush fails, a mark in memory names the intent concerned,
 * and a later stabilize or clear can repeat just the flush.
 */
#include "desktop/account_runtime/logout_intent_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::desktop::account_runtime {

namespace fs = std::filesystem;
namespace json = core::json;
using E = AccountClientError;

namespace {

std::unexpected<AccountClientError> unavailable() { return std::unexpected(E::CoordinationUnavailable); }
std::unexpected<AccountClientError> changed() { return std::unexpected(E::SessionChanged); }

std::string_view scope_text(LogoutScope scope) {
  return scope == LogoutScope::CurrentDevice ? "current_device" : "all_devices";
}

}  // namespace

// For generation 7 on the current device the object holds schema_version 1, the id, generation 7
// and scope "current_device"; decode_logout_intent accepts exactly these four keys.
std::string encode_logout_intent(const LogoutIntent& intent) {
  json::JsonWriter w;
  w.begin_object();
  w.key("schema_version").unsigned_integer(1);
  w.key("intent_id").string(intent.intent_id);
  w.key("generation").unsigned_integer(intent.generation);
  w.key("scope").string(scope_text(intent.scope));
  w.end_object();
  return w.take();
}

// Strict on purpose: an unknown key, a version other than 1, generation 0, an id that is not a
// UUID or an unknown scope each make the whole record unreadable, reported as
// CoordinationUnavailable.
AccountResult<LogoutIntent> decode_logout_intent(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree) return unavailable();
  auto reader = json::ObjectReader::open(*tree, "struct PersistedLogoutIntent", json::UnknownKeys::Refuse);
  if (!reader) return unavailable();
  auto version_node = reader->required("schema_version");
  auto intent_id = reader->required_string("intent_id");
  auto generation_node = reader->required("generation");
  auto scope = reader->required_string("scope");
  if (!version_node || !intent_id || !generation_node || !scope || !reader->finish()) return unavailable();
  auto version = json::read_u64(**version_node);
  auto generation = json::read_u64(**generation_node);
  if (!version || *version != 1 || !generation || *generation == 0) return unavailable();
  if (!core::is_uuid_text(*intent_id)) return unavailable();
  LogoutIntent intent{*std::move(intent_id), *generation, LogoutScope::CurrentDevice};
  if (*scope == "all_devices") {
    intent.scope = LogoutScope::AllDevices;
  } else if (*scope != "current_device") {
    return unavailable();
  }
  return intent;
}

// ---- the lock ----

AccountResult<LogoutIntentFileLock> LogoutIntentFileLock::acquire(const fs::path& lock_path) {
  if (!lock_path.has_parent_path()) return unavailable();
  DurableFiles files;
  TRY(files.create_directories(lock_path.parent_path()));
  auto kind = TRY(files.lookup(lock_path));
  if (kind == EntryKind::Other) return unavailable();
  // O_NOFOLLOW refuses a symbolic link as the last path component, and the fstat below checks the
  // opened file itself, since the path may have changed after the lookup.
  core::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unavailable();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unavailable();
  // Contention is reported, never waited for.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return unavailable();
  // The lock belongs to the open descriptor, so it lasts as long as the returned object keeps that
  // open.
  return LogoutIntentFileLock(std::move(fd));
}

// ---- the store ----

std::shared_ptr<FileLogoutIntentStore> FileLogoutIntentStore::in_directory(const fs::path& directory) {
  return std::make_shared<FileLogoutIntentStore>(directory / kLogoutIntentFileName,
                                                 directory / kLogoutIntentLockFileName,
                                                 std::make_shared<FilesystemLogoutIntentDirectorySync>());
}

AccountResult<fs::path> FileLogoutIntentStore::directory() const {
  if (!m_intent_path.has_parent_path()) return unavailable();
  return m_intent_path.parent_path();
}

AccountResult<std::optional<LogoutIntent>> FileLogoutIntentStore::load_unlocked() const {
  auto bytes = TRY(m_files.read_guarded(m_intent_path, kMaxLogoutIntentBytes));
  // A missing file is a normal answer, not an error; a file that cannot be decoded is an error.
  if (!bytes) return std::optional<LogoutIntent>();
  return std::optional<LogoutIntent>(TRY(decode_logout_intent(*bytes)));
}

// Call with the file lock held, otherwise the answer may be outdated by the time it is used.
AccountResult<void> FileLogoutIntentStore::require_current(const LogoutIntent& intent) const {
  auto current = TRY(load_unlocked());
  if (!current || *current != intent) return changed();
  return {};
}

AccountResult<std::optional<LogoutIntent>> FileLogoutIntentStore::load() {
  auto lock = TRY(LogoutIntentFileLock::acquire(m_lock_path));
  return load_unlocked();
}

AccountResult<bool> FileLogoutIntentStore::persist(const LogoutIntent& intent) {
  auto lock = TRY(LogoutIntentFileLock::acquire(m_lock_path));
  // Any readable intent blocks a new one, even an equal one; an unreadable file fails here too and
  // is not overwritten.
  if (TRY(load_unlocked())) return changed();
  fs::path dir = TRY(directory());
  TRY(m_files.create_directories(dir));
  const fs::path temporary = labelled_sibling(m_intent_path, "tmp");
  TRY(m_files.write_new(temporary, encode_logout_intent(intent)));
  // A rename would silently replace an existing file, so the target is checked once more just
  // before it.
  auto present = m_files.lookup(m_intent_path);
  if (!present || *present != EntryKind::Absent) {
    m_files.discard(temporary);
    return present ? changed() : unavailable();
  }
  if (!m_files.rename(temporary, m_intent_path)) {
    m_files.discard(temporary);
    return unavailable();
  }
  // False means the flush succeeded. True means the file is in place but the flush failed, and the
  // mark lets stabilize finish it.
  if (m_directory_sync->sync(dir)) return false;
  std::lock_guard marks(m_marks);
  m_unconfirmed_persist = intent;
  return true;
}

AccountResult<void> FileLogoutIntentStore::stabilize(const LogoutIntent& intent) {
  auto lock = TRY(LogoutIntentFileLock::acquire(m_lock_path));
  TRY(require_current(intent));
  std::lock_guard marks(m_marks);
  // Only the intent whose flush is outstanding in this store object qualifies.
  if (m_unconfirmed_persist != intent) return changed();
  fs::path dir = TRY(directory());
  TRY(m_directory_sync->sync(dir));
  m_unconfirmed_persist.reset();
  return {};
}

AccountResult<void> FileLogoutIntentStore::run_if_current(const LogoutIntent& intent,
                                                          const LogoutIntentAction& action) {
  auto lock = TRY(LogoutIntentFileLock::acquire(m_lock_path));
  TRY(require_current(intent));
  // The file lock is held during the action, so the action must not call back into the store: a
  // second acquire opens another descriptor and is refused, even in the same process.
  return action();
}

AccountResult<void> FileLogoutIntentStore::clear(const LogoutIntent& intent) {
  auto lock = TRY(LogoutIntentFileLock::acquire(m_lock_path));
  fs::path dir = TRY(directory());
  std::lock_guard marks(m_marks);
  auto current = TRY(load_unlocked());
  if (!current) {
    // Only the flush of an earlier removal (or move into place) is left.
    if (m_unconfirmed_clear != intent && m_unconfirmed_persist != intent) return changed();
    TRY(m_directory_sync->sync(dir));
    m_unconfirmed_clear.reset();
    m_unconfirmed_persist.reset();
    return {};
  }
  // A file that is present while a removal is still marked as unconfirmed contradicts that mark,
  // so nothing is removed.
  if (*current != intent || m_unconfirmed_clear) return changed();
  TRY(m_files.remove(m_intent_path));
  // Marked between removal and flush: if the flush fails, the next clear finds no file, recognizes
  // the intent by this mark and only flushes.
  m_unconfirmed_clear = intent;
  TRY(m_directory_sync->sync(dir));
  m_unconfirmed_clear.reset();
  m_unconfirmed_persist.reset();
  return {};
}

AccountResult<void> FileLogoutIntentStore::discard_unreadable() {
  fs::path dir = TRY(directory());
  // This is a trial whose lock is released again at once. Only an entry that is not a regular file
  // is moved aside, so that the acquire below can create a fresh lock file.
  if (!LogoutIntentFileLock::acquire(m_lock_path)) {
    auto kind = TRY(m_files.lookup(m_lock_path));
    if (kind != EntryKind::Absent) {
      // A regular file is normally a lock another holder has.
      if (kind == EntryKind::Regular) return unavailable();
      fs::path aside = m_lock_path;
      aside += ".quarantine-" + core::new_id();
      TRY(m_files.rename(m_lock_path, aside));
      TRY(m_directory_sync->sync(m_lock_path.parent_path()));
    }
  }
  auto lock = TRY(LogoutIntentFileLock::acquire(m_lock_path));
  auto current = load_unlocked();
  if (current) {
    // No file is left to discard, so the call succeeds.
    if (!*current) return {};
    return changed();  // a readable intent is never discarded
  }
  const fs::path aside = labelled_sibling(m_intent_path, "quarantine");
  // A failed rename is acceptable only if the file has disappeared, since then nothing unreadable
  // remains.
  if (!m_files.rename(m_intent_path, aside)) {
    auto left = m_files.lookup(m_intent_path);
    if (!left || *left != EntryKind::Absent) return unavailable();
  }
  return m_directory_sync->sync(dir);
}

}  // namespace orvo::desktop::account_runtime
