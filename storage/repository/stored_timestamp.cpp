#include "storage/repository/stored_timestamp.h"

#include <fmt/format.h>

namespace orvo::storage {

std::string format_timestamp(core::Timestamp instant) {
  // The ordinary form writes 0, 3, 6 or 9 digits; the stored form pads to nine.
  std::string text = instant.to_rfc3339();
  text.pop_back();  // "Z"
  const std::size_t dot = text.rfind('.');
  const std::size_t digits = dot == std::string::npos ? 0 : text.size() - dot - 1;
  if (dot == std::string::npos) text += '.';
  text.append(9 - digits, '0');
  text += 'Z';
  return text;
}

std::string format_timestamp_millis(core::Timestamp instant) {
  // Nine digits and "Z"; the last six digits go.
  std::string text = format_timestamp(instant);
  text.erase(text.size() - 7, 6);
  return text;
}

StorageResult<core::Timestamp> parse_timestamp(std::string_view text) {
  auto parsed = core::Timestamp::parse_rfc3339(text);
  if (!parsed)
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid timestamp: {}", parsed.error().message)));
  return *parsed;
}

}  // namespace orvo::storage
