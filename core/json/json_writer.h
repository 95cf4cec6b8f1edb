#pragma once
// The ordinary JSON text writer: compact, keys in the order the caller writes
// them (a record's declared order), the short escapes \b \t \n \f \r, every
// other control character as \u00XX, and everything else (solidus, U+007F,
// non-ASCII) as raw UTF-8. Canonical JSON (canonical_json.h) is a different
// text form; the two are never mixed.
//
// A writer is a single-threaded builder; the free functions are pure.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::core::json {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Appends the shortest text that reads back to `value`, laid out as Python's
// repr(): "1.0", "0.1", "1e+16", "1.5e-05". Non-finite values are written as null.
void append_json_float(std::string& out, double value);

// Appends a JSON value with object keys in ascending byte order (the order the
// in-memory value holds them in) and the escapes of the ordinary writer.
void append_json_value(std::string& out, const nlohmann::json& value);

// The ordinary text of a JSON value.
[[nodiscard]] std::string to_json_text(const nlohmann::json& value);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // An object key; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& value(const nlohmann::json& value);
  // A value already written as ordinary JSON text by another writer.
  JsonWriter& raw(std::string_view json_text);

  // Room for a text of about `bytes`, so that a long text is not copied as it
  // grows (pages not yet written cost no memory).
  void reserve(std::size_t bytes) { m_out.reserve(bytes); }
  const std::string& text() const { return m_out; }
  [[nodiscard]] std::string take() { return std::move(m_out); }

 private:
  void before_value();
  std::string m_out;
  std::vector<bool> m_has_member;  // one entry per open container
  bool m_after_key = false;
};

}  // namespace orvo::core::json
