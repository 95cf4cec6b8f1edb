// Fuzz target for the sync pull reply: any bytes must be read or refused, a
// read reply must be written and read back to the same record, and every
// change in it must be opened or refused by the envelope checks without
// crashing. (The plaintext readers after opening belong to the store and are
// fuzzed with it.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/sealed/sealed_object.h"
#include "desktop/workspace_sync/service_records.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "pull_reply_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::desktop::workspace_sync;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reply = read_pull_response(input);
  if (!reply) return 0;
  auto again = read_pull_response(pull_response_json(*reply));
  if (!again) fail("a written pull reply is refused");
  if (again->changes != reply->changes || again->latest_server_seq != reply->latest_server_seq ||
      again->has_more != reply->has_more)
    fail("a pull reply changed when written and read back");
  orvo::core::sealed::AesKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const orvo::core::sealed::RecoveryKey key(bytes, 1);
  for (const PulledChange& change : reply->changes) {
    // Opened or refused, never a crash; the corpus holds one that opens.
    auto opened = orvo::core::sealed::open_envelope(key, "user-1", "ws-1", change.change_id, change.envelope,
                                                    change.ciphertext_hash);
    static_cast<void>(opened);
  }
  return 0;
}
