// The export's repeated-entry pass (drop_repeated_entries) over a page whose
// resources hold one dictionary of k distinct keys, each given twice (as
// cairo names a picture once for every draw), at k = n and 4n
// (bench_growth.h), beside a control of the same size: the same entries in
// dictionaries of eight keys each, in an array. Run by hand;
// docs/benchmarks.md records the figures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_growth.h"
#include "desktop/platform/pdf/repeated_entries.h"

namespace {

constexpr int kKeys = 25'000;
constexpr int kKeysPerControlDictionary = 8;

// The objects numbered from 1, with their cross-reference table.
std::string assembled_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t index = 0; index < objects.size(); ++index) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
  }
  const std::size_t table = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(table) + "\n%%EOF\n";
  return pdf;
}

std::string entry(int key) { return "/x" + std::to_string(key) + " 5 0 R "; }

std::string resources(int k, bool pattern) {
  std::string out = pattern ? "<< /XObject << " : "<< /XObject [ ";
  for (int first = 0; first < k; first += kKeysPerControlDictionary) {
    if (!pattern) out += "<< ";
    for (int key = first; key < first + kKeysPerControlDictionary && key < k; ++key)
      out += entry(key) + entry(key);
    if (!pattern) out += ">> ";
  }
  return out + (pattern ? ">> >>" : "] >>");
}

std::string page(int k, bool pattern, std::size_t size = 0) {
  std::string objects = resources(k, pattern);
  // The pattern is padded to the control's size with white space.
  if (objects.size() < size) objects.insert(objects.size() - 2, size - objects.size(), ' ');
  return assembled_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 4 0 R >>",
      objects,
      "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length 1 >>\nstream\nx\nendstream",
  });
}

orvo::bench::GrowthInputs<> inputs() {
  const std::size_t size_n = resources(kKeys, false).size();
  const std::size_t size_4n = resources(4 * kKeys, false).size();
  return {page(kKeys, true, size_n), page(kKeys, false), page(4 * kKeys, true, size_4n),
          page(4 * kKeys, false)};
}

void BM_RepeatedEntriesOfOneLargeDictionary(benchmark::State& state) {
  static const orvo::bench::GrowthInputs<> pdfs = inputs();
  orvo::bench::measure_growth(state, pdfs, [](const std::string& pdf) {
    std::string copy = pdf;
    return orvo::desktop::platform::pdf::drop_repeated_entries(copy);
  });
  state.counters["k"] = kKeys;
}

BENCHMARK(BM_RepeatedEntriesOfOneLargeDictionary)->Unit(benchmark::kSecond)->Iterations(3)->UseManualTime();

}  // namespace
