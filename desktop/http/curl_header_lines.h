#pragma once
// The request's header lines handed to libcurl, with every copy of a secret
// this code makes wiped once libcurl holds its own.

#include <initializer_list>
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

}  // namespace orvo::desktop::http
