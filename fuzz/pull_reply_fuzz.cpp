// Fuzz target for the sync pull reply: any bytes must be read or refused, a
// read reply must be written and read back to the same record, and every
// change in it must be opened or refused without crashing. Where the program
// links the sync library (ORVO_PULL_REPLY_PLAINTEXT), each change goes
// through prepare_pulled, so a change that opens reaches the plaintext
// readers too; the input is also read as a plaintext sealed under the fixed
// key, which hands every byte to those readers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/sealed/sealed_object.h"
#include "desktop/workspace_sync/service_records.h"
#if ORVO_PULL_REPLY_PLAINTEXT
#include "desktop/workspace_sync/sync_envelope.h"
#endif

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "pull_reply_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::desktop::workspace_sync;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  orvo::core::sealed::AesKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const orvo::core::sealed::RecoveryKey key(bytes, 1);
#if ORVO_PULL_REPLY_PLAINTEXT
  // The input as the plaintext of a change, at each envelope version.
  for (std::uint32_t version = 1; version <= 3; ++version) {
    auto sealed = orvo::core::sealed::seal_object(key, "user-1", "ws-1", "c-1", version, input);
    if (!sealed) fail("sealing a plaintext failed");
    PulledChange change{
        1, "c-1", "device-1", 1, "doc-1", 0, false, false, sealed->envelope, sealed->ciphertext_hash};
    static_cast<void>(prepare_pulled("user-1", "ws-1", key, std::move(change)));
  }
#endif
  auto reply = read_pull_response(input);
  if (!reply) return 0;
  auto again = read_pull_response(pull_response_json(*reply));
  if (!again) fail("a written pull reply is refused");
  if (again->changes != reply->changes || again->latest_server_seq != reply->latest_server_seq ||
      again->has_more != reply->has_more)
    fail("a pull reply changed when written and read back");
  for (const PulledChange& change : reply->changes) {
    // Opened or refused, never a crash; the corpus holds one that opens.
#if ORVO_PULL_REPLY_PLAINTEXT
    static_cast<void>(prepare_pulled("user-1", "ws-1", key, change));
#else
    auto opened = orvo::core::sealed::open_envelope(key, "user-1", "ws-1", change.change_id, change.envelope,
                                                    change.ciphertext_hash);
    static_cast<void>(opened);
#endif
  }
  return 0;
}
