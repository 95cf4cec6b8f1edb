#include "desktop/system_file_open/markdown_paths.h"

#include <string_view>

namespace orvo::desktop::system_file_open {
namespace {

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_markdown_path(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  return equals_ascii_folded(extension, "md") || equals_ascii_folded(extension, "markdown");
}

std::vector<std::filesystem::path> markdown_paths_from_arguments(
    const std::vector<std::string>& arguments, const std::filesystem::path& working_directory) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::filesystem::path path(arguments[i]);
    if (!is_markdown_path(path)) continue;
    if (path.is_relative() && !working_directory.empty()) path = working_directory / path;
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace orvo::desktop::system_file_open
