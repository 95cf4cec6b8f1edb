/*
 * Prepares a stored task and its frozen resource selection for tests of the resource provider. A
 * test calls seed() first, which fills the store and the two shared fields, and then provider(),
 * which builds a provider from them. The provider's workspace can be passed to all_requests() to
 * get a read request for each of its fragments. Selection, task and provider all take their time
 * from the same clock.
 */
#pragma once
// A store holding a document-agent task "rt" whose frozen selection reads the
// stored documents given: the first as the target, the others as references.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/model/document.h"
#include "core/resource_workspace/resource_selection.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "storage/tasks/task_repository.h"
#include "tests/core/resource_workspace/resource_fixtures.h"
#include "tests/storage/tasks/task_store_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {

class ResourceProviderStoreTest : public storage::testing::TaskStoreTest {
 protected:
  // Stores the documents and the task over them (queued, attempt 0). A
  // coverage-first selection carries the question-answer schema.
  void seed(const std::vector<storage::testing::DocumentSpec>& specs,
            core::resource_workspace::ResourceRetrievalPolicy policy =
                core::resource_workspace::ResourceRetrievalPolicy::SearchFirst) {
    namespace rw = core::resource_workspace;
    // The documents are stored first, because they are read back below and the scope is built over
    // the stored versions. The list must not be empty, as its first entry is the target.
    storage::testing::add_documents(*store, specs);
    std::vector<core::model::Document> documents;
    std::vector<rw::ResourceSelectionReference> references;
    for (const auto& spec : specs) {
      documents.push_back(MUST(store->get_document(spec.id)));
      // Compares addresses and not ids, so precisely the first entry is left out of the
      // references.
      if (&spec != &specs.front()) references.push_back(rw::testing::doc_ref(spec.id));
    }
    core::scope::TaskScope scope = rw::testing::scope_over(documents);
    // Must be set before the selection and the task are created from the scope; provider() asks
    // for this same id.
    scope.task_id = "rt";
    const std::optional<rw::CoverageSchemaRef> schema =
        policy == rw::ResourceRetrievalPolicy::CoverageFirst ? rw::testing::qa_schema() : std::nullopt;
    selection = MUST(
        rw::ResourceSelection::create(scope, specs.front().id, policy, schema, references, provider_clock()));
    task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, specs.front().id, scope,
        core::task::TaskExecutionMode::DocumentLoopV1, core::task::TaskPurpose::Conversation,
        provider_clock()));
    // Writes the task row last, once the selection has been created without error.
    ASSERT_OK(storage::insert_task(db(), task));
  }

  static core::UtcClock provider_clock() { return core::resource_workspace::testing::held(); }

  // Needs seed() to have run, since it reads the selection stored there. Each call creates a new
  // provider.
  RepositoryDocumentAgentResourceProvider provider() {
    return MUST(RepositoryDocumentAgentResourceProvider::create(*store, "rt", selection, std::nullopt,
                                                                provider_clock()));
  }

  // Every fragment of the workspace as a read request, in workspace order.
  static std::vector<ResourceFragmentRequest> all_requests(
      const core::resource_workspace::ResourceWorkspace& workspace) {
    // The hash goes along with the three ids, so a request names the exact content it expects. A
    // unit without fragments adds nothing.
    std::vector<ResourceFragmentRequest> out;
    for (const auto& item : workspace.items) {
      for (const auto& unit : item.units) {
        for (const auto& f : unit.fragments) {
          out.push_back({item.resource_id, unit.unit_id, f.fragment_id, f.fragment_hash});
        }
      }
    }
    return out;
  }

  // Both are empty until seed() fills them. A test may change the selection before calling
  // provider().
  core::resource_workspace::ResourceSelection selection;
  core::task::AgentTask task;
};

}  // namespace orvo::desktop::document_agent_runtime::testing
