#pragma once
// Coverage-first workspaces and ledgers for the coverage and scheduler tests.

#include <string>
#include <vector>

#include "core/coverage/coverage_ledger.h"
#include "core/resource_workspace/resource_workspace.h"
#include "tests/core/resource_workspace/resource_fixtures.h"

namespace orvo::core::coverage::testing {

using namespace resource_workspace::testing;
namespace rw = resource_workspace;

// A coverage-first workspace over target "d" (one unit per Block) and the
// given references.
struct CoverageWorld {
  std::vector<model::Document> documents;
  std::vector<rw::LoadedSource> sources;
  std::vector<rw::ResourceSelectionReference> references;
  scope::TaskScope scope;
  rw::ResourceSelection selection;
  rw::ResourceWorkspace workspace;

  CoverageWorld(std::vector<std::string> target_blocks, std::vector<rw::LoadedSource> loaded = {},
                std::vector<rw::ResourceSelectionReference> refs = {})
      : documents{doc_of("d", target_blocks)}, sources(std::move(loaded)), references(std::move(refs)) {
    scope = scope_over(documents, sources);
    selection = rw::ResourceSelection::create(scope, "d", rw::ResourceRetrievalPolicy::CoverageFirst,
                                              qa_schema(), references, held())
                    .value();
    workspace = rw::ResourceWorkspace::build_with_document_parser(scope, selection, documents, sources,
                                                                  rw::kDocumentBlocksParser, held())
                    .value();
  }

  CoverageLedger ledger(std::string_view question = "What changed?") const {
    return CoverageLedger::new_v2(workspace, selection, question).value();
  }
};

// Two units: u:000:000 with fragments f:000:000:000 and f:000:000:001, and
// u:000:001 with f:000:001:000.
inline CoverageWorld two_units() { return CoverageWorld({std::string(5000, 'a'), "b"}); }

// A valid fragment or unit digest for a seed character.
inline std::string digest_hash(char c) { return "sha256:" + std::string(64, c); }
inline std::string fragment_digest(char c) { return "fd_" + std::string(64, c); }
inline std::string unit_digest(char c) { return "ud_" + std::string(64, c); }

}  // namespace orvo::core::coverage::testing
