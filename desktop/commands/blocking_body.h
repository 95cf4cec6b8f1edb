#pragma once
// The blocking body of an account-bound command: run on the worker that
// serves the call, with owned copies of its inputs. A body that ends without
// a result (an exception) answers its family's code with the command's own
// text and no diagnostic, so the call still gets exactly one answer and the
// process goes on.

#include <functional>
#include <string_view>

#include "desktop/command_error.h"

namespace orvo::desktop::commands {

namespace detail {
// The test fault, run first in every body; empty: none.
[[nodiscard]] std::function<void(std::string_view)> blocking_body_fault();
}  // namespace detail

template <class F>
auto run_blocking_body(std::string_view command, std::string_view failure_code, std::string_view failure_text,
                       F body) -> decltype(body()) {
  try {
    if (auto fault = detail::blocking_body_fault()) fault(command);
    return body();
  } catch (...) {
    return std::unexpected(CommandError::make(failure_code, failure_text));
  }
}

// Tests: runs first in every blocking body with the command's name; an
// exception it throws stands for a body that ended without a result.
void set_command_blocking_body_fault_for_test(std::function<void(std::string_view command)> fault);

}  // namespace orvo::desktop::commands
