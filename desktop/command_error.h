#pragma once
// CommandError: the error every IPC command of the application answers with.
// A fixed upper-snake-case code, a user-facing message and, when a diagnostic
// event was recorded for the failure, its identifier. A plain value, moved
// from the thread that ran the command to the shell.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/diagnostic_sink.h"

namespace orvo::core {
class DomainError;
}

namespace orvo::storage {
class StorageError;
}

namespace orvo::desktop {

class CommandError {
 public:
  // An error without a diagnostic. `code` must be a static text.
  [[nodiscard]] static CommandError make(std::string_view code, std::string_view message);

  // Records a diagnostic (source "native_command", severity "error", the
  // facts' user-facing code replaced by `code`) and answers the error whose
  // message ends with "（诊断编号：{id}）". Never fails.
  [[nodiscard]] static CommandError diagnosed_with_context(std::string_view code, std::string_view message,
                                                           std::string_view category,
                                                           std::string_view event_code,
                                                           DiagnosticFacts facts);

  // The lift from the store's error: a fixed code and message per variant
  // (desktop/storage_error_texts.h); SQLite, serialisation and unsupported-
  // schema failures record a diagnostic (category "storage", event code
  // storage_event_code). The store's own text never reaches the user.
  [[nodiscard]] static CommandError from(const storage::StorageError& error);

  // The same lift as an implicit conversion, so that TRY turns a store
  // result into a command failure inside a CommandResult or CommandOutcome
  // function (diagnostic included, recorded once, where the error is lifted).
  CommandError(const storage::StorageError& error);  // NOLINT(google-explicit-constructor)
  // A core model refusal lifted as the store lifts it (a StorageError carrying
  // the domain error), then as above.
  CommandError(const core::DomainError& error);  // NOLINT(google-explicit-constructor)

  // The same error (code, diagnostic) with `tail` appended to its message:
  // for explanations that follow the diagnostic identifier.
  [[nodiscard]] CommandError with_message_suffix(std::string_view tail) const;

  std::string_view code() const { return m_code; }
  const std::string& message() const { return m_message; }
  const std::optional<std::string>& diagnostic_id() const { return m_diagnostic_id; }

  // The JSON object the front-end receives: {"code","diagnosticId"?,"message"}
  // with keys in sorted order; "diagnosticId" is left out when absent.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(std::string_view code, std::string message, std::optional<std::string> diagnostic_id)
      : m_code(code), m_message(std::move(message)), m_diagnostic_id(std::move(diagnostic_id)) {}

  std::string_view m_code;
  std::string m_message;
  std::optional<std::string> m_diagnostic_id;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

// The lower-snake-case diagnostic event code of a store failure: one per
// variant, and for SQLite failures one per primary result code
// ("sqlite_locking_failure", ...); "sqlite_api_failure" when the failure
// carries no SQLite result code. A pure function.
[[nodiscard]] std::string_view storage_event_code(const storage::StorageError& error);

}  // namespace orvo::desktop
