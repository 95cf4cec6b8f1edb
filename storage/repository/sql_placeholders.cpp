#include "storage/repository/sql_placeholders.h"

#include <fmt/format.h>

namespace orvo::storage {

std::vector<std::string> numbered_parameters(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("?{}", i + 2));
  return out;
}

std::vector<std::string> selection_placeholders(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("(?{})", i + 2));
  return out;
}

std::string join_placeholders(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += ", ";
    out += piece;
  }
  return out;
}

}  // namespace orvo::storage
