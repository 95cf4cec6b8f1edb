#include "desktop/diagnostics/diagnostics_error.h"

#include <fmt/format.h>

#include <cstring>

namespace orvo::desktop::diagnostics {

DiagnosticsError io_error(std::string what, int error_number) {
  return DiagnosticsError{DiagnosticsErrc::Io, error_number,
                          fmt::format("{}: {}", what, std::strerror(error_number))};
}

}  // namespace orvo::desktop::diagnostics
