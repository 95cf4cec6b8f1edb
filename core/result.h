#pragma once
// Errors are values: fallible functions return std::expected<T, E>. TRY yields
// the value or returns the error from the enclosing function, converting it to
// that function's error type through the one implicit lift each layer declares.
// MUST is for results that cannot fail unless an invariant is broken.

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#define TRY(...)                                              \
  __extension__({                                             \
    auto try_result_ = (__VA_ARGS__);                         \
    if (!try_result_.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(try_result_).error()); \
    *std::move(try_result_);                                  \
  })

#define MUST(...)                                             \
  __extension__({                                             \
    auto must_result_ = (__VA_ARGS__);                        \
    if (!must_result_.has_value()) [[unlikely]]               \
      ::orvo::broken_invariant("MUST failed: " #__VA_ARGS__); \
    *std::move(must_result_);                                 \
  })

namespace orvo {

// Reports a broken invariant: the one use of exceptions in the project. Throws
// std::logic_error carrying the message and the caller's location.
[[noreturn]] void broken_invariant(std::string_view message,
                                   std::source_location where = std::source_location::current());

}  // namespace orvo
