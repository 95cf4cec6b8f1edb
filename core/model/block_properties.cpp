#include "core/model/block_properties.h"

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvo::core::model {

BlockProperties::BlockProperties() : m_object(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

BlockProperties::BlockProperties(nlohmann::json object)
    : m_object(std::make_unique<nlohmann::json>(std::move(object))) {
  if (!m_object->is_object()) broken_invariant("block properties must be a JSON object");
}

BlockProperties::BlockProperties(const BlockProperties& other)
    : m_object(std::make_unique<nlohmann::json>(*other.m_object)) {}

BlockProperties& BlockProperties::operator=(const BlockProperties& other) {
  if (this != &other) *m_object = *other.m_object;
  return *this;
}

// A moved-from value keeps an empty object so it stays usable.
BlockProperties::BlockProperties(BlockProperties&& other) noexcept
    : m_object(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
  m_object.swap(other.m_object);
}

BlockProperties& BlockProperties::operator=(BlockProperties&& other) noexcept {
  m_object.swap(other.m_object);
  return *this;
}

BlockProperties::~BlockProperties() = default;

bool BlockProperties::empty() const { return m_object->empty(); }

bool operator==(const BlockProperties& a, const BlockProperties& b) {
  return json_strictly_equal(*a.m_object, *b.m_object);
}

bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const auto is_integer = [](const nlohmann::json& v) {
    return v.is_number_integer();
  };  // signed or unsigned
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) != is_integer(b)) return false;
    if (!is_integer(a)) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // At least one is a signed integer: compare in the signed domain when both fit.
    if ((a.is_number_unsigned() && a.get<std::uint64_t>() > INT64_MAX) ||
        (b.is_number_unsigned() && b.get<std::uint64_t>() > INT64_MAX)) {
      return false;
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_strictly_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_strictly_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace orvo::core::model
