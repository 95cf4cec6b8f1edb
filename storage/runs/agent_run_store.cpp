#include "storage/runs/agent_run_store.h"

#include <nlohmann/json.hpp>

#include "core/tasks/agent_task.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "storage/agent_run_repository/run_step_rules.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sqlite/read_transaction.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_source_links.h"

namespace orvo::storage {
namespace {

namespace repo = agent_run_repository;
using core::agent_run::AgentRun;
using core::agent_run::AgentRunCheckpoint;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEvent;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;
using core::agent_run::JsonPayload;

StorageError run_invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

}  // namespace

StorageResult<AgentRunDetail> AgentRunStore::begin_document_agent_attempt(
    std::string_view task_id, std::string run_id, std::vector<std::string> available_tools,
    core::agent_run::DocumentAgentBudget budget, const nlohmann::json& checkpoint_payload) {
  return begin_inner(task_id, std::move(run_id), std::move(available_tools), budget, checkpoint_payload,
                     nullptr);
}

StorageResult<AgentRunDetail> AgentRunStore::begin_document_agent_attempt_with_resource_workspace(
    std::string_view task_id, std::string run_id, std::vector<std::string> available_tools,
    core::agent_run::DocumentAgentBudget budget, const nlohmann::json& checkpoint_payload,
    const RunResources& resources) {
  return begin_inner(task_id, std::move(run_id), std::move(available_tools), budget, checkpoint_payload,
                     &resources);
}

StorageResult<AgentRunDetail> AgentRunStore::begin_inner(std::string_view task_id, std::string run_id,
                                                         std::vector<std::string> available_tools,
                                                         core::agent_run::DocumentAgentBudget budget,
                                                         const nlohmann::json& checkpoint_payload,
                                                         const RunResources* resources) {
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const core::Timestamp read_at = clock();
    core::task::AgentTask task = TRY(required_task(db, task_id, read_at));
    if (task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1 ||
        task.status == core::task::TaskStatus::AwaitingReview) {
      return std::unexpected(repo::invalid_run_task_state(task, "begin a Document Agent attempt"));
    }
    const std::optional<AgentRun> latest = TRY(repo::load_latest_run(db, task.id));
    if (latest) {
      if (latest->state == AgentRunState::Interrupted ||
          latest->state == AgentRunState::ScopeChangeRequired) {
        return std::unexpected(repo::invalid_run_task_state(
            task, "replace an interrupted or scope-blocked Run with a new attempt"));
      }
    } else if (task.attempt > 0) {
      return std::unexpected(run_invalid("Document Agent task attempt history has no matching Run"));
    }
    TRY(validate_scope_against_storage(db, task, clock));
    TRY(validate_task_source_links(db, task));
    if (resources) {
      TRY(resources->selection.validate(task.scope, clock));
      TRY(resources->workspace.validate(task.scope, resources->selection, clock));
      if (resources->coverage_ledger) {
        TRY(resources->coverage_ledger->validate(resources->workspace, resources->selection));
      } else if (resources->selection.coverage_schema) {
        return std::unexpected(run_invalid("CoverageFirst Resource Workspace requires a Coverage Ledger"));
      }
    }

    const core::Timestamp now = clock();
    TRY(task.begin_attempt(now));
    if (!task.primary_document_id) {
      return std::unexpected(run_invalid("Document Agent task has no target document"));
    }
    const core::scope::FrozenDocument* frozen = nullptr;
    for (const auto& entry : task.scope.read_scope.frozen_documents) {
      if (entry.document_id == *task.primary_document_id) {
        frozen = &entry;
        break;
      }
    }
    if (!frozen) return std::unexpected(run_invalid("Document Agent target has no frozen document snapshot"));

    const bool workspace = resources != nullptr;
    const auto delivery = workspace && task.task_purpose == core::task::TaskPurpose::Conversation
                              ? core::agent_run::DocumentAgentDeliveryMode::Answer
                              : core::agent_run::DocumentAgentDeliveryMode::Proposal;
    auto contract = TRY(core::agent_run::DocumentAgentRunContract::new_for_protocol(
        workspace ? "document-loop-v1.2" : "document-loop-v1", std::move(run_id), task.id, task.attempt,
        task.scope, {frozen->document_id, frozen->revision}, std::move(available_tools), budget, delivery,
        [now] { return now; }));
    if (contract.scope_hash != task.scope_hash) {
      return std::unexpected(run_invalid("Document Agent Run Contract does not match the Task Scope Hash"));
    }
    const AgentRun run = TRY(AgentRun::create(std::move(contract), now));
    const auto event = TRY(AgentRunEvent::create(run.contract.run_id, 0, AgentRunEventType::RunCreated,
                                                 JsonPayload(nlohmann::json()), now));
    const auto checkpoint = TRY(AgentRunCheckpoint::create(run, 0, JsonPayload(checkpoint_payload)));

    TRY(persist_task(db, task));
    TRY(repo::insert_run(db, run));
    if (resources) {
      TRY(repo::insert_resource_workspace(
          db, run.contract.run_id, task.id, resources->selection, resources->workspace,
          resources->coverage_ledger ? &*resources->coverage_ledger : nullptr, format_timestamp(now)));
    }
    TRY(repo::insert_event(db, event, run.state));
    TRY(repo::upsert_checkpoint(db, checkpoint));
    return repo::load_run_detail(db, run.contract.run_id);
  });
}

StorageResult<AgentRunDetail> AgentRunStore::get_document_agent_run(std::string_view run_id) {
  Database& db = store_database(*m_store);
  return in_read_transaction(db, [&] { return repo::load_run_detail(db, run_id); });
}

StorageResult<std::optional<AgentRunDetail>> AgentRunStore::get_latest_document_agent_run_for_task(
    std::string_view task_id) {
  Database& db = store_database(*m_store);
  return in_read_transaction(db, [&]() -> StorageResult<std::optional<AgentRunDetail>> {
    const std::optional<AgentRun> latest = TRY(repo::load_latest_run(db, task_id));
    if (!latest) return std::optional<AgentRunDetail>();
    return std::optional<AgentRunDetail>(TRY(repo::load_run_detail(db, latest->contract.run_id)));
  });
}

StorageResult<std::optional<core::resource_workspace::ResourceSelection>>
AgentRunStore::get_resource_selection(std::string_view task_id) {
  Database& db = store_database(*m_store);
  const core::UtcClock clock = m_store->clock();
  return in_read_transaction(
      db, [&]() -> StorageResult<std::optional<core::resource_workspace::ResourceSelection>> {
        const core::task::AgentTask task = TRY(required_task(db, task_id, clock()));
        auto selection = TRY(repo::load_resource_selection(db, task_id));
        if (selection) TRY(selection->validate(task.scope, clock));
        return selection;
      });
}

StorageResult<std::optional<core::resource_workspace::ResourceManifest>> AgentRunStore::get_resource_manifest(
    std::string_view run_id) {
  Database& db = store_database(*m_store);
  const core::UtcClock clock = m_store->clock();
  return in_read_transaction(
      db, [&]() -> StorageResult<std::optional<core::resource_workspace::ResourceManifest>> {
        const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
        auto manifest = TRY(repo::load_resource_manifest(db, run_id));
        if (!manifest) return manifest;
        const core::task::AgentTask task = TRY(required_task(db, detail.run.contract.task_id, clock()));
        const auto selection = TRY(repo::load_resource_selection(db, task.id));
        if (!selection)
          return std::unexpected(run_invalid("Resource Manifest is missing its persisted Selection"));
        TRY(selection->validate(task.scope, clock));
        TRY(manifest->validate(*selection));
        return manifest;
      });
}

StorageResult<std::optional<core::coverage::CoverageLedger>> AgentRunStore::get_coverage_ledger(
    std::string_view run_id, const core::resource_workspace::ResourceSelection& selection,
    const core::resource_workspace::ResourceWorkspace& workspace) {
  Database& db = store_database(*m_store);
  return in_read_transaction(db, [&]() -> StorageResult<std::optional<core::coverage::CoverageLedger>> {
    auto ledger = TRY(repo::load_coverage_ledger(db, run_id, selection, workspace));
    if (!ledger) TRY(repo::load_run_detail(db, run_id));
    return ledger;
  });
}

}  // namespace orvo::storage
