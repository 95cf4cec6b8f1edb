#pragma once
// The request's header lines handed to libcurl, with every copy of a secret
// this code makes wiped once libcurl holds its own; and the reading of the
// response-head lines libcurl hands to a header callback.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http_transport.h"

struct curl_slist;

namespace orvo::desktop::http {

// Appends the `fixed` lines, then each header as "Name: value", to `list`.
// False when libcurl could not allocate; `list` keeps what was appended, for
// the caller to free with the rest of its handle.
[[nodiscard]] bool append_header_lines(curl_slist*& list, std::initializer_list<std::string_view> fixed,
                                       const std::vector<SensitiveHeader>& headers);

// One line of a response head. A head begins with its status line (a 1xx
// head may come before the final one) and ends with a blank line.
struct ResponseHeaderLine {
  enum class Kind : std::uint8_t { StatusLine, EndOfHead, Field, Other };
  Kind kind = Kind::Other;
  std::string name;        // Field: the name in lower-case ASCII
  std::string_view value;  // Field: without the surrounding blanks and the line end
};
[[nodiscard]] ResponseHeaderLine read_response_header_line(std::string_view line);

}  // namespace orvo::desktop::http
