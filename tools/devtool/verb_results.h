#pragma once
// Results of the library calls a verb makes, turned into the verb's own
// std::expected<T, std::string>: the error becomes its text, which the verb
// prints on standard error.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvo::devtool {

// JSON errors carry their text as a member, domain and storage errors answer it.
template <class E>
std::string error_message_of(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return std::string(error.message);
  }
}

// The value, or the error's text (after "`what`: " when given).
template <class T, class E>
std::expected<T, std::string> or_message(std::expected<T, E> result, std::string_view what = {}) {
  if (!result) {
    std::string text = error_message_of(result.error());
    return std::unexpected(what.empty() ? std::move(text) : fmt::format("{}: {}", what, text));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

}  // namespace orvo::devtool
