#include "core/result.h"

#include "core/broken_invariant.h"

#include <fmt/format.h>

namespace orvo {

void broken_invariant(std::string_view message, std::source_location where) {
  throw BrokenInvariant(fmt::format("{}:{}: {}", where.file_name(), where.line(), message), where);
}

}  // namespace orvo
