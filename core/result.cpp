#include "core/result.h"

#include <fmt/format.h>

#include <stdexcept>

namespace orvo {

void broken_invariant(std::string_view message, std::source_location where) {
  throw std::logic_error(fmt::format("{}:{}: {}", where.file_name(), where.line(), message));
}

}  // namespace orvo
