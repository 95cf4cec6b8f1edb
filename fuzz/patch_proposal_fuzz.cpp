// Fuzz target for the stored patch proposal reader: any bytes must be read or
// refused with an error, and whatever is read must be written, read back to
// an equal proposal and written again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/patch/patch_preview.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "patch_proposal_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core::patch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto proposal = parse_patch_proposal(input);
  if (!proposal) {
    if (proposal.error().message.empty()) fail("a proposal refused without a message");
    return 0;
  }
  const auto text = patch_proposal_json(*proposal);
  if (!text) fail("a proposal that was read cannot be written");
  const auto again = parse_patch_proposal(*text);
  if (!again) fail("a written proposal is refused");
  if (*again != *proposal) fail("a proposal changed when written and read back");
  if (patch_proposal_json(*again) != text) fail("a proposal's text changed when read and written again");
  return 0;
}
