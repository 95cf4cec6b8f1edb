// The phases of a full-coverage reading and the wire check of its preflight.

#include "desktop/document_agent_runtime/coverage_phases.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/agent_protocol/opening_messages.h"
#include "core/id/new_id.h"
#include "desktop/document_agent_runtime/coverage_prompt_items.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_protocol::DocumentAgentModelMessage;
using core::agent_protocol::DocumentAgentModelRequest;
using core::agent_protocol::DocumentAgentProtocolError;
using core::coverage_scheduler::CoverageFragmentWork;
using core::coverage_scheduler::CoverageScheduleAction;
using core::coverage_scheduler::CoverageUnitWork;
using core::resource_workspace::ResourceRequirement;
using Json = nlohmann::json;

const core::resource_workspace::ResourceFragment* find_fragment(
    const core::resource_workspace::ResourceWorkspace& workspace, const CoverageFragmentWork& work) {
  for (const auto& item : workspace.items) {
    if (item.resource_id != work.resource_id) continue;
    for (const auto& unit : item.units) {
      if (unit.unit_id != work.unit_id) continue;
      for (const auto& fragment : unit.fragments) {
        if (fragment.fragment_id == work.fragment_id) return &fragment;
      }
      return nullptr;
    }
    return nullptr;
  }
  return nullptr;
}

Json digest_item(const StoredFragmentDigest& digest) {
  const auto& map = digest.map;
  return Json{{"digestId", digest.digest_id},
              {"relevance", std::string(core::agent_tools::relevance_name(map.relevance))},
              {"claims", map.claims},
              {"entities", map.entities},
              {"stances", map.stances},
              {"classificationSignals", map.classification_signals},
              {"counterEvidence", map.counter_evidence},
              {"exclusions", map.exclusions}};
}

bool same_unit(const core::agent_tools::DocumentQaFragmentMap& map, std::string_view resource_id,
               std::string_view unit_id) {
  return map.resource_id == resource_id && map.unit_id == unit_id;
}

// The trial request of `messages` plus `text`: accepted, too large, or refused otherwise.
enum class Trial : std::uint8_t { Fits, TooLarge, Refused };

Trial trial_request(std::vector<DocumentAgentModelMessage> messages, std::string text,
                    const core::agent_tools::DocumentAgentToolRegistry& registry,
                    const core::agent_run::DocumentAgentBudget& budget) {
  messages.push_back(DocumentAgentModelMessage::user(std::move(text)));
  auto request = DocumentAgentModelRequest::create(std::move(messages), registry, budget);
  if (request) return Trial::Fits;
  return request.error() == DocumentAgentProtocolError::RequestTooLarge ? Trial::TooLarge : Trial::Refused;
}

}  // namespace

RunnerResult<std::vector<CoverageFragmentWork>> coverage_fragment_work(
    const core::resource_workspace::ResourceWorkspace& workspace, std::string_view goal) {
  std::vector<CoverageFragmentWork> work;
  const auto& resources = workspace.manifest.resources;
  const std::size_t paired = std::min(resources.size(), workspace.items.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (resources[i].requirement != ResourceRequirement::Required) continue;
    const auto& item = workspace.items[i];
    for (const auto& unit : item.units) {
      for (const auto& fragment : unit.fragments) {
        auto bytes = coverage_fragment_prompt_item_bytes(goal, item.resource_id, unit.unit_id, fragment);
        if (!bytes) return invalid_setup();
        work.push_back(CoverageFragmentWork{.resource_id = item.resource_id,
                                            .unit_id = unit.unit_id,
                                            .fragment_id = fragment.fragment_id,
                                            .fragment_hash = fragment.fragment_hash,
                                            .wire_bytes = *bytes});
      }
    }
  }
  return work;
}

RunnerResult<Json> coverage_map_phase(const core::resource_workspace::ResourceWorkspace& workspace,
                                      std::string_view goal,
                                      std::span<const CoverageFragmentWork> fragments) {
  Json items = Json::array();
  for (const auto& work : fragments) {
    const auto* fragment = find_fragment(workspace, work);
    if (fragment == nullptr) return invalid_checkpoint();
    auto item = coverage_fragment_prompt_item(goal, work.resource_id, work.unit_id, *fragment);
    if (!item) return invalid_setup();
    items.push_back(*std::move(item));
  }
  return Json{{"phase", "fragment_map"},
              {"requiredTool", "submit_fragment_maps"},
              {"instruction", std::string(kMapPhaseInstruction)},
              {"fragments", std::move(items)}};
}

RunnerResult<Json> coverage_finalize_phase(const CoverageRuntimeCheckpoint& runtime,
                                           std::span<const CoverageUnitWork> units) {
  Json items = Json::array();
  for (const auto& unit : units) {
    Json digests = Json::array();
    for (const auto& digest : runtime.fragment_digests) {
      if (same_unit(digest.map, unit.resource_id, unit.unit_id)) digests.push_back(digest_item(digest));
    }
    if (digests.empty()) return invalid_checkpoint();
    items.push_back(Json{
        {"resourceId", unit.resource_id}, {"unitId", unit.unit_id}, {"fragmentDigests", std::move(digests)}});
  }
  return Json{{"phase", "unit_finalize"},
              {"requiredTool", "finalize_coverage_units"},
              {"instruction", std::string(kFinalizePhaseInstruction)},
              {"units", std::move(items)}};
}

RunnerResult<Json> coverage_answer_phase(const CoverageRuntimeCheckpoint& runtime,
                                         const core::resource_workspace::ResourceManifest& manifest,
                                         const core::coverage::CoverageLedger& ledger) {
  const auto required = std::ranges::find_if(
      manifest.resources, [](const auto& item) { return item.requirement == ResourceRequirement::Required; });
  if (required == manifest.resources.end()) return invalid_checkpoint();
  std::uint64_t units = 0;
  std::uint64_t covered_units = 0;
  std::uint64_t fragments = 0;
  std::uint64_t covered_fragments = 0;
  for (const auto& entry : ledger.payload.entries) {
    const bool covered = entry.state == core::coverage::CoverageEntryState::Covered;
    if (entry.kind == core::coverage::CoverageEntryKind::Unit) {
      ++units;
      covered_units += covered ? 1 : 0;
    } else {
      ++fragments;
      covered_fragments += covered ? 1 : 0;
    }
  }
  Json unit_rows = Json::array();
  for (const auto& digest : runtime.unit_digests) {
    const auto& finalize = digest.finalize;
    unit_rows.push_back(
        Json::array({finalize.unit_id, std::string(core::agent_tools::unit_status_name(finalize.status)),
                     finalize.summary}));
  }
  Json catalog = Json::array();
  for (const auto& digest : runtime.fragment_digests) {
    if (digest.map.relevance != core::agent_tools::DocumentQaRelevance::Relevant) continue;
    const auto unit = std::ranges::find_if(runtime.unit_digests, [&](const StoredUnitDigest& stored) {
      return stored.finalize.resource_id == digest.map.resource_id &&
             stored.finalize.unit_id == digest.map.unit_id;
    });
    if (unit == runtime.unit_digests.end()) return invalid_checkpoint();
    catalog.push_back(
        Json::array({static_cast<std::uint64_t>(unit - runtime.unit_digests.begin()), digest.digest_id}));
  }
  return Json{{"phase", "answer"},
              {"requiredTool", "submit_answer"},
              {"instruction", std::string(kAnswerPhaseInstruction)},
              {"requiredResourceId", required->resource_id},
              {"coverage", Json::array({covered_units, units, covered_fragments, fragments})},
              {"unitDigests", std::move(unit_rows)},
              {"evidenceCatalog", std::move(catalog)}};
}

RunnerResult<std::string> coverage_phase_text(const Json& phase) {
  std::string text(kCoveragePhasePrefix);
  text.push_back('\n');
  try {
    text += phase.dump();
  } catch (const Json::exception&) {
    return invalid_setup();
  }
  return text;
}

RunnerResult<void> schedule_coverage_phase(DocumentAgentRuntimeCheckpoint& checkpoint,
                                           const core::coverage::CoverageLedger& ledger,
                                           const core::resource_workspace::ResourceWorkspace& workspace,
                                           std::string_view goal, std::uint32_t model_call_sequence,
                                           std::uint32_t remaining_model_calls,
                                           const core::agent_tools::DocumentAgentToolRegistry& registry,
                                           const core::agent_run::DocumentAgentBudget& budget) {
  auto work = TRY(coverage_fragment_work(workspace, goal));
  if (!checkpoint.coverage_runtime || checkpoint.coverage_runtime->scheduled) return invalid_checkpoint();
  const CoverageRuntimeCheckpoint& runtime = *checkpoint.coverage_runtime;
  core::coverage_scheduler::CoverageSchedulerLimits limits{.max_wire_bytes = kCoverageMaxWireBytes,
                                                           .max_fragments_per_batch = kCoverageInitialBatch,
                                                           .max_units_per_finalize = kCoverageInitialBatch,
                                                           .remaining_model_calls = remaining_model_calls,
                                                           .version = 1};
  for (;;) {
    auto action = core::coverage_scheduler::next_coverage_action(ledger, work, limits);
    if (!action) return invalid_setup();
    RunnerResult<Json> phase = invalid_setup();
    std::size_t entries = 0;
    bool map = false;
    if (const auto* batch = std::get_if<core::coverage_scheduler::MapBatch>(&*action)) {
      phase = coverage_map_phase(workspace, goal, batch->fragments);
      entries = batch->fragments.size();
      map = true;
    } else if (const auto* finalize = std::get_if<core::coverage_scheduler::FinalizeUnits>(&*action)) {
      phase = coverage_finalize_phase(runtime, finalize->units);
      entries = finalize->units.size();
    } else if (std::holds_alternative<core::coverage_scheduler::SubmitAnswer>(*action)) {
      phase = coverage_answer_phase(runtime, workspace.manifest, ledger);
    } else if (std::holds_alternative<core::coverage_scheduler::CoverageIncomplete>(*action)) {
      return std::unexpected(DocumentAgentRunnerError(runner_error::CoverageIncomplete{}));
    } else {
      return std::unexpected(DocumentAgentRunnerError(runner_error::WorkBudgetExhausted{}));
    }
    if (!phase) return std::unexpected(std::move(phase).error());
    auto text = TRY(coverage_phase_text(*phase));
    const Trial trial = trial_request(checkpoint.messages, text, registry, budget);
    if (trial == Trial::Fits) {
      checkpoint.messages.push_back(DocumentAgentModelMessage::user(std::move(text)));
      checkpoint.coverage_runtime->scheduled =
          ScheduledCoveragePhase{.model_call_sequence = model_call_sequence, .action = *std::move(action)};
      return {};
    }
    // Only a batch of several entries can shrink; B and U shrink independently.
    if (trial == Trial::Refused || entries < 2) return invalid_setup();
    if (map) {
      limits.max_fragments_per_batch = entries - 1;
    } else {
      limits.max_units_per_finalize = entries - 1;
    }
  }
}

bool coverage_invocation_matches_action(const core::agent_tools::DocumentAgentToolInvocation& invocation,
                                        const ScheduledCoveragePhase& scheduled) {
  namespace inv = core::agent_tools::invocation;
  namespace sch = core::coverage_scheduler;
  if (const auto* maps = std::get_if<inv::SubmitFragmentMaps>(&invocation)) {
    const auto* batch = std::get_if<sch::MapBatch>(&scheduled.action);
    if (batch == nullptr || batch->fragments.size() != maps->results.size()) return false;
    for (std::size_t i = 0; i < maps->results.size(); ++i) {
      const auto& map = maps->results[i];
      const auto& fragment = batch->fragments[i];
      if (map.resource_id != fragment.resource_id || map.unit_id != fragment.unit_id ||
          map.fragment_id != fragment.fragment_id || map.expected_fragment_hash != fragment.fragment_hash) {
        return false;
      }
    }
    return true;
  }
  if (const auto* finals = std::get_if<inv::FinalizeCoverageUnits>(&invocation)) {
    const auto* units = std::get_if<sch::FinalizeUnits>(&scheduled.action);
    if (units == nullptr || units->units.size() != finals->results.size()) return false;
    for (std::size_t i = 0; i < finals->results.size(); ++i) {
      if (finals->results[i].resource_id != units->units[i].resource_id ||
          finals->results[i].unit_id != units->units[i].unit_id) {
        return false;
      }
    }
    return true;
  }
  if (std::holds_alternative<inv::SubmitAnswer>(invocation)) {
    return std::holds_alternative<sch::SubmitAnswer>(scheduled.action);
  }
  return false;
}

bool coverage_response_matches_scheduled_phase(
    const DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::agent_tools::DocumentAgentToolRegistry& registry,
    std::span<const core::agent_tools::DocumentAgentModelToolCall> calls) {
  if (!checkpoint.coverage_runtime) return true;
  const auto& scheduled = checkpoint.coverage_runtime->scheduled;
  if (!scheduled || calls.size() != 1) return false;
  auto invocation = registry.parse_invocation(calls.front());
  return invocation && coverage_invocation_matches_action(*invocation, *scheduled);
}

RunnerResult<void> validate_coverage_preflight_wire(
    const core::task::AgentTask& task, const core::model::Document& document,
    const core::resource_workspace::ResourceSelection& selection,
    const core::resource_workspace::ResourceWorkspace& workspace,
    const core::agent_run::DocumentAgentBudget& budget, const core::UtcClock& clock) {
  using core::resource_workspace::CoverageSchemaId;
  if (selection.retrieval_policy != core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst ||
      !selection.coverage_schema || selection.coverage_schema->id != CoverageSchemaId::DocumentQaV1 ||
      selection.coverage_schema->version != 1 || task.task_purpose != core::task::TaskPurpose::Conversation) {
    return invalid_setup();
  }
  auto registry = core::agent_tools::DocumentAgentToolRegistry::for_resource_workspace(
      task.scope, selection, core::agent_run::DocumentAgentDeliveryMode::Answer, clock);
  if (!registry) return invalid_setup();
  const std::int64_t attempt =
      task.attempt == std::numeric_limits<std::int64_t>::max() ? task.attempt : task.attempt + 1;
  auto contract = core::agent_run::DocumentAgentRunContract::new_for_protocol(
      std::string(core::agent_run::kDocumentLoopV1_2), core::new_id(), task.id, attempt, task.scope,
      {document.id, document.revision}, registry->names(), budget,
      core::agent_run::DocumentAgentDeliveryMode::Answer, clock);
  if (!contract) return invalid_setup();
  auto ledger = core::coverage::CoverageLedger::new_v2(workspace, selection, task.scope.instruction);
  if (!ledger) return invalid_setup();
  auto initial = core::agent_protocol::context::initial_resource_messages(
      *contract, task.scope, selection, workspace.manifest, &*ledger, clock);
  if (!initial) return invalid_setup();
  auto work = TRY(coverage_fragment_work(workspace, task.scope.instruction));
  for (const auto& fragment : work) {
    auto phase = TRY(coverage_map_phase(workspace, task.scope.instruction, std::span(&fragment, 1)));
    auto text = TRY(coverage_phase_text(phase));
    if (trial_request(*initial, std::move(text), *registry, budget) != Trial::Fits) return invalid_setup();
  }
  return {};
}

}  // namespace orvo::desktop::document_agent_runtime
