#pragma once
// CrashNotice: the id of the earlier crash this start recovered and the
// person has not acknowledged yet. The front-end asks for it with take(),
// shows it, and acknowledges it; from then on that report is no longer
// offered. Thread-safe: take and acknowledge serialise on one mutex, which an
// acknowledgement holds across its database write, so of two acknowledgements
// of the same notice only one succeeds.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::diagnostics {

class CrashNotice {
 public:
  // A notice whose crash recovery has not run yet: take() waits for settle().
  CrashNotice() = default;
  explicit CrashNotice(std::optional<std::string> diagnostic_id)
      : m_settled(true), m_diagnostic_id(std::move(diagnostic_id)) {}
  CrashNotice(const CrashNotice&) = delete;
  CrashNotice& operator=(const CrashNotice&) = delete;

  // Sets what crash recovery found; a second call changes nothing.
  void settle(std::optional<std::string> diagnostic_id);

  // The notice's id, or nothing; the notice stays as it is. Before the
  // notice is settled it waits for that, at most `wait`, and answers nothing
  // when the wait ends first.
  [[nodiscard]] std::optional<std::string> take(
      std::chrono::milliseconds wait = std::chrono::seconds(30)) const;

  // Stores the acknowledgement in the outbox and clears the notice. False,
  // with nothing changed, when there is no notice, the id differs (compared
  // byte for byte) or the database write fails.
  [[nodiscard]] bool acknowledge(const std::filesystem::path& outbox_path, std::string_view diagnostic_id);

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_settled_changed;
  bool m_settled = false;
  std::optional<std::string> m_diagnostic_id;
};

}  // namespace orvo::desktop::diagnostics
