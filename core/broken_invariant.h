#pragma once
// The exception behind orvo::broken_invariant (core/result.h): a
// std::logic_error whose text is "file:line: message" and which keeps the
// caller's location, so that a crash report can name the site of the failure
// without its message. Only the code that reports crashes needs the type;
// everyone else sees a std::logic_error.

#include <source_location>
#include <stdexcept>
#include <string>

namespace orvo {

class BrokenInvariant : public std::logic_error {
 public:
  BrokenInvariant(const std::string& what, std::source_location where)
      : std::logic_error(what), m_where(where) {}
  [[nodiscard]] const std::source_location& where() const noexcept { return m_where; }

 private:
  std::source_location m_where;
};

}  // namespace orvo
