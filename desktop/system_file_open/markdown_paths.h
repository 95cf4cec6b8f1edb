#pragma once
// Markdown files handed to the application by the operating system: on the
// command line of a launch, or forwarded by a second instance. Pure functions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::desktop::system_file_open {

// True when the final component's extension (the text after its last dot; a
// component whose only dot leads has none) is "md" or "markdown" in any ASCII
// letter case.
[[nodiscard]] bool is_markdown_path(const std::filesystem::path& path);

// The local path of a "file" URL by the rules for file URLs: the scheme in
// any letter case, no host or "localhost", an absolute path whose percent
// escapes are decoded (a query or fragment ends it). nullopt for another
// scheme, another host, a malformed escape or an escaped NUL.
[[nodiscard]] std::optional<std::filesystem::path> file_url_path(std::string_view url);

// The local paths of the "file" URLs among `urls` that are Markdown paths,
// in the given order.
[[nodiscard]] std::vector<std::filesystem::path> markdown_paths_from_urls(std::vector<std::string> urls);

// The Markdown paths among the arguments (argv[0] skipped), raw bytes kept,
// each made absolute against `working_directory` (left relative when that is
// empty), in argument order, duplicates kept. An argument that is a "file:"
// URL (file managers pass them for %U) goes through markdown_paths_from_urls.
[[nodiscard]] std::vector<std::filesystem::path> markdown_paths_from_arguments(
    const std::vector<std::string>& arguments, const std::filesystem::path& working_directory);

}  // namespace orvo::desktop::system_file_open
