#pragma once
// Small helpers shared by the resource-workspace JSON readers and writers.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::core::resource_workspace {

// The JSON string of an enumeration value, from its names in declared order.
template <class Enum, std::size_t N>
std::string_view enum_text(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= N) broken_invariant("enumeration value out of range");
  return names[index];
}

// The required member `key` read with `read` ("missing field" when absent).
template <class Read>
auto read_required(json::ObjectReader& reader, std::string_view key, Read read)
    -> std::invoke_result_t<Read, const json::Node&> {
  auto node = reader.required(key);
  if (!node) return std::unexpected(std::move(node).error());
  return read(**node);
}

// An unsigned integer of at most 32 bits.
inline json::JsonResult<std::uint32_t> read_u32(const json::Node& node) {
  const std::uint64_t value = TRY(json::read_u64(node));
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        json::JsonError{"invalid value: integer `" + std::to_string(value) + "`, expected u32"});
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace orvo::core::resource_workspace
