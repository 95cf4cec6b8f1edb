// Fuzz target for the stored records of resource workspaces and coverage: a
// selection, a manifest, a unit locator, a coverage ledger payload and a
// scheduler action are each read from the same bytes; any bytes must be read
// or refused with an error, and whatever is read must write to a text that
// reads back to an equal record and writes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/coverage/coverage_ledger.h"
#include "core/coverage_scheduler/coverage_scheduler.h"
#include "core/resource_workspace/resource_manifest.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "resource_records_fuzz: %s\n", what);
  std::abort();
}

template <class Parse, class Write>
void round_trip(std::string_view input, Parse parse, Write write, const char* name) {
  const auto record = parse(input);
  if (!record) {
    if (record.error().message.empty()) fail(name);
    return;
  }
  const auto text = write(*record);
  const auto again = parse(text);
  if (!again) fail(name);
  if (!(*again == *record)) fail(name);
  if (write(*again) != text) fail(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rw = orvo::core::resource_workspace;
  namespace cov = orvo::core::coverage;
  namespace sched = orvo::core::coverage_scheduler;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip(input, rw::parse_resource_selection, rw::resource_selection_json, "selection");
  round_trip(input, rw::parse_resource_manifest, rw::resource_manifest_json, "manifest");
  round_trip(input, rw::parse_unit_locator, rw::unit_locator_json, "locator");
  round_trip(input, cov::parse_coverage_ledger_payload, cov::coverage_ledger_payload_json, "ledger");
  round_trip(input, sched::parse_coverage_action, sched::coverage_action_json, "action");
  // A ledger that reads has a hash, or a fixed refusal for its version.
  if (const auto payload = cov::parse_coverage_ledger_payload(input)) {
    const auto hash = cov::coverage_ledger_hash(*payload);
    if (!hash && payload->ledger_version >= 1 && payload->ledger_version <= 2 &&
        hash.error().message() != "Resource Workspace is invalid: Coverage Ledger cannot be canonicalized") {
      fail("ledger hash");
    }
  }
  return 0;
}
