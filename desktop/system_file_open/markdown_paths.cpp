/*
 * Picks the Markdown paths out of what the system passes at launch or on an open request, as plain
 * arguments or file: URLs. URLs are split, checked for a local host and percent-decoded by
 * file_url_path, and the decoded path then meets the same extension test as a plain argument.
 * Unsuitable input is left out without an error, while order and duplicates are kept. Nothing here
 * touches the file system.
 */
#include "desktop/system_file_open/markdown_paths.h"

#include <string_view>

namespace orvo::desktop::system_file_open {
namespace {

// Folds only the first argument, so the second must already be lowercase. Working on ASCII alone
// keeps the result independent of the locale.
bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool starts_with_ascii_folded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && equals_ascii_folded(text.substr(0, lower.size()), lower);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must be inside the text: "%4" has size 2 and is refused at index 0, as 0 + 2
    // reaches the size.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". A decoded zero byte is refused next, because it
    // would cut the path short in system calls that take C strings.
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    decoded.push_back(byte);
    i += 2;
  }
  return decoded;
}

}  // namespace

std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file:";
  if (!starts_with_ascii_folded(url, kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equals_ascii_folded(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::optional<std::string> decoded = percent_decoded(rest);
  if (!decoded) return std::nullopt;
  return std::filesystem::path(*std::move(decoded));
}

std::vector<std::filesystem::path> markdown_paths_from_urls(std::vector<std::string> urls) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& url : urls) {
    std::optional<std::filesystem::path> path = file_url_path(url);
    if (path && is_markdown_path(*path)) paths.push_back(*std::move(path));
  }
  return paths;
}

bool is_markdown_path(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name and not an extension, so ".md" is refused while "a.MD"
  // passes.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  return equals_ascii_folded(extension, "md") || equals_ascii_folded(extension, "markdown");
}

std::vector<std::filesystem::path> markdown_paths_from_arguments(
    const std::vector<std::string>& arguments, const std::filesystem::path& working_directory) {
  std::vector<std::filesystem::path> paths;
  // Starts at 1 because argument 0 is by convention the program itself.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // Such an argument is not retried as a plain path, so "file:x.md", which has no leading slash
    // after the scheme, is dropped.
    if (starts_with_ascii_folded(arguments[i], "file:")) {
      for (std::filesystem::path& path : markdown_paths_from_urls({arguments[i]}))
        paths.push_back(std::move(path));
      continue;
    }
    std::filesystem::path path(arguments[i]);
    if (!is_markdown_path(path)) continue;
    // A relative path is joined to the given directory, so "a.md" with "/home/docs" becomes
    // "/home/docs/a.md"; without a directory it stays relative.
    if (path.is_relative() && !working_directory.empty()) path = working_directory / path;
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace orvo::desktop::system_file_open
