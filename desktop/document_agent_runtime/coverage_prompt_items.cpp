/*
 * Builds the JSON object that shows the model one fragment, measures it, and reads back how far a
 * run's stored ledger has come. The size is taken from a freshly built item, so the weight used
 * for packing follows any change to the item's keys or content. Nothing is kept between calls, and
 * failures come back as resource errors.
 */
#include "desktop/document_agent_runtime/coverage_prompt_items.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/json/json_writer.h"
#include "desktop/document_agent_runtime/name_matches.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"

namespace orvo::desktop::document_agent_runtime {

ResourceResult<nlohmann::json> coverage_fragment_prompt_item(
    std::string_view question, std::string_view resource_id, std::string_view unit_id,
    const core::resource_workspace::ResourceFragment& fragment) {
  // The limit counts bytes, not characters: 700 three-byte characters make 2,100 bytes and are
  // refused.
  if (question.empty() || question.size() > kPromptQuestionMaxBytes ||
      question.find('\0') != std::string_view::npos) {
    return std::unexpected(DocumentAgentResourceError::LimitExceeded);
  }
  const auto matches = TRY(deterministic_name_matches(question, fragment.text));
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& match : matches) {
    listed.push_back({{"term", match.term}, {"byteStart", match.byte_start}, {"byteEnd", match.byte_end}});
  }
  return nlohmann::json{{"resourceId", std::string(resource_id)},
                        {"unitId", std::string(unit_id)},
                        {"fragmentId", fragment.fragment_id},
                        {"expectedFragmentHash", fragment.fragment_hash},
                        {"text", fragment.text},
                        {"deterministicNameMatches", std::move(listed)}};
}

ResourceResult<std::size_t> coverage_fragment_prompt_item_bytes(
    std::string_view question, std::string_view resource_id, std::string_view unit_id,
    const core::resource_workspace::ResourceFragment& fragment) {
  const auto item = TRY(coverage_fragment_prompt_item(question, resource_id, unit_id, fragment));
  // The extra byte means items of 300 and 200 bytes weigh 502 together, enough for both and a
  // comma between them.
  return core::json::to_json_text(item).size() + 1;
}

ResourceResult<CoverageLedgerCounts> persisted_coverage_counts(
    storage::ProfileStore& store, std::string_view task_id, std::string_view run_id,
    core::resource_workspace::ResourceSelection selection,
    const core::resource_workspace::ResourceManifest& manifest, const core::UtcClock& clock) {
  const auto provider = TRY(RepositoryDocumentAgentResourceProvider::create(
      store, std::string(task_id), std::move(selection), manifest, clock));
  // The selection was moved into the provider above, so it must be read back from there; the
  // parameter no longer holds it.
  auto ledger =
      storage::AgentRunStore(store).get_coverage_ledger(run_id, provider.selection(), provider.workspace());
  // A failed read and an absent ledger end in the same error, so callers cannot tell them apart.
  if (!ledger || !ledger->has_value()) return std::unexpected(DocumentAgentResourceError::StateInvalid);
  return (*ledger)->counts();
}

}  // namespace orvo::desktop::document_agent_runtime
