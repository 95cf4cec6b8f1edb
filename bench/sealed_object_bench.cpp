// Sealing and opening one 16 KiB sync object: the deterministic nonce (SHA-256
// of the plaintext, keyed BLAKE3 over the AAD and that digest), AES-256-GCM,
// the AAD and ciphertext hashes and the base64 of the envelope. Compare with
// `openssl speed -evp aes-256-gcm -bytes 16384` run beside it
// (scripts/bench.sh does not; docs/benchmarks.md has a paired run).

#include <benchmark/benchmark.h>

#include <string>

#include "core/sealed/blake3.h"
#include "core/sealed/sealed_object.h"

namespace {

using orvo::core::sealed::RecoveryKey;

RecoveryKey bench_key() {
  orvo::core::sealed::AesKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return RecoveryKey(bytes, 1);
}

std::string plaintext_16k() {
  std::string text = R"({"schemaVersion":1,"kind":"changeSet","payload":{"text":")";
  while (text.size() < 16384 - 4) text += "abcdefgh";
  text.resize(16384 - 4);
  return text + "\"}}";
}

void BM_Seal16KiB(benchmark::State& state) {
  RecoveryKey key = bench_key();
  std::string plaintext = plaintext_16k();
  for (auto _ : state) {
    auto sealed = orvo::core::sealed::seal_object(key, "user-1", "ws-1", "cs-1", 1, plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Seal16KiB);

void BM_Open16KiB(benchmark::State& state) {
  RecoveryKey key = bench_key();
  auto sealed = orvo::core::sealed::seal_object(key, "user-1", "ws-1", "cs-1", 1, plaintext_16k()).value();
  for (auto _ : state) {
    auto opened = orvo::core::sealed::open_envelope(key, "user-1", "ws-1", "cs-1", sealed.envelope,
                                                    sealed.ciphertext_hash);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Open16KiB);

// The portable keyed BLAKE3 alone over the same size, for scale.
void BM_Blake3Keyed16KiB(benchmark::State& state) {
  orvo::core::sealed::Blake3Key key{};
  std::string input(16384, 'x');
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    orvo::core::sealed::blake3_keyed(key, input, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Blake3Keyed16KiB);

}  // namespace
