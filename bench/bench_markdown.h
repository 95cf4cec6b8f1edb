#pragma once
// The blocks of the Markdown file named by ORVO_BENCH_MARKDOWN, for the
// store's benchmarks that write a large import.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/markdown/markdown_import.h"
#include "core/rich_text/markdown_dialect.h"

namespace orvo::bench {

// The file's blocks, parsed once for every run; nullopt (and `error` set)
// when the file is missing or refused.
inline const std::optional<core::model::Blocks>& markdown_file_blocks(std::string& error) {
  static std::string failure;
  static const std::optional<core::model::Blocks> blocks = []() -> std::optional<core::model::Blocks> {
    const char* path = std::getenv("ORVO_BENCH_MARKDOWN");
    if (path == nullptr) {
      failure = "set ORVO_BENCH_MARKDOWN to a Markdown file";
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      failure = std::string("cannot read ") + path;
      return std::nullopt;
    }
    auto parsed = core::markdown::parse_markdown_blocks(text, core::rich_text::kSystemMarkdownDialect);
    if (!parsed) {
      failure = parsed.error().message();
      return std::nullopt;
    }
    return *std::move(parsed);
  }();
  error = failure;
  return blocks;
}

}  // namespace orvo::bench
