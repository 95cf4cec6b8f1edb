/*
 * Turns request headers into a libcurl string list and splits response-head lines into kinds. On
 * the way out each line is built in a temporary string, copied by libcurl and then wiped. On the
 * way in each line is classified by itself, with no memory of earlier lines, so the callbacks must
 * track where a head begins and ends.
 */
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
    // Reserving the full length keeps the appends from regrowing the buffer and leaving part of a
    // secret in freed memory.
    line.reserve(header.name.size() + 2 + header.value.size());
    line.append(header.name).append(": ").append(header.value.view());
    lines.push_back(std::move(line));
  }
  bool appended_all = true;
  // After a failed append the loop goes on, only to wipe the remaining lines.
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

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// "Content-Type: text/html\r\n" gives the name "content-type" and the value "text/html". The value
// points into the given line, so a caller that keeps it must copy it.
ResponseHeaderLine read_response_header_line(std::string_view line) {
  ResponseHeaderLine read;
  if (line.starts_with("HTTP/")) {
    read.kind = ResponseHeaderLine::Kind::StatusLine;
  } else if (trim_blanks(line).empty()) {
    read.kind = ResponseHeaderLine::Kind::EndOfHead;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    read.kind = ResponseHeaderLine::Kind::Field;
    read.name.reserve(colon);
    for (const char c : line.substr(0, colon))
      read.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    read.value = trim_blanks(line.substr(colon + 1));
  }
  return read;
}

}  // namespace orvo::desktop::http
