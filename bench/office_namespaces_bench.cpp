// DOCX and PPTX extraction of a part with k namespace declarations in scope
// and k text boxes (shapes on a slide), each written twice in an
// mc:AlternateContent, at k = n and 4n (bench_growth.h), beside a control of
// the same size: the same part with the compatibility elements' local names
// in small letters ("mc:alternateContent"), which the reader treats as any
// other element, so that it looks up no namespace for them. Packages are
// written by libzip, stored. Run by hand; docs/benchmarks.md records the
// figures.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_growth.h"
#include "desktop/source_ingest/office_package.h"

namespace {

namespace fs = std::filesystem;
namespace ingest = orvo::desktop::source_ingest;

constexpr int kBoxes = 40'000;

std::string declarations(int k) {
  std::string out;
  for (int i = 0; i < k; ++i)
    out += " xmlns:n" + std::to_string(i) + "=\"urn:example:n" + std::to_string(i) + "\"";
  return out;
}

// The compatibility elements' names, or their controls of the same length.
struct Names {
  const char* alternate;
  const char* choice;
  const char* fallback;
};
constexpr Names kCompatibility{"mc:AlternateContent", "mc:Choice", "mc:Fallback"};
constexpr Names kControl{"mc:alternateContent", "mc:choice", "mc:fallback"};

std::string document_xml(int k, const Names& names) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><w:document )"
                    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
                    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
                    R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")" +
                    declarations(k) + "><w:body>";
  for (int i = 0; i < k; ++i) {
    const std::string text = "Box " + std::to_string(i);
    xml += std::string("<w:p><w:r><") + names.alternate + "><" + names.choice + R"( Requires="wps"><w:t>)" +
           text + "</w:t></" + names.choice + "><" + names.fallback + "><w:t>" + text + "</w:t></" +
           names.fallback + "></" + names.alternate + "></w:r></w:p>";
  }
  return xml + "</w:body></w:document>";
}

std::string slide_xml(int k, const Names& names) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><p:sld )"
                    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
                    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
                    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
                    R"(xmlns:p14="http://schemas.microsoft.com/office/powerpoint/2010/main")" +
                    declarations(k) + "><p:cSld><p:spTree>";
  for (int i = 0; i < k; ++i) {
    const std::string shape =
        "<p:sp><p:txBody><a:p><a:r><a:t>Shape " + std::to_string(i) + "</a:t></a:r></a:p></p:txBody></p:sp>";
    xml += std::string("<") + names.alternate + "><" + names.choice + R"( Requires="p14">)" + shape + "</" +
           names.choice + "><" + names.fallback + ">" + shape + "</" + names.fallback + "></" +
           names.alternate + ">";
  }
  return xml + "</p:spTree></p:cSld></p:sld>";
}

// A package of one entry, written by libzip without compression.
std::string package(const std::string& entry_name, const std::string& xml) {
  std::string pattern = (fs::temp_directory_path() / "orvo-office-bench-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  int error = 0;
  zip_t* archive = zip_open(pattern.c_str(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  zip_source_t* source = zip_source_buffer(archive, xml.data(), xml.size(), 0);
  const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, entry_name.c_str(), source, 0);
  if (index < 0 ||
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0 ||
      zip_close(archive) != 0)
    std::abort();
  std::ifstream in(pattern, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove(pattern);
  return bytes.str();
}

template <class Part>
orvo::bench::GrowthInputs<> inputs(const std::string& entry_name, Part part) {
  return {package(entry_name, part(kBoxes, kCompatibility)), package(entry_name, part(kBoxes, kControl)),
          package(entry_name, part(4 * kBoxes, kCompatibility)),
          package(entry_name, part(4 * kBoxes, kControl))};
}

template <class Extract>
void run(benchmark::State& state, const orvo::bench::GrowthInputs<>& packages, Extract extract) {
  orvo::bench::measure_growth(state, packages, [&](const std::string& bytes) {
    auto chunks = extract(bytes);
    if (!chunks) state.SkipWithError(chunks.error().display_text().c_str());
    return chunks ? chunks->size() : 0;
  });
  state.counters["k"] = kBoxes;
}

void BM_DocxNamespacesAndTextBoxes(benchmark::State& state) {
  static const auto packages = inputs("word/document.xml", document_xml);
  run(state, packages, ingest::extract_docx);
}

void BM_PptxNamespacesAndShapes(benchmark::State& state) {
  static const auto packages = inputs("ppt/slides/slide1.xml", slide_xml);
  run(state, packages, ingest::extract_pptx);
}

BENCHMARK(BM_DocxNamespacesAndTextBoxes)->Unit(benchmark::kSecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PptxNamespacesAndShapes)->Unit(benchmark::kSecond)->Iterations(3)->UseManualTime();

}  // namespace
