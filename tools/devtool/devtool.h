#pragma once
// orvo-devtool verbs. Each verb reads standard input (already slurped into
// `input`), writes its answer to `out`, and returns an error text on failure;
// main prints the text on stderr and exits 1. A verb registers itself from its
// own file with a static VerbRegistration.

#include <charconv>
#include <concepts>
#include <expected>
#include <functional>
#include <optional>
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

// How a verb takes standard input: read whole before it runs, or left to the
// verb to read as it goes when it runs as its own process (streamed_input()).
enum class VerbInput { Whole, Streamed };

struct VerbRegistration {
  explicit VerbRegistration(Verb verb, VerbInput input = VerbInput::Whole);
};

// The whole of `text` as a decimal integer of type T: nothing before or
// after it, in range (so no sign for an unsigned T); nullopt otherwise.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvo::devtool
