// Fuzz target for the strict JSON reader: any bytes must be read or refused
// with an error, the tree reader and the generic-value reader must agree on
// which, and an accepted text written back out must read as the same value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

bool all_finite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!all_finite(element)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto tree = parse(input);
  const auto value = parse_value(input);
  if (tree.has_value() != value.has_value()) fail("parse and parse_value disagree");
  if (!tree) {
    if (tree.error().message.empty()) fail("a refusal without a message");
    return 0;
  }
  const nlohmann::json from_tree = to_value(*tree);
  if (from_tree != *value) fail("to_value(parse(text)) differs from parse_value(text)");
  [[maybe_unused]] const std::string described = describe(*tree);
  if (!all_finite(from_tree)) return 0;  // written as null: nothing to read back
  const std::string written = to_json_text(from_tree);
  const auto again = parse_value(written);
  if (!again) fail("the writer's text is refused by the reader");
  if (*again != from_tree) fail("written and read back, the value changed");
  return 0;
}
