// Cost of "update_block" through the application's command table (the JSON
// arguments decoded, the body under the store mutex, the whole document
// written back as the answer JSON), by document size; beside it the answer
// JSON alone for the same document, and a bare one-row SQLite UPDATE + commit
// on the same store file in the same run. Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "desktop/commands/command_registry.h"
#include "desktop/mutation_result.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "desktop/state/app_state.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_database.h"
#include "storage/profile_store/profile_store.h"

namespace {

using namespace orvo;

class BenchApp {
 public:
  explicit BenchApp(std::size_t blocks) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    auto store = storage::ProfileStore::open_durable(path(), storage::RecoverInterruptedWork::Yes);
    if (!store) std::abort();
    core::model::Blocks list;
    for (std::size_t i = 0; i < blocks; ++i) {
      core::model::BlockContent content;
      content.content = "paragraph " + std::to_string(i) + " with some ordinary text in it";
      list.push_back(*core::model::Block::create(std::move(content)));
    }
    m_document =
        core::model::Document::create(store->bootstrap_state().workspace_id, "Bench", std::move(list));
    if (!store->documents().write_document(m_document)) std::abort();
    desktop::workspace_profiles::WorkspaceProfile profile;
    profile.profile_id = "bench";
    profile.directory = m_dir;
    profile.database_path = path();
    profile.source_directory = m_dir / "sources";
    m_shell.manage(std::make_shared<desktop::state::AppState>(std::move(profile), *std::move(store)));
  }
  ~BenchApp() {
    m_own.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::filesystem::path path() const { return m_dir / "workspace.sqlite3"; }
  core::model::Document& document() { return m_document; }

  // One call as the page makes it, run on this thread by the command table.
  desktop::platform::shell::IpcAnswer call(std::string_view command, std::string arguments) {
    desktop::platform::shell::IpcAnswer answer;
    desktop::platform::shell::Invocation invocation{
        desktop::platform::shell::IpcCall{
            std::string(command),
            {desktop::platform::shell::IpcBody::Kind::Json, std::move(arguments)},
            {},
            "main",
            true},
        &m_shell, [&answer](desktop::platform::shell::IpcAnswer value) { answer = std::move(value); }};
    if (!desktop::commands::application_command_table().invoke(invocation)) std::abort();
    return answer;
  }

  storage::Database& own_connection() {
    if (!m_own) {
      auto opened = storage::open_profile_database(path());
      if (!opened) std::abort();
      m_own.emplace(std::move(opened->database));
    }
    return *m_own;
  }

 private:
  std::filesystem::path m_dir;
  desktop::platform::shell::InProcessShell m_shell;
  core::model::Document m_document;
  std::optional<storage::Database> m_own;
};

// One block's text saved through the command table; the block's next hash
// is read from the answer, as the editor does.
void BM_UpdateBlockThroughCommandTable(benchmark::State& state) {
  BenchApp bench(static_cast<std::size_t>(state.range(0)));
  const std::size_t count = bench.document().blocks.size();
  std::vector<std::string> hashes;
  for (const auto& block : bench.document().blocks) hashes.push_back(block.content_hash);
  std::int64_t serial = 0;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % count;
    const nlohmann::json arguments = {{"documentId", bench.document().id},
                                      {"blockId", bench.document().blocks[index].id},
                                      {"content", "edited **text** number " + std::to_string(serial++)},
                                      {"expectedHash", hashes[index]}};
    auto answer = bench.call("update_block", arguments.dump());
    if (!answer.ok) {
      state.SkipWithError(answer.json.c_str());
      break;
    }
    answer_bytes = answer.json.size();
    state.PauseTiming();
    hashes[index] = nlohmann::json::parse(answer.json)["document"]["blocks"][index]["contentHash"];
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

// The answer JSON alone: the whole document written as a MutationResult.
void BM_WholeDocumentAnswerJson(benchmark::State& state) {
  BenchApp bench(static_cast<std::size_t>(state.range(0)));
  const desktop::MutationResult result{bench.document(), "change", std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(desktop::mutation_result_json(result));
}

// A bare UPDATE of one row of a plain table in its own BEGIN IMMEDIATE
// transaction, on the same store file through a second connection.
void BM_BareSqliteUpdate(benchmark::State& state) {
  BenchApp bench(static_cast<std::size_t>(state.range(0)));
  storage::Database& db = bench.own_connection();
  if (!db.execute("CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, value TEXT NOT NULL); "
                  "INSERT INTO bench_rows (id, value) VALUES (1, 'start')"))
    state.SkipWithError("setup failed");
  std::int64_t serial = 0;
  for (auto _ : state) {
    auto written = [&]() -> storage::StorageResult<void> {
      storage::Transaction transaction = TRY(db.begin_immediate());
      storage::Statement update = TRY(db.prepare("UPDATE bench_rows SET value = ?1 WHERE id = 1"));
      TRY(update.bind_all("value " + std::to_string(serial++)));
      TRY(update.run());
      return transaction.commit();
    }();
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
}

BENCHMARK(BM_UpdateBlockThroughCommandTable)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeDocumentAnswerJson)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSqliteUpdate)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
