#include "desktop/http/curl_header_lines.h"

#include <curl/curl.h>

#include <string>

#include "core/text/secret_text.h"

namespace orvo::desktop::http {

bool append_header_lines(curl_slist*& list, std::initializer_list<std::string_view> fixed,
                         const std::vector<SensitiveHeader>& headers) {
  std::vector<std::string> lines(fixed.begin(), fixed.end());
  for (const SensitiveHeader& header : headers) {
    std::string line;
    line.reserve(header.name.size() + 2 + header.value.size());
    line.append(header.name).append(": ").append(header.value.view());
    lines.push_back(std::move(line));
  }
  bool appended_all = true;
  for (std::string& line : lines) {
    if (appended_all) {
      curl_slist* appended = curl_slist_append(list, line.c_str());
      if (appended == nullptr) {
        appended_all = false;
      } else {
        list = appended;
      }
    }
    core::wipe(line);
  }
  return appended_all;
}

}  // namespace orvo::desktop::http
