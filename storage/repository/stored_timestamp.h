#pragma once
// The text form of instants in store columns: RFC 3339 in UTC with exactly
// nine fraction digits and "Z" ("2025-03-01T08:30:00.250000000Z"), so that
// text order is time order. Readers take any RFC 3339 offset and convert to
// UTC. Pure functions.

#include <string>
#include <string_view>

#include "core/time/timestamp.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The stored text of `instant`. Never fails.
[[nodiscard]] std::string format_timestamp(core::Timestamp instant);

// The millisecond form of the sync bookkeeping and the cloud-mirror queue:
// "2025-03-01T08:30:00.250Z", always three digits, truncated.
[[nodiscard]] std::string format_timestamp_millis(core::Timestamp instant);

// Reads a stored timestamp with any offset, converted to UTC.
// Errors: InvalidData "invalid timestamp: {}" with the reader's description.
[[nodiscard]] StorageResult<core::Timestamp> parse_timestamp(std::string_view text);

}  // namespace orvo::storage
