#pragma once
// BlockProperties: the JSON object of per-kind settings of a block ("indent",
// "checked", "language", image keys, ...). Keys are held in ascending byte
// order at every depth; any key and any JSON value may be carried.

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace orvo::core::model {

class BlockProperties {
 public:
  BlockProperties();  // an empty object
  // REQUIRES: `object` is a JSON object.
  explicit BlockProperties(nlohmann::json object);
  BlockProperties(const BlockProperties& other);
  BlockProperties& operator=(const BlockProperties& other);
  BlockProperties(BlockProperties&&) noexcept;
  BlockProperties& operator=(BlockProperties&&) noexcept;
  ~BlockProperties();

  const nlohmann::json& value() const { return *m_object; }
  nlohmann::json& mutable_value() { return *m_object; }
  bool empty() const;

  // Same keys with equal values; a number equals only a number of the same
  // form (1 and 1.0 differ).
  friend bool operator==(const BlockProperties& a, const BlockProperties& b);

 private:
  std::unique_ptr<nlohmann::json> m_object;
};

// Strict equality of JSON values: integers never equal floats.
[[nodiscard]] bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace orvo::core::model
