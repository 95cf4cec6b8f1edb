#pragma once
// OsError: a failure of an operating-system facility (files, locks, sockets,
// windows) with the kind callers branch on and the errno behind it, if any.

#include <cstdint>
#include <expected>
#include <string>

namespace orvo::desktop::platform {

enum class OsErrc : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  InvalidData,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  WouldBlock,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  AlreadyExists,
  InvalidInput,
};

struct OsError {
  OsErrc kind = OsErrc::Other;
  std::string message;
  int error_number = 0;  // errno, or 0 when the failure is our own finding

  // The kind of an errno value, with its strerror text as the message.
  [[nodiscard]] static OsError from_errno(int error_number, std::string_view context);
  friend bool operator==(const OsError&, const OsError&) = default;
};

template <class T>
using OsResult = std::expected<T, OsError>;

}  // namespace orvo::desktop::platform
