#pragma once
// The strictness every record of a document-agent run checkpoint is read
// with, on top of the strict reader: a key no field lists is refused, and so
// is an object anywhere in the record that holds one key twice, nested
// records included (their own readers see a generic value, in which a
// repeated key would silently keep its last value).

#include <cstddef>
#include <span>
#include <string_view>

#include "core/json/json_reader.h"

namespace orvo::desktop::document_agent_runtime::internal {

// read_record (object with keys in any order, or positional array of at
// least `min_elements` values), refusing in the object form any key that
// `fields` does not name.
[[nodiscard]] core::json::JsonResult<void> read_closed_record(const core::json::Node& node,
                                                              std::string_view expecting,
                                                              std::span<const core::json::FieldSpec> fields,
                                                              std::size_t min_elements);

// "duplicate field `k`" for the first object, depth first, that holds `k`
// twice.
[[nodiscard]] core::json::JsonResult<void> refuse_repeated_keys(const core::json::Node& node);

}  // namespace orvo::desktop::document_agent_runtime::internal
