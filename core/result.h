#pragma once
// Errors are values: fallible functions return std::expected<T, E>. TRY yields
// the value or returns the error from the enclosing function, converting it to
// that function's error type through the one implicit lift each layer declares.
// MUST is for results that cannot fail unless an invariant is broken.

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

// Each TRY names its result uniquely, so a TRY inside a lambda handed to
// another TRY (a body run under a lock) shadows nothing.
#define TRY(...) ORVO_TRY_NAMED_(ORVO_TRY_JOIN_(try_result_, __COUNTER__), __VA_ARGS__)
#define ORVO_TRY_JOIN_(a, b) ORVO_TRY_JOIN2_(a, b)
#define ORVO_TRY_JOIN2_(a, b) a##b
#define ORVO_TRY_NAMED_(name, ...)                     \
  __extension__({                                      \
    auto name = (__VA_ARGS__);                         \
    if (!name.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(name).error()); \
    *std::move(name);                                  \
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
