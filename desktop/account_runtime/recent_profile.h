#pragma once
// The profile of the account signed in last, kept on disk so that the next
// start knows who was signed in before the account service answers. Every
// rewrite is all-or-nothing across crashes: a recovery record beside the file
// names the profile to restore, and every later access first completes or
// rolls back an interrupted rewrite.
//
// Files, in the account state directory:
//   "recent-account-profile.json"        the profile (P), at most 64 KiB
//   ".recent-account-profile.previous"    the recovery record (B) while a rewrite is unsettled
//   ".recent-account-profile.json.<label>-<uuid>"  temporary files of a rewrite
//   ".recent-account-profile.json.quarantine-<uuid>",
//   ".recent-account-profile.previous.quarantine-<uuid>"  unreadable files a rewrite moved aside

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account_client/account_profile.h"
#include "desktop/account_runtime/durable_files.h"

namespace orvo::desktop::account_runtime {

inline constexpr std::string_view kRecentProfileFileName = "recent-account-profile.json";
inline constexpr std::string_view kRecentProfileRecoveryFileName = ".recent-account-profile.previous";
inline constexpr std::size_t kMaxRecentProfileBytes = 65'536;

struct RecentAccountProfile {
  account::AccountMe account;
  std::optional<std::string> active_organization_id;
  friend bool operator==(const RecentAccountProfile&, const RecentAccountProfile&) = default;
};

enum class RecoveryPhase : std::uint8_t { Pending, Committed };

struct RecentAccountProfileRecovery {
  RecoveryPhase phase = RecoveryPhase::Pending;
  std::optional<RecentAccountProfile> previous;
  std::string next_profile_sha256;
};

// Compact JSON, keys in order; CoordinationUnavailable above 64 KiB.
[[nodiscard]] AccountResult<std::string> encode_recent_account_profile(const RecentAccountProfile& profile);
// A valid profile (schema version 1, a user id that is not blank) or CoordinationUnavailable.
[[nodiscard]] AccountResult<RecentAccountProfile> decode_recent_account_profile(std::string_view bytes);
[[nodiscard]] AccountResult<std::string> encode_recent_account_profile_recovery(
    const RecentAccountProfileRecovery& recovery);
// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string recent_account_profile_sha256(std::string_view bytes);

class RecentProfileStore {
 public:
  // No path: every operation succeeds and does nothing.
  explicit RecentProfileStore(std::optional<std::filesystem::path> profile_path,
                              DurableFiles files = DurableFiles())
      : m_path(std::move(profile_path)), m_files(std::move(files)) {}

  // Replaces the profile. An unreadable profile or recovery record (a regular
  // file only) is moved aside first and counts as absent; links and other
  // kinds of file make the rewrite fail.
  [[nodiscard]] AccountResult<void> persist(const RecentAccountProfile& profile) const;
  // Removes the profile and the recovery record.
  [[nodiscard]] AccountResult<void> clear() const;
  // Completes or rolls back an interrupted rewrite.
  [[nodiscard]] AccountResult<void> recover() const;
  // The start-up read: recovery, then the profile; any failure is silent.
  [[nodiscard]] std::optional<RecentAccountProfile> read_at_startup() const;

 private:
  // The recovery, optionally moving aside a record that does not read or
  // whose committed hash does not match.
  [[nodiscard]] AccountResult<void> recover_in(const std::filesystem::path& profile,
                                               const std::filesystem::path& directory, bool quarantine) const;
  [[nodiscard]] AccountResult<void> quarantine(const std::filesystem::path& path,
                                               const std::filesystem::path& directory) const;
  [[nodiscard]] AccountResult<void> restore_previous(
      const std::filesystem::path& profile, const std::filesystem::path& directory,
      const std::optional<RecentAccountProfile>& previous) const;

  std::optional<std::filesystem::path> m_path;
  DurableFiles m_files;
};

}  // namespace orvo::desktop::account_runtime
