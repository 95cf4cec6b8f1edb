#include "desktop/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace orvo::desktop::platform {
namespace {

OsErrc kind_of(int error_number) {
  switch (error_number) {
    case ENOENT: return OsErrc::NotFound;
    case EACCES:
    case EPERM: return OsErrc::PermissionDenied;
    case ETIMEDOUT: return OsErrc::TimedOut;
    case ECONNREFUSED: return OsErrc::ConnectionRefused;
    case ECONNRESET: return OsErrc::ConnectionReset;
    case ECONNABORTED: return OsErrc::ConnectionAborted;
    case ENOTCONN: return OsErrc::NotConnected;
    case EPIPE: return OsErrc::BrokenPipe;
    case EWOULDBLOCK: return OsErrc::WouldBlock;
    case EINTR: return OsErrc::Interrupted;
    case EEXIST: return OsErrc::AlreadyExists;
    default: return OsErrc::Other;
  }
}

}  // namespace

OsError OsError::from_errno(int error_number, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += std::strerror(error_number);
  return OsError{kind_of(error_number), std::move(message), error_number};
}

}  // namespace orvo::desktop::platform
