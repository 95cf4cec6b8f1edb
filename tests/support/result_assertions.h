#pragma once
// Assertions over std::expected results that print the error on failure.
//   ASSERT_OK(expr)        the result holds a value
//   VALUE_OR_FAIL(expr)    yields the value, or fails and leaves the TEST
//   ASSERT_ERROR(expr)     the result holds an error; yields nothing

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace orvo::testing {

// Best-effort text of an error value for failure messages.
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else if constexpr (requires { error.message; }) {
    return std::string(error.message);
  } else if constexpr (std::is_convertible_v<E, std::string>) {
    return std::string(error);
  } else {
    return "(error without a message)";
  }
}

// "ok", or the error's text: lets a table hold successes and refusals in one column.
template <class R>
std::string outcome_text(const R& result) {
  return result.has_value() ? std::string("ok") : error_text(result.error());
}

}  // namespace orvo::testing

#define ASSERT_OK(...)                                                                            \
  do {                                                                                            \
    const auto& assert_ok_result_ = (__VA_ARGS__);                                                \
    ASSERT_TRUE(assert_ok_result_.has_value())                                                    \
        << #__VA_ARGS__ << " failed: " << ::orvo::testing::error_text(assert_ok_result_.error()); \
  } while (false)

#define VALUE_OR_FAIL(...)                                                                                 \
  __extension__({                                                                                          \
    auto value_or_fail_ = (__VA_ARGS__);                                                                   \
    if (!value_or_fail_.has_value()) {                                                                     \
      ADD_FAILURE() << #__VA_ARGS__ << " failed: " << ::orvo::testing::error_text(value_or_fail_.error()); \
      return;                                                                                              \
    }                                                                                                      \
    *std::move(value_or_fail_);                                                                            \
  })

#define ASSERT_ERROR(...)                                                                        \
  do {                                                                                           \
    const auto& assert_error_result_ = (__VA_ARGS__);                                            \
    ASSERT_FALSE(assert_error_result_.has_value()) << #__VA_ARGS__ << " unexpectedly succeeded"; \
  } while (false)
