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

#include "bench/bench_store.h"
#include "core/id/new_id.h"
#include "core/patch/change_set.h"
#include "core/patch/patch_preview.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "storage/change_log/change_log_store.h"
#include "storage/profile_store/profile_database.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace {

using namespace orvo;

// The bench store with a running task over one block and a pending proposal
// of its edit; the runtime's begin of the attempt is written on the bench's
// own connection.
class ProposalBench : public bench::BenchStore {
 public:
  using BenchStore::BenchStore;

  std::string saved_proposal(std::size_t index, std::int64_t serial) {
    const core::model::Document& doc = document();
    const std::string task_id = core::new_id();
    auto scope = core::scope::TaskScope::for_document_blocks(task_id, "Edit", doc, {doc.blocks[index].id});
    if (!scope) std::abort();
    auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
        doc.workspace_id, doc.id, *scope, core::task::TaskExecutionMode::FastEdit,
        core::task::TaskPurpose::Edit);
    if (!task) std::abort();
    auto message = core::task::TaskMessage::create(task_id, 0, core::task::TaskMessageRole::User, "Edit");
    if (!message || !store().tasks().insert_new_task(*task, *message)) std::abort();
    if (!own_connection().execute("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = '" +
                                  task_id + "'"))
      std::abort();
    core::patch::PatchProposal proposal;
    proposal.id = core::new_id();
    proposal.document_id = doc.id;
    proposal.task_scope = *scope;
    proposal.base_revision = doc.revision;
    proposal.operations = replace_block_text(index, serial);
    auto preview = core::patch::preview_patch(doc, *scope, proposal.operations);
    if (!preview) std::abort();
    proposal.diff = preview->diff;
    proposal.created_at = core::Timestamp::now();
    if (!store().tasks().save_task_proposal(proposal, "note")) std::abort();
    m_proposal_id = proposal.id;
    return task_id;
  }
  const std::string& proposal_id() const { return m_proposal_id; }

 private:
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
    core::patch::ChangeSet change = bench.change_of(bench.replace_block_text(index, serial++));
    change.actor = core::patch::ChangeActor::Agent;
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
