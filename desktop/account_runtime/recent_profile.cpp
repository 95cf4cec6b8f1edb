/*
 * Keeps one JSON profile on disk and replaces it in steps that can be undone or completed after a
 * crash. A rewrite first settles an earlier one, puts down a pending record holding the old
 * profile, swaps the new profile in, then turns the record to committed and removes it. Recovery
 * reads that record: pending brings the old profile back, committed keeps the new one if its hash
 * matches. The directory flushes between the renames fix their order on disk. The store holds no
 * lock of its own, and rewrites in one directory share one record name.
 */
#include "desktop/account_runtime/recent_profile.h"

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::desktop::account_runtime {

namespace fs = std::filesystem;
namespace json = core::json;
using E = AccountClientError;

namespace {

std::unexpected<AccountClientError> unavailable() { return std::unexpected(E::CoordinationUnavailable); }

// Only bounds the number to 0..255; callers compare it with 1 themselves, so a 2 passes here and
// is refused there.
AccountResult<std::uint64_t> read_schema_version(json::ObjectReader& reader) {
  auto node = reader.required("schema_version");
  if (!node) return unavailable();
  auto version = json::read_u64(**node);
  if (!version || *version > 255) return unavailable();
  return *version;
}

// A profile object, valid or CoordinationUnavailable.
AccountResult<RecentAccountProfile> read_profile(const json::Node& node) {
  auto reader = json::ObjectReader::open(node, "struct RecentAccountProfile", json::UnknownKeys::Refuse);
  if (!reader) return unavailable();
  std::uint64_t version = TRY(read_schema_version(*reader));
  auto account_node = reader->required("account");
  auto active = reader->optional_string("active_organization_id");
  // finish() completes the strict read, so a profile with a key not asked for above is refused
  // rather than partly understood.
  if (!account_node || !active || !reader->finish()) return unavailable();
  auto account = account::read_account_me(**account_node);
  if (!account) return unavailable();
  if (version != 1 || core::text::is_blank(account->user.id)) return unavailable();
  return RecentAccountProfile{*std::move(account), *std::move(active)};
}

// Shared by the profile file and the "previous" member of the recovery record, so read_profile can
// read both. A missing organization is written as null, keeping the key in place.
void write_profile(json::JsonWriter& w, const RecentAccountProfile& profile) {
  w.begin_object();
  w.key("schema_version").unsigned_integer(1);
  w.key("account").raw(account::account_me_json(profile.account));
  w.key("active_organization_id");
  if (profile.active_organization_id) {
    w.string(*profile.active_organization_id);
  } else {
    w.null();
  }
  w.end_object();
}

// Checks the form only: 64 hexadecimal digits, with either letter case accepted.
bool lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The recovery record in any of its forms: empty (pending, nothing before), a
// record, or a bare profile (pending, that profile before).
AccountResult<RecentAccountProfileRecovery> interpret_recovery(std::string_view bytes) {
  // A zero-byte record is not the same as no record: it yields the default recovery, pending with
  // no previous profile, and restoring that deletes the profile in place.
  if (bytes.empty()) return RecentAccountProfileRecovery{};
  auto tree = json::parse(bytes);
  if (!tree || tree->type != json::NodeType::Object) return unavailable();
  bool has_phase = false;
  // The "phase" key tells the two object forms apart. A bare profile cannot carry it, because
  // read_profile refuses unknown keys.
  for (const json::Member& member : tree->members) has_phase = has_phase || member.key == "phase";
  if (!has_phase) {
    RecentAccountProfile previous = TRY(read_profile(*tree));
    return RecentAccountProfileRecovery{RecoveryPhase::Pending, std::move(previous), {}};
  }
  auto reader =
      json::ObjectReader::open(*tree, "struct RecentAccountProfileRecovery", json::UnknownKeys::Refuse);
  if (!reader) return unavailable();
  std::uint64_t version = TRY(read_schema_version(*reader));
  auto phase = reader->required_string("phase");
  auto previous_node = reader->optional("previous");
  auto hash = reader->required_string("next_profile_sha256");
  if (!phase || !previous_node || !hash || !reader->finish() || version != 1) return unavailable();
  RecentAccountProfileRecovery recovery;
  if (*phase == "pending") {
    recovery.phase = RecoveryPhase::Pending;
  } else if (*phase == "committed") {
    recovery.phase = RecoveryPhase::Committed;
    // The hash is checked only for a committed record, since a pending one is rolled back without
    // looking at it.
    if (!lower_hex_64(*hash)) return unavailable();
  } else {
    return unavailable();
  }
  // A null node leaves previous empty, meaning that no profile existed before the rewrite.
  if (*previous_node != nullptr) recovery.previous = TRY(read_profile(**previous_node));
  recovery.next_profile_sha256 = *std::move(hash);
  return recovery;
}

}  // namespace

AccountResult<std::string> encode_recent_account_profile(const RecentAccountProfile& profile) {
  json::JsonWriter w;
  write_profile(w, profile);
  std::string bytes = w.take();
  if (bytes.size() > kMaxRecentProfileBytes) return unavailable();
  return bytes;
}

AccountResult<RecentAccountProfile> decode_recent_account_profile(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree) return unavailable();
  return read_profile(*tree);
}

AccountResult<std::string> encode_recent_account_profile_recovery(
    const RecentAccountProfileRecovery& recovery) {
  json::JsonWriter w;
  w.begin_object();
  w.key("schema_version").unsigned_integer(1);
  w.key("phase").string(recovery.phase == RecoveryPhase::Pending ? "pending" : "committed");
  w.key("previous");
  if (recovery.previous) {
    write_profile(w, *recovery.previous);
  } else {
    w.null();
  }
  w.key("next_profile_sha256").string(recovery.next_profile_sha256);
  w.end_object();
  std::string bytes = w.take();
  // The same limit recover_in reads with, applied to the whole record including the embedded
  // profile, so an oversized record is refused before it reaches the disk.
  if (bytes.size() > kMaxRecentProfileBytes) return unavailable();
  return bytes;
}

std::string recent_account_profile_sha256(std::string_view bytes) { return core::hash::sha256_hex(bytes); }

// ---- the store ----

AccountResult<void> RecentProfileStore::quarantine(const fs::path& path, const fs::path& directory) const {
  // The leading dot is added only where it is missing, so both files end up hidden. The fresh id
  // keeps an earlier quarantined file from being replaced.
  std::string name = path.filename().string();
  if (!name.starts_with('.')) name.insert(0, 1, '.');
  name += ".quarantine-";
  name += core::new_id();
  TRY(m_files.rename(path, directory / name));
  return m_files.sync_directory(directory);
}

// Puts the disk back to the state before the rewrite. It can be repeated: a crash part way leaves
// the record, and the next recovery runs the same restore again.
AccountResult<void> RecentProfileStore::restore_previous(
    const fs::path& profile, const fs::path& directory,
    const std::optional<RecentAccountProfile>& previous) const {
  if (!previous) {
    auto kind = TRY(m_files.lookup(profile));
    // Having no previous profile means the one in place must go, but only a regular file is
    // deleted; an absent one is already the wanted state.
    if (kind == EntryKind::Other) return unavailable();
    if (kind == EntryKind::Regular) TRY(m_files.remove(profile));
  } else {
    std::string bytes = TRY(encode_recent_account_profile(*previous));
    fs::path temporary = labelled_sibling(profile, "restore");
    TRY(m_files.write_new(temporary, bytes));
    if (auto renamed = m_files.rename(temporary, profile); !renamed) {
      m_files.discard(temporary);
      return renamed;
    }
  }
  // The restored profile is flushed before the record is removed. In the other order a crash could
  // lose the record while the new, uncommitted profile is still in place.
  TRY(m_files.sync_directory(directory));
  TRY(m_files.remove(directory / kRecentProfileRecoveryFileName));
  (void)m_files.sync_directory(directory);
  return {};
}

// Returns success when nothing is left to settle: no record, a finished restore, a confirmed
// commit, or a record moved aside. In the last case the profile is left as it stands.
AccountResult<void> RecentProfileStore::recover_in(const fs::path& profile, const fs::path& directory,
                                                   bool quarantine_unreadable) const {
  const fs::path record = directory / kRecentProfileRecoveryFileName;
  // Only a regular file is ever moved aside; a link or anything else fails.
  auto set_aside = [&]() -> AccountResult<void> {
    auto kind = TRY(m_files.lookup(record));
    if (!quarantine_unreadable || kind != EntryKind::Regular) return unavailable();
    return quarantine(record, directory);
  };
  auto bytes = m_files.read_guarded(record, kMaxRecentProfileBytes);
  if (!bytes) return set_aside();
  // No record exists, so no rewrite is unsettled.
  if (!*bytes) return {};
  auto recovery = interpret_recovery(**bytes);
  if (!recovery) return set_aside();
  if (recovery->phase == RecoveryPhase::Pending)
    return restore_previous(profile, directory, recovery->previous);

  // Committed: the new profile must be the one in place.
  auto current = m_files.read_guarded(profile, kMaxRecentProfileBytes);
  // The hash is taken over the bytes as stored, not over a re-encoded profile, so a change in key
  // order or spacing counts as a mismatch.
  bool matches = current && *current && decode_recent_account_profile(**current) &&
                 recent_account_profile_sha256(**current) == recovery->next_profile_sha256;
  if (!matches) return set_aside();
  (void)m_files.remove(record);
  (void)m_files.sync_directory(directory);
  // Removing the record may fail without harm to the result: left behind, it still matches the
  // profile and is settled the same way next time.
  return {};
}

AccountResult<void> RecentProfileStore::recover() const {
  if (!m_path) return {};
  if (!m_path->has_parent_path()) return unavailable();
  // Passing false leaves a record that does not read where it is and reports failure; only persist
  // moves one aside.
  return recover_in(*m_path, m_path->parent_path(), false);
}

std::optional<RecentAccountProfile> RecentProfileStore::read_at_startup() const {
  // If recovery fails the profile is not read at all, because it may belong to a rewrite that was
  // never committed.
  if (!m_path || !recover()) return std::nullopt;
  auto bytes = m_files.read_guarded(*m_path, kMaxRecentProfileBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto profile = decode_recent_account_profile(**bytes);
  if (!profile) return std::nullopt;
  return *std::move(profile);
}

// What a crash leaves depends on the record. Before the swap it is pending beside the old profile,
// after the swap pending beside the new one, and both restore the old profile. Once committed is
// in place, recovery keeps the new one.
AccountResult<void> RecentProfileStore::persist(const RecentAccountProfile& profile) const {
  if (!m_path) return {};
  if (!m_path->has_parent_path()) return unavailable();
  const fs::path& p = *m_path;
  const fs::path d = p.parent_path();
  const fs::path b = d / kRecentProfileRecoveryFileName;
  TRY(m_files.create_directories(d));
  TRY(recover_in(p, d, true));

  // The profile in place becomes the one to restore; one that does not read
  // is moved aside rather than blocking every later sign-in.
  std::optional<RecentAccountProfile> previous;
  auto current = m_files.read_guarded(p, kMaxRecentProfileBytes);
  if (!current) {
    auto kind = TRY(m_files.lookup(p));
    if (kind != EntryKind::Regular) return unavailable();
    TRY(quarantine(p, d));
  } else if (*current) {
    auto decoded = decode_recent_account_profile(**current);
    if (decoded) {
      previous = *std::move(decoded);
    } else {
      TRY(quarantine(p, d));
    }
  }

  // Both encodings are made before a temporary file is written, so a profile above the limit fails
  // without starting the swap.
  std::string next = TRY(encode_recent_account_profile(profile));
  RecentAccountProfileRecovery recovery{RecoveryPhase::Pending, std::move(previous),
                                        recent_account_profile_sha256(next)};
  std::string pending = TRY(encode_recent_account_profile_recovery(recovery));
  // The result is dropped because the caller already gets a failure. If the rollback itself fails,
  // a record still in place lets the next access try again.
  auto roll_back = [&] { (void)recover_in(p, d, false); };

  const fs::path tn = labelled_sibling(p, "next");
  TRY(m_files.write_new(tn, next));
  const fs::path tp = labelled_sibling(p, "previous");
  if (!m_files.write_new(tp, pending)) {
    m_files.discard(tn);
    return unavailable();
  }
  if (!m_files.rename(tp, b)) {
    m_files.discard(tp);
    m_files.discard(tn);
    return unavailable();
  }
  // The record must be durable before the profile is swapped, or a crash could leave the new
  // profile with nothing to undo it. On failure the old profile is still untouched, so dropping
  // the record is enough.
  if (!m_files.sync_directory(d)) {
    (void)m_files.remove(b);
    (void)m_files.sync_directory(d);
    m_files.discard(tn);
    return unavailable();
  }
  if (!m_files.rename(tn, p)) {
    m_files.discard(tn);
    roll_back();
    return unavailable();
  }
  if (!m_files.sync_directory(d)) {
    roll_back();
    return unavailable();
  }
  // The swap is durable from here on, so the record may now vouch for the new profile. The hash
  // stays the same; only the phase changes.
  recovery.phase = RecoveryPhase::Committed;
  std::string committed = TRY(encode_recent_account_profile_recovery(recovery));
  const fs::path tc = labelled_sibling(p, "committed");
  if (!m_files.write_new(tc, committed)) {
    roll_back();
    return unavailable();
  }
  if (!m_files.rename(tc, b)) {
    m_files.discard(tc);
    roll_back();
    return unavailable();
  }
  if (m_files.sync_directory(d)) {
    (void)m_files.remove(b);
    (void)m_files.sync_directory(d);
    return {};
  }
  // The commit may not be durable: take it back to pending and restore.
  const fs::path tpe = labelled_sibling(p, "pending");
  if (m_files.write_new(tpe, pending)) {
    if (m_files.rename(tpe, b)) {
      // The old profile is restored only once the pending record is durable. Otherwise a crash
      // could leave a committed record beside the old profile, whose hash does not match. When
      // this step is not reached, the record stays and the next access settles by the phase it
      // finds.
      if (m_files.sync_directory(d)) roll_back();
    } else {
      m_files.discard(tpe);
    }
  }
  return unavailable();
}

AccountResult<void> RecentProfileStore::clear() const {
  if (!m_path) return {};
  if (!m_path->has_parent_path()) return unavailable();
  const fs::path d = m_path->parent_path();
  bool any = false;
  for (const fs::path& path : {*m_path, d / kRecentProfileRecoveryFileName}) {
    auto kind = TRY(m_files.lookup(path));
    // Absent files are skipped, so clearing twice succeeds; with neither file present the
    // directory is not flushed.
    if (kind == EntryKind::Absent) continue;
    if (kind != EntryKind::Regular) return unavailable();
    TRY(m_files.remove(path));
    any = true;
  }
  if (any) TRY(m_files.sync_directory(d));
  return {};
}

}  // namespace orvo::desktop::account_runtime
