// Fuzz target for the task scope reader: any bytes must be read or refused
// with an error, and whatever is read must be written, read back to an equal
// scope and written again to the same bytes, which is what keeps a stored
// scope's hash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/scope/scope_hash.h"
#include "core/scope/scope_json.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "scope_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core::scope;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto scope = parse_task_scope(input);
  if (!scope) {
    if (scope.error().message.empty()) fail("a scope refused without a message");
    return 0;
  }
  // The strict reader accepts only UTF-8, so what it read always writes.
  const auto text = task_scope_text(*scope);
  if (!text) fail("a scope that was read cannot be written");
  const auto again = parse_task_scope(*text);
  if (!again) fail("a written scope is refused");
  if (*again != *scope) fail("a scope changed when written and read back");
  if (task_scope_text(*again) != text) fail("a scope's text changed when read and written again");
  if (!scope_hash(*scope)) fail("a written scope has no hash");
  return 0;
}
