#pragma once
// OfferedFiles: the local files a drag from another application offered to
// each window, as the "text/uri-list" its toolkit received. The page sees
// neither the files nor their URIs (the engine keeps file paths from it) and
// cannot read a file: URI itself; the native side lists and reads for it only
// what the person's own drag offered to that window, so a page can never name
// an arbitrary file to read. Each drag
// replaces the window's list. Safe from any thread.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::desktop::platform::transfer {

// The URIs of a "text/uri-list" body: one a line (CRLF or LF), lines that
// begin with "#" are comments, blank lines are skipped, surrounding blanks
// trimmed.
[[nodiscard]] std::vector<std::string> parse_uri_list(std::string_view text);

class OfferedFiles {
 public:
  // Replaces what `window_label` was offered with the "file:" URIs of `uris`.
  void offer(std::string_view window_label, const std::vector<std::string>& uris);
  [[nodiscard]] bool offered(std::string_view window_label, std::string_view uri) const;
  // The "file:" URIs the window's last drag offered, in the drag's order.
  [[nodiscard]] std::vector<std::string> files(std::string_view window_label) const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::vector<std::string>, std::less<>> m_offers;
};

}  // namespace orvo::desktop::platform::transfer
