#pragma once
// The lift of a JSON reader's failure into the store's error: a stored JSON
// text that does not read is Serialization, carrying the reader's message.

#include <utility>

#include "core/json/json_error.h"
#include "storage/storage_error.h"

namespace orvo::storage {

template <class T>
[[nodiscard]] StorageResult<T> from_json_result(core::json::JsonResult<T> result) {
  if (!result) return std::unexpected(StorageError::serialization(std::move(result).error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

}  // namespace orvo::storage
