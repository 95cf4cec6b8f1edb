// Cost of accepting a one-block proposal (the task loaded, the proposal
// revalidated against the stored documents and its preview, then applied as
// one change set, the proposal and the task written, the detail reloaded),
// beside applying the same change set straight through the change log, by
// document size. Each iteration saves a fresh proposal outside the timing.
// Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/id/new_id.h"
#include "core/patch/change_set.h"
#include "core/patch/patch_preview.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "storage/profile_database.h"
#include "storage/profile_store/profile_store.h"

namespace {

using namespace orvo;

class ProposalBench {
 public:
  explicit ProposalBench(std::size_t blocks) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    auto store = storage::ProfileStore::open_durable(m_dir / "workspace.sqlite3",
                                                     storage::RecoverInterruptedWork::Yes);
    if (!store) std::abort();
    m_store.emplace(std::move(*store));
    core::model::Blocks list;
    for (std::size_t i = 0; i < blocks; ++i) {
      core::model::BlockContent content;
      content.content = "paragraph " + std::to_string(i) + " with some ordinary text in it";
      list.push_back(*core::model::Block::create(std::move(content)));
    }
    m_document =
        core::model::Document::create(m_store->bootstrap_state().workspace_id, "Bench", std::move(list));
    if (!m_store->documents().write_document(m_document)) std::abort();
    auto opened = storage::open_profile_database(m_dir / "workspace.sqlite3");
    if (!opened) std::abort();
    m_own.emplace(std::move(opened->database));
  }
  ~ProposalBench() {
    m_own.reset();
    m_store.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  storage::ProfileStore& store() { return *m_store; }
  core::model::Document& document() { return m_document; }

  core::patch::PatchOperations edit(std::size_t index, std::int64_t serial) const {
    const core::model::Block& block = m_document.blocks[index];
    core::model::BlockContent replacement;
    replacement.content = "edited text number " + std::to_string(serial);
    return {core::patch::ReplaceBlock{block.id, block.content_hash, std::move(replacement)}};
  }

  // A running task over the block with a pending proposal of the edit; the
  // runtime's begin of the attempt is written on the bench's own connection.
  std::string saved_proposal(std::size_t index, std::int64_t serial) {
    const std::string task_id = core::new_id();
    auto scope = core::scope::TaskScope::for_document_blocks(task_id, "Edit", m_document,
                                                             {m_document.blocks[index].id});
    if (!scope) std::abort();
    auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
        m_document.workspace_id, m_document.id, *scope, core::task::TaskExecutionMode::FastEdit,
        core::task::TaskPurpose::Edit);
    if (!task) std::abort();
    auto message = core::task::TaskMessage::create(task_id, 0, core::task::TaskMessageRole::User, "Edit");
    if (!message || !m_store->tasks().insert_new_task(*task, *message)) std::abort();
    if (!m_own->execute("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = '" + task_id + "'"))
      std::abort();
    core::patch::PatchProposal proposal;
    proposal.id = core::new_id();
    proposal.document_id = m_document.id;
    proposal.task_scope = *scope;
    proposal.base_revision = m_document.revision;
    proposal.operations = edit(index, serial);
    auto preview = core::patch::preview_patch(m_document, *scope, proposal.operations);
    if (!preview) std::abort();
    proposal.diff = preview->diff;
    proposal.created_at = core::Timestamp::now();
    if (!m_store->tasks().save_task_proposal(proposal, "note")) std::abort();
    m_proposal_id = proposal.id;
    return task_id;
  }
  const std::string& proposal_id() const { return m_proposal_id; }

 private:
  std::filesystem::path m_dir;
  std::optional<storage::ProfileStore> m_store;
  std::optional<storage::Database> m_own;
  core::model::Document m_document;
  std::string m_proposal_id;
};

void BM_AcceptOneBlockProposal(benchmark::State& state) {
  ProposalBench bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % bench.document().blocks.size();
    const std::string task_id = bench.saved_proposal(index, serial++);
    state.ResumeTiming();
    auto accepted = bench.store().tasks().accept_task_proposal(task_id, bench.proposal_id());
    if (!accepted) {
      state.SkipWithError(accepted.error().message().c_str());
      break;
    }
    bench.document() = std::move(accepted->outcome.document);
  }
}

void BM_ApplySameChangeSet(benchmark::State& state) {
  ProposalBench bench(static_cast<std::size_t>(state.range(0)));
  std::int64_t serial = 0;
  for (auto _ : state) {
    const std::size_t index = static_cast<std::size_t>(serial * 7919) % bench.document().blocks.size();
    core::patch::ChangeSet change;
    change.id = core::new_id();
    change.workspace_id = bench.document().workspace_id;
    change.document_id = bench.document().id;
    change.device_id = bench.store().bootstrap_state().device_id;
    change.base_revision = bench.document().revision;
    change.actor = core::patch::ChangeActor::Agent;
    change.operations = bench.edit(index, serial++);
    change.created_at = core::Timestamp::now();
    auto outcome = bench.store().change_log().apply_change(change);
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      break;
    }
    bench.document() = std::move(outcome->document);
  }
}

BENCHMARK(BM_AcceptOneBlockProposal)
    ->Arg(16)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ApplySameChangeSet)
    ->Arg(16)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
