#pragma once
// Lines of a Markdown text as the table grammar and the Markdown import see
// them: split after every LF, each line keeping its LF (a lone CR ends no
// line). A line's content drops one trailing LF and then one trailing CR.

#include <string_view>
#include <vector>

namespace orvo::core::rich_text {

// The lines of `text`, views into it. The empty text has no lines, and a text
// ending in LF has no empty line after it.
[[nodiscard]] std::vector<std::string_view> split_markdown_lines(std::string_view text);

// The line without its line ending.
[[nodiscard]] std::string_view line_content(std::string_view line);

}  // namespace orvo::core::rich_text
