// Fuzz target for the change-set and patch-operation readers: any bytes must
// be read or refused with an error, and whatever is read must be written and
// read back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/patch/change_set.h"
#include "core/patch/patch_operation.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "change_set_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core::patch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto change = parse_change_set(input)) {
    const auto again = parse_change_set(change_set_json(*change));
    if (!again) fail("a written change set is refused");
    if (*again != *change) fail("a change set changed when written and read back");
  } else if (change.error().message.empty()) {
    fail("a change set refused without a message");
  }

  if (const auto operations = parse_patch_operations(input)) {
    const auto again = parse_patch_operations(patch_operations_json(*operations));
    if (!again) fail("written patch operations are refused");
    if (*again != *operations) fail("patch operations changed when written and read back");
  } else if (operations.error().message.empty()) {
    fail("patch operations refused without a message");
  }
  return 0;
}
