#pragma once
// The batch mode of the verb programs (orvo-devtool, orvo-agent-tool): many
// cases in one process, each answered as if it had been its own
// `PROGRAM VERB ARGS... < input` run.
//
// One case per input line, one answer per output line, both as fields
// separated by single spaces, each field the standard Base64 (RFC 4648, with
// padding; empty for an empty text) of its bytes, so any bytes pass:
//   case:    INPUT VERB ARG...
//   answer:  STATUS OUT ERR      (STATUS in decimal: 0, 1 or 2 as the exit status)
// Each answer is flushed before the next line is read. A line that is not of
// this form ends the batch with exit status 2 and a message on stderr; end of
// input ends it with 0.

#include <cstdio>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::devtool {

struct CaseAnswer {
  int status = 0;
  std::string out;
  std::string err;
};

// Whether `name` is a registered verb.
[[nodiscard]] bool is_verb(std::string_view name);

// Runs one case: `words` are the verb and its arguments.
[[nodiscard]] CaseAnswer run_case(std::span<const std::string_view> words, std::string_view input);

// Answers the cases of `in` on `out` until end of input. Returns the exit status.
[[nodiscard]] int run_batch(std::istream& in, std::FILE* out);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Nothing when `text` is not padded standard Base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvo::devtool
