#pragma once
// orvo-devtool verbs. Each verb reads standard input (already slurped into
// `input`), writes its answer to `out`, and returns an error text on failure;
// main prints the text on stderr and exits 1. A verb registers itself from its
// own file with a static VerbRegistration.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::devtool {

using VerbResult = std::expected<void, std::string>;
using VerbFunction = std::function<VerbResult(std::span<const std::string_view> args, std::string_view input,
                                              std::string& out)>;

struct Verb {
  std::string_view name;
  std::string_view usage;  // arguments after the verb, e.g. "TAG"
  std::string_view summary;
  VerbFunction run;
};

struct VerbRegistration {
  explicit VerbRegistration(Verb verb);
};

}  // namespace orvo::devtool
