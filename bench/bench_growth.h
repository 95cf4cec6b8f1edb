#pragma once
// Cost against input size, in one run: an input with the pattern under test
// at n and at 4n, each beside a control input of the same size without the
// pattern. A linear reader costs about four times as much at 4n as at n, and
// about what its control costs; a quadratic one sixteen times, and far more
// than its control. Each iteration times all four inputs once; the counters
// are the fastest time of each (in seconds) and the ratios:
//   ratio_n, ratio_4n   pattern ÷ control at n and at 4n
//   growth              pattern at 4n ÷ pattern at n
//   control_growth      control at 4n ÷ control at n

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

namespace orvo::bench {

// The four inputs: file bytes by default, or whatever a reader takes once
// its input is prepared outside the timing (a parsed document).
template <class Input = std::string>
struct GrowthInputs {
  Input pattern_n;
  Input control_n;
  Input pattern_4n;
  Input control_4n;
};

// `prepare` takes one input and makes, untimed, what `read` then works on
// (a fresh document for a reader that changes it, so that every timing
// starts from the same state); `read` takes that and returns anything (kept
// from the optimiser). `size_n` is the size of the input at n, reported as
// `bytes_n`.
template <class Input, class Prepare, class Read>
void measure_prepared_growth(benchmark::State& state, const GrowthInputs<Input>& inputs, Prepare prepare,
                             Read read, std::size_t size_n) {
  using Clock = std::chrono::steady_clock;
  const Input* const order[] = {&inputs.pattern_n, &inputs.control_n, &inputs.pattern_4n, &inputs.control_4n};
  double fastest[4];
  std::fill(std::begin(fastest), std::end(fastest), std::numeric_limits<double>::infinity());
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < 4; ++i) {
      auto prepared = prepare(*order[i]);
      const auto start = Clock::now();
      benchmark::DoNotOptimize(read(prepared));
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      fastest[i] = std::min(fastest[i], seconds);
      total += seconds;
    }
    state.SetIterationTime(total);
  }
  state.counters["pattern_n"] = fastest[0];
  state.counters["control_n"] = fastest[1];
  state.counters["pattern_4n"] = fastest[2];
  state.counters["control_4n"] = fastest[3];
  state.counters["ratio_n"] = fastest[0] / fastest[1];
  state.counters["ratio_4n"] = fastest[2] / fastest[3];
  state.counters["growth"] = fastest[2] / fastest[0];
  state.counters["control_growth"] = fastest[3] / fastest[1];
  state.counters["bytes_n"] = static_cast<double>(size_n);
}

// `read` takes one input and returns anything (kept from the optimiser).
// `size_n` is the size of the input at n, reported as `bytes_n`.
template <class Input, class Read>
void measure_growth(benchmark::State& state, const GrowthInputs<Input>& inputs, Read read,
                    std::size_t size_n) {
  measure_prepared_growth(
      state, inputs, [](const Input& input) -> const Input* { return &input; },
      [&read](const Input* input) { return read(*input); }, size_n);
}

template <class Read>
void measure_growth(benchmark::State& state, const GrowthInputs<>& inputs, Read read) {
  measure_growth(state, inputs, read, inputs.pattern_n.size());
}

}  // namespace orvo::bench
