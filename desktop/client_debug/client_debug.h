#pragma once
// The opt-in client debug mode: while it is on, the raw response of every
// model call is appended, unchanged, to a private JSON-lines file in the
// application data directory for a later support case; while it is off
// logging costs one atomic read. The setting is a tiny JSON file beside the
// log. The log's own failures are never reported: a record that cannot be
// written is dropped. Every file here is a private (0600, owner only)
// regular file opened without following a link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_error.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::client_debug {

inline constexpr std::string_view kSettingsFileName = "client-debug-settings.json";
inline constexpr std::string_view kLogFileName = "model-debug.jsonl";
inline constexpr std::string_view kPreviousLogFileName = "model-debug.previous.jsonl";
inline constexpr std::string_view kLockFileName = "model-debug.lock";
inline constexpr std::uint64_t kMaxLogBytes = 8'388'608;
inline constexpr std::uint64_t kMaxSettingsBytes = 1024;
// How long a record waits for another process's hold on the log before it is dropped.
inline constexpr std::chrono::milliseconds kLogLockWait{2000};
inline constexpr std::string_view kMainWindowLabel = "main";

// The answer of both commands: {"enabled","logPath"}.
struct ClientDebugSettings {
  bool enabled = false;
  std::string log_path;  // invalid UTF-8 replaced by U+FFFD
  [[nodiscard]] std::string to_json() const;
};

// Whether the settings file's bytes say the mode is on: {"schemaVersion":1,
// "enabled":true} (or the array [1,true]); anything else is off.
[[nodiscard]] bool settings_say_enabled(std::string_view bytes);

class ClientDebugRuntime {
 public:
  // Reads the settings in `data_directory`; any problem leaves the mode off.
  [[nodiscard]] static std::unique_ptr<ClientDebugRuntime> open(const std::filesystem::path& data_directory);

  [[nodiscard]] bool enabled() const { return m_enabled.load(std::memory_order_acquire); }
  [[nodiscard]] ClientDebugSettings settings() const;
  // Writes the setting durably, then switches the mode.
  [[nodiscard]] CommandResult<ClientDebugSettings> set_enabled(bool enabled);
  // Appends one record; its "recordId", or nothing when the mode is off or
  // anything failed.
  [[nodiscard]] std::optional<std::string> record(std::string_view operation,
                                                  std::string_view client_request_id,
                                                  const std::optional<std::string>& server_request_id,
                                                  std::string_view response_body);

  const std::filesystem::path& settings_path() const { return m_settings_path; }
  const std::filesystem::path& log_path() const { return m_log_path; }
  const std::filesystem::path& lock_path() const { return m_lock_path; }

 private:
  ClientDebugRuntime(std::filesystem::path settings, std::filesystem::path log, std::filesystem::path lock,
                     bool enabled)
      : m_settings_path(std::move(settings)),
        m_log_path(std::move(log)),
        m_lock_path(std::move(lock)),
        m_enabled(enabled) {}
  [[nodiscard]] platform::OsResult<void> append_locked(std::string_view line);

  std::filesystem::path m_settings_path;
  std::filesystem::path m_log_path;
  std::filesystem::path m_lock_path;
  std::mutex m_io_lock;
  std::atomic<bool> m_enabled;
};

// The record line of one response (compact JSON and a line feed).
[[nodiscard]] std::string model_response_line(std::string_view record_id, std::string_view timestamp,
                                              std::string_view operation, std::string_view client_request_id,
                                              const std::optional<std::string>& server_request_id,
                                              std::string_view response_body);

// ---- the process-wide runtime ----

// Creates the runtime once; a second call keeps the first.
void initialize(const std::filesystem::path& data_directory);
// The process's runtime, or nullptr before initialize.
[[nodiscard]] ClientDebugRuntime* runtime();

// The command bodies of "set_client_debug_enabled" and
// "get_client_debug_settings" for the calling window, on a given runtime
// (the process's one when called from the command table).
[[nodiscard]] CommandResult<ClientDebugSettings> set_client_debug_enabled(ClientDebugRuntime* runtime,
                                                                          std::string_view window_label,
                                                                          bool enabled);
[[nodiscard]] CommandResult<ClientDebugSettings> get_client_debug_settings(ClientDebugRuntime* runtime,
                                                                           std::string_view window_label);
// What the model callers use; never fails.
std::optional<std::string> record_model_response(std::string_view operation,
                                                 std::string_view client_request_id,
                                                 const std::optional<std::string>& server_request_id,
                                                 std::string_view response_body);

// Nothing when absent; the length of a private regular file of this user;
// InvalidData "debug path is not a regular file" or PermissionDenied "debug
// file is not private to the current user". Links are not followed.
[[nodiscard]] platform::OsResult<std::optional<std::uint64_t>> private_regular_file_len(
    const std::filesystem::path& path);
[[nodiscard]] platform::OsResult<void> sync_directory(const std::filesystem::path& path);

}  // namespace orvo::desktop::client_debug
