#pragma once
// CrashNotice: the id of the earlier crash this start recovered and the
// person has not acknowledged yet. The front-end asks for it with take(),
// shows it, and acknowledges it; from then on that report is no longer
// offered. Thread-safe: take and acknowledge serialise on one mutex, which an
// acknowledgement holds across its database write, so of two acknowledgements
// of the same notice only one succeeds.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::diagnostics {

class CrashNotice {
 public:
  explicit CrashNotice(std::optional<std::string> diagnostic_id)
      : m_diagnostic_id(std::move(diagnostic_id)) {}
  CrashNotice(const CrashNotice&) = delete;
  CrashNotice& operator=(const CrashNotice&) = delete;

  // The notice's id, or nothing; the notice stays as it is.
  [[nodiscard]] std::optional<std::string> take() const;

  // Stores the acknowledgement in the outbox and clears the notice. False,
  // with nothing changed, when there is no notice, the id differs (compared
  // byte for byte) or the database write fails.
  [[nodiscard]] bool acknowledge(const std::filesystem::path& outbox_path, std::string_view diagnostic_id);

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_diagnostic_id;
};

}  // namespace orvo::desktop::diagnostics
