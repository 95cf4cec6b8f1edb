/*
 * Parses URI lists and keeps, for each window label, the file URIs last offered to it. offer()
 * filters and replaces a window's list, while offered() and files() look it up under the same
 * mutex. A label without an entry reads as nothing offered.
 */
#include "desktop/platform/transfer/offered_files.h"

#include <algorithm>
#include <cctype>

namespace orvo::desktop::platform::transfer {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  // The three-iterator std::equal below would read past the end of a shorter URI.
  if (uri.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), uri.begin(), [](char want, char got) {
    return want == std::tolower(static_cast<unsigned char>(got));
  });
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> uris;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Tested after trimming, so an indented "#" line is a comment too.
    if (line.empty() || line.front() == '#') continue;
    uris.emplace_back(line);
  }
  return uris;
}

void OfferedFiles::offer(std::string_view window_label, const std::vector<std::string>& uris) {
  std::vector<std::string> files;
  std::copy_if(uris.begin(), uris.end(), std::back_inserter(files),
               [](const std::string& uri) { return is_file_uri(uri); });
  std::lock_guard lock(m_mutex);
  // A drag without file URIs stores an empty list, which withdraws the previous drag's files.
  m_offers.insert_or_assign(std::string(window_label), std::move(files));
}

bool OfferedFiles::offered(std::string_view window_label, std::string_view uri) const {
  std::lock_guard lock(m_mutex);
  auto it = m_offers.find(window_label);
  return it != m_offers.end() && std::find(it->second.begin(), it->second.end(), uri) != it->second.end();
}

std::vector<std::string> OfferedFiles::files(std::string_view window_label) const {
  std::lock_guard lock(m_mutex);
  auto it = m_offers.find(window_label);
  return it == m_offers.end() ? std::vector<std::string>() : it->second;
}

}  // namespace orvo::desktop::platform::transfer
