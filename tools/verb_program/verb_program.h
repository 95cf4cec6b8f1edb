#pragma once
// The frame of the developer programs (orvo-devtool, orvo-agent-tool): verbs
// that register themselves (tools/devtool/devtool.h), one case per process or
// many through `PROGRAM batch` (batch.h). Reads stdin, writes stdout; exit 0
// on success, 1 with the error text on stderr, 2 on a usage error.

#include <iosfwd>
#include <span>
#include <string_view>

namespace orvo::devtool {

// Runs the program on its arguments (`words`, after the program's name):
// `batch`, or one verb with its arguments over the whole of standard input.
[[nodiscard]] int run_verb_program(std::string_view program, std::span<const std::string_view> words);

// A verb registered with VerbInput::Streamed and running as its own process
// gets standard input unread, to read as it goes and answer as it reads (its
// `input` is then empty): this stream. Otherwise (any other verb, or a case
// of a batch, whose input is the case's) nullptr.
[[nodiscard]] std::istream* streamed_input();

}  // namespace orvo::devtool
