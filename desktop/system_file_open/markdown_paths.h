#pragma once
// Markdown files handed to the application by the operating system: on the
// command line of a launch, or forwarded by a second instance. Pure functions.

#include <filesystem>
#include <string>
#include <vector>

namespace orvo::desktop::system_file_open {

// True when the final component's extension (the text after its last dot; a
// component whose only dot leads has none) is "md" or "markdown" in any ASCII
// letter case.
[[nodiscard]] bool is_markdown_path(const std::filesystem::path& path);

// The Markdown paths among the arguments (argv[0] skipped), raw bytes kept,
// each made absolute against `working_directory` (left relative when that is
// empty), in argument order, duplicates kept.
[[nodiscard]] std::vector<std::filesystem::path> markdown_paths_from_arguments(
    const std::vector<std::string>& arguments, const std::filesystem::path& working_directory);

}  // namespace orvo::desktop::system_file_open
