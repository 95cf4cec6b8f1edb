#pragma once
// JsonError: why a JSON text or value could not be read. The message names
// what was expected ("missing field `id`", "invalid type: null, expected a
// string") and never quotes more than a short piece of the input.

#include <expected>
#include <string>

namespace orvo::core::json {

struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

}  // namespace orvo::core::json
