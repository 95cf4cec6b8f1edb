// Building a resource workspace from 1 MiB of text: prose in paragraph-sized
// Blocks (cut into batches, then fragments that fit at the first attempt) and
// one Block of control characters (each escaped to six canonical bytes, so
// every fragment is shrunk well below 4096 bytes). Beside them, one canonical
// serialisation of the same text, the floor any build pays.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/json/canonical_json.h"
#include "core/model/document.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/scope/task_scope.h"

namespace {

namespace rw = orvo::core::resource_workspace;
using orvo::core::Timestamp;

constexpr std::size_t kTextBytes = 1 << 20;

// Sizes are in UTF-8 bytes. The sentence is 74 bytes, so nine repeats make a 666-byte Block, and
// 1,575 of them reach 1,048,950 bytes: the last Block carries the total slightly past the target.
std::vector<std::string> prose_blocks() {
  const std::string sentence = "The quarterly plan covers hiring, the new office and 季度 review notes. ";
  std::vector<std::string> blocks;
  std::size_t total = 0;
  while (total < kTextBytes) {
    std::string block;
    while (block.size() < 600) block += sentence;
    total += block.size();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// One document held in memory with a scope that covers all of it; no store is involved. The
// scope's frozen ids, versions and hashes are copied from the document, so the two agree.
struct Fixture {
  std::vector<orvo::core::model::Document> documents;
  orvo::core::scope::TaskScope scope;
  rw::ResourceSelection selection;
  std::string text;  // every Block's text joined

  explicit Fixture(const std::vector<std::string>& texts) {
    orvo::core::model::Document d;
    d.id = "d";
    d.workspace_id = "w";
    d.title = "Bench";
    d.revision = 1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      orvo::core::model::Block b;
      b.id = "b" + std::to_string(i);
      b.content = texts[i];
      // A constant of the length of a SHA-256 in hex, the same for each Block; it is not computed
      // from the content.
      b.content_hash = std::string(64, 'c');
      d.blocks.push_back(std::move(b));
      text += texts[i];
    }
    scope.task_id = "t";
    scope.instruction = "read";
    scope.level = orvo::core::scope::ScopeLevel::Document;
    scope.read_scope.frozen_at = Timestamp::from_unix(1'700'000'000);
    scope.read_scope.note_ids = {d.id};
    scope.read_scope.frozen_documents = {{d.id, d.revision}};
    for (const auto& b : d.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    // The document is moved away here, so the scope has to be filled from it beforehand, and the
    // selection below names it by the literal id.
    documents.push_back(std::move(d));
    selection =
        rw::ResourceSelection::create(scope, "d", rw::ResourceRetrievalPolicy::SearchFirst, std::nullopt, {})
            .value();
  }
};

void run_build(benchmark::State& state, const Fixture& fixture) {
  std::size_t fragments = 0;
  for (auto _ : state) {
    auto workspace = rw::ResourceWorkspace::build(fixture.scope, fixture.selection, fixture.documents, {});
    if (!workspace) state.SkipWithError(workspace.error().message().c_str());
    // The build is given one document and no sources, so the first resource's count stands for the
    // whole text.
    fragments = workspace->manifest.resources[0].structure.fragment_count;
    benchmark::DoNotOptimize(workspace);
  }
  state.counters["fragments"] = static_cast<double>(fragments);
  // Throughput is measured in input bytes, not in the escaped bytes produced, so the prose and
  // control figures share one scale.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.text.size()));
}

void run_canonical(benchmark::State& state, const Fixture& fixture) {
  // Made before the loop, so copying the text into the JSON value is not timed, only its
  // serialisation.
  const nlohmann::json value = {{"text", fixture.text}};
  for (auto _ : state) benchmark::DoNotOptimize(orvo::core::canonical_json::canonical_json_v1_bytes(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.text.size()));
}

const Fixture& prose() {
  static const Fixture fixture(prose_blocks());
  return fixture;
}

const Fixture& control() {
  static const Fixture fixture({std::string(kTextBytes, '\x01')});
  return fixture;
}

// The fixture is an argument, so it is built before run_build starts its timing loop. The build
// and the canonical run of each kind share one fixture and so work on identical text.
void BM_WorkspaceBuildProse(benchmark::State& state) { run_build(state, prose()); }
void BM_CanonicalProse(benchmark::State& state) { run_canonical(state, prose()); }
void BM_WorkspaceBuildControl(benchmark::State& state) { run_build(state, control()); }
void BM_CanonicalControl(benchmark::State& state) { run_canonical(state, control()); }

BENCHMARK(BM_WorkspaceBuildProse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalProse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceBuildControl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalControl)->Unit(benchmark::kMillisecond);

}  // namespace
