// One resource-provider read of 16 fragments over a workspace of about 500
// fragments (a short target document and ten source files of 50 chunks of
// about 900 bytes): the provider reloads the task, the document and every
// chunk and rebuilds and re-hashes the whole workspace on every call. Beside
// it, a plain SQLite scan of the same chunk rows on a second connection, the
// floor of any rebuild from storage.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/bench_store.h"
#include "core/hash/sha256.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/scope/task_scope.h"
#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "storage/sources/source_store.h"
#include "storage/sqlite/database.h"
#include "storage/tasks/task_store.h"

namespace {

namespace rw = orvo::core::resource_workspace;
namespace dar = orvo::desktop::document_agent_runtime;
using orvo::bench::BenchStore;

constexpr int kSourceFiles = 10;
// With the file count above this makes 500 chunks, the bulk of the workspace's fragments.
constexpr int kChunksPerFile = 50;

// Unwraps a result or aborts, so a failed set-up step cannot leave a half-built fixture to be
// measured. The error's text is not printed. The void branch is needed because there is no value
// to move out.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) std::abort();
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return *std::move(result);
  }
}

// Holds the stored task and its provider for the read benchmark, and the same inputs loaded in
// memory for the rebuild benchmark. Members are destroyed in reverse order, so the provider goes
// before the store it was created on; keep bench declared first.
struct ProviderFixture {
  BenchStore bench{4};
  std::vector<std::string> source_ids;
  orvo::core::scope::TaskScope task_scope;
  std::optional<rw::ResourceSelection> frozen_selection;
  std::vector<orvo::core::model::Document> documents;
  std::vector<rw::LoadedSource> sources;
  std::optional<dar::RepositoryDocumentAgentResourceProvider> provider;
  std::vector<dar::ResourceFragmentRequest> requests;

  // The order matters: sources are stored and frozen into the scope, the task is made from the
  // finished scope and saved, and only then are the provider and the in-memory inputs loaded by
  // the task's id.
  ProviderFixture() {
    orvo::storage::ProfileStore& store = bench.store();
    const auto& document = bench.document();
    auto scope = must(
        orvo::core::scope::TaskScope::for_document_read("bench-task", "What do the notes say?", document));
    std::vector<rw::ResourceSelectionReference> references;
    const std::string sentence = "Minutes of the planning meeting: budget, hiring and 季度 targets. ";
    for (int f = 0; f < kSourceFiles; ++f) {
      const std::string name = "notes-" + std::to_string(f) + ".txt";
      // The hash is taken over the name, which differs from file to file.
      orvo::core::source::SourceFile::Import import{store.bootstrap_state().workspace_id,
                                                    name,
                                                    "text/plain",
                                                    orvo::core::source::SourceFileFormat::Text,
                                                    3,
                                                    orvo::core::hash::sha256_hex(name),
                                                    orvo::core::Timestamp::from_unix(1'700'000'000),
                                                    orvo::core::source::SourceLifecycle::Temporary,
                                                    "/profile/sources/" + name + ".source"};
      auto file = must(store.sources().create_source_file(must(
          orvo::core::source::SourceFile::new_pending(std::move(import), orvo::core::Timestamp::now()))));
      std::vector<orvo::core::source::SourceChunk> chunks;
      for (int c = 0; c < kChunksPerFile; ++c) {
        // The number keeps the chunks of one file distinct, while the same ordinal has the same
        // text in each file. Sizes are in UTF-8 bytes: "Chunk 0. " is 9 and the sentence 68, so 13
        // repeats give 893, still under 900, and the 14th ends the loop at 961.
        std::string text = "Chunk " + std::to_string(c) + ". ";
        while (text.size() < 900) text += sentence;
        chunks.push_back(must(orvo::core::source::SourceChunk::create(file.id, c, std::nullopt, std::nullopt,
                                                                      std::move(text))));
      }
      // The returned record replaces the pending one, so the freeze below captures the file as it
      // stands with its chunks. Freezing before this call would record the earlier state.
      file = must(store.sources().replace_source_chunks(
          file.id, std::move(chunks), orvo::core::source::SourceExtractionStrategy::ChunkedRetrieval));
      scope.read_scope.source_file_ids.push_back(file.id);
      scope.read_scope.frozen_source_files.push_back(orvo::core::scope::FrozenSourceFile::from_source(file));
      references.push_back({rw::ResourceObjectRef::source_file(file.id), rw::ResourceRequirement::Optional});
      source_ids.push_back(file.id);
    }
    // Built after the loop because it takes the scope as it is at this point; a source added later
    // would be missing from the task.
    const auto task = must(orvo::core::task::AgentTask::new_with_execution_mode_and_purpose(
        store.bootstrap_state().workspace_id, document.id, scope,
        orvo::core::task::TaskExecutionMode::DocumentLoopV1, orvo::core::task::TaskPurpose::Conversation));
    const auto message = must(orvo::core::task::TaskMessage::create(
        task.id, 0, orvo::core::task::TaskMessageRole::User, task.scope.instruction));
    auto selection = must(rw::ResourceSelection::create(
        task.scope, document.id, rw::ResourceRetrievalPolicy::SearchFirst, std::nullopt, references));
    // Must come before the chunk reads and the provider below, which are given the task's id and
    // look it up in the store.
    must(store.tasks().create_document_agent_task(task, message, selection));
    // The provider's inputs, loaded once, for the rebuild alone.
    task_scope = task.scope;
    // A copy, since the original is moved into the provider further down.
    frozen_selection = selection;
    documents.push_back(must(store.get_document(document.id)));
    for (const std::string& id : source_ids) {
      sources.push_back({.file = must(store.sources().get_source_file(id)),
                         .chunks = must(store.tasks().read_task_source_chunks(task.id, id, {}))});
    }
    provider.emplace(must(dar::RepositoryDocumentAgentResourceProvider::create(
        store, task.id, std::move(selection), std::nullopt)));
    // 16 fragments spread over the workspace.
    std::vector<dar::ResourceFragmentRequest> all;
    // Flattens the workspace into one list in its own order: items, then their units, then the
    // fragments of each unit.
    for (const auto& item : provider->workspace().items) {
      for (const auto& unit : item.units) {
        for (const auto& f : unit.fragments) {
          all.push_back({item.resource_id, unit.unit_id, f.fragment_id, f.fragment_hash});
        }
      }
    }
    // Evenly spaced picks across the list: with 500 fragments the indexes are 0, 31, 62, 93, 125
    // and so on up to 468. The list must not be empty, and below 16 fragments some would be
    // requested twice.
    for (std::size_t i = 0; i < 16; ++i) requests.push_back(all[i * all.size() / 16]);
  }

  std::size_t fragment_count() const {
    std::size_t count = 0;
    for (const auto& resource : provider->manifest().resources) count += resource.structure.fragment_count;
    return count;
  }
};

// Built on the first call and then shared by the three benchmarks. They call it ahead of their
// timing loops, so the set-up is not measured.
ProviderFixture& fixture() {
  static ProviderFixture f;
  return f;
}

void BM_ProviderRead16(benchmark::State& state) {
  ProviderFixture& f = fixture();
  for (auto _ : state) {
    auto views = f.provider->read(f.requests);
    // A read that returns fewer views than requested counts as a failure, so a partial result
    // cannot pass for a fast one.
    if (!views || views->size() != 16) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(views);
  }
  state.counters["fragments"] = static_cast<double>(f.fragment_count());
}

void BM_PlainChunkScan(benchmark::State& state) {
  ProviderFixture& f = fixture();
  orvo::storage::Database& db = f.bench.own_connection();
  std::size_t rows = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows the rows of one scan and not a sum over the
    // iterations.
    rows = 0;
    std::size_t bytes = 0;
    for (const std::string& id : f.source_ids) {
      // Prepared once per file, so a pass includes ten prepares as well as the row reads.
      auto statement =
          must(db.prepare("SELECT chunk_id, ordinal, text, content_hash FROM source_chunks WHERE "
                          "source_file_id = ?1 ORDER BY "
                          "ordinal"));
      must(statement.bind_all(id));
      while (must(statement.step())) {
        // Each selected column is read and added to the sum, so that SQLite has to deliver the
        // values and the work cannot be optimised away. The indexes follow the order of the SELECT
        // list.
        bytes += must(statement.column_text(0)).size() + must(statement.column_text(2)).size() +
                 must(statement.column_text(3)).size() +
                 static_cast<std::size_t>(must(statement.column_int64(1)));
        ++rows;
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The part of a read that is the rebuild and re-hash from loaded inputs.
void BM_WorkspaceRebuildInMemory(benchmark::State& state) {
  // Uses the inputs loaded by the fixture, so no storage access falls inside the loop. The
  // provider's manifest is passed in, which makes this a rebuild of the workspace that the
  // provider serves.
  ProviderFixture& f = fixture();
  for (auto _ : state) {
    auto workspace = rw::ResourceWorkspace::build_for_manifest(f.task_scope, *f.frozen_selection, f.documents,
                                                               f.sources, f.provider->manifest());
    if (!workspace) state.SkipWithError("the rebuild failed");
    benchmark::DoNotOptimize(workspace);
  }
}

BENCHMARK(BM_ProviderRead16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceRebuildInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainChunkScan)->Unit(benchmark::kMillisecond);

}  // namespace
