#pragma once
// The failures of the own-key provider's pure parts. The desktop layer turns
// each into the account client's error of the same meaning.

#include <cstdint>
#include <expected>

namespace orvo::core::byok {

enum class ByokError : std::uint8_t {
  InvalidConfiguration,     // a base URL or model breaking its rules, no endpoint to form
  CoordinationUnavailable,  // a settings record that cannot be read, checked or written
  ModelIncompatible,        // a request or reply outside the agent protocol
  OutputTruncated,          // the model stopped at its output limit
  ResponseTooLarge,         // a reply over its byte limit
};

template <class T>
using ByokResult = std::expected<T, ByokError>;

}  // namespace orvo::core::byok
