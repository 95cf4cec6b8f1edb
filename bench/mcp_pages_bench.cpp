// An external agent paging through documents with "read_document" (pages of
// 100 blocks, each after the last block of the page before, at the revision
// of the first) through the broker's dispatcher on a store file: one document
// of n blocks and one of 4n, each beside a control of as many blocks in
// documents of 100 blocks (each read as one page). Both hand out the same
// number of pages and blocks; only the pattern's pages lie deep in a long
// document. Timed in one run with the counters of bench_growth.h: a page that
// costs what it holds grows about 4 times like its control; one that loads
// the whole document for every page about 16 times. Each time is the fastest
// of three iterations. ORVO_MCP_PAGES_BENCH_BLOCKS sets n (default 4000).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_growth.h"
#include "bench/bench_store.h"
#include "core/json/json_reader.h"
#include "desktop/local_agent/broker_operations.h"
#include "storage/documents/document_store.h"

namespace {

using namespace orvo;

constexpr std::size_t kPageBlocks = 100;

std::size_t base_blocks() {
  const char* text = std::getenv("ORVO_MCP_PAGES_BENCH_BLOCKS");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 4000;
}

// The documents one timing pages through, in order.
struct Documents {
  std::vector<std::string> ids;
};

std::string write_document(storage::ProfileStore& store, std::size_t blocks) {
  core::model::Blocks list;
  list.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    core::model::BlockContent content;
    content.content = "paragraph " + std::to_string(i) + " with some *ordinary* text in it";
    list.push_back(*core::model::Block::create(std::move(content)));
  }
  const core::model::Document document =
      core::model::Document::create(store.bootstrap_state().workspace_id, "Bench", std::move(list));
  if (!store.documents().write_document(document)) std::abort();
  return document.id;
}

// One document of `blocks` blocks (pattern) or documents of kPageBlocks
// blocks holding as many (control).
Documents documents_of(storage::ProfileStore& store, std::size_t blocks, bool one_document) {
  Documents documents;
  if (one_document) {
    documents.ids.push_back(write_document(store, blocks));
  } else {
    for (std::size_t written = 0; written < blocks; written += kPageBlocks)
      documents.ids.push_back(write_document(store, kPageBlocks));
  }
  return documents;
}

// Every page of every document, as an agent's session reads them; answers
// the blocks handed out.
std::size_t page_through(storage::ProfileStore& store, const Documents& documents) {
  core::local_agent::SessionLedger ledger("profile", "integration");
  core::task::LocalAgentIntegration integration;
  integration.id = "integration";
  integration.profile_id = "profile";
  integration.label = "Bench";
  std::size_t handed_out = 0;
  for (const std::string& id : documents.ids) {
    nlohmann::json arguments = {{"documentId", id}, {"limit", kPageBlocks}};
    while (true) {
      const auto node = core::json::parse(arguments.dump());
      if (!node) std::abort();
      auto page = desktop::local_agent::dispatch_operation(
          store, ledger, integration, desktop::local_agent::ProfileKind::Guest, "read_document", *node);
      if (!page) std::abort();
      handed_out += (*page)["blocks"].size();
      const nlohmann::json& next = (*page)["nextAfterBlockId"];
      if (next.is_null()) break;
      arguments["afterBlockId"] = next;
      arguments["expectedRevision"] = (*page)["document"]["revision"];
    }
  }
  return handed_out;
}

void BM_McpPagesCost(benchmark::State& state) {
  orvo::bench::BenchStore bench(1);
  storage::ProfileStore& store = bench.store();
  const std::size_t n = base_blocks();
  const orvo::bench::GrowthInputs<Documents> inputs{
      .pattern_n = documents_of(store, n, true),
      .control_n = documents_of(store, n, false),
      .pattern_4n = documents_of(store, 4 * n, true),
      .control_4n = documents_of(store, 4 * n, false),
  };
  orvo::bench::measure_growth(
      state, inputs, [&](const Documents& documents) { return page_through(store, documents); }, n);
}
BENCHMARK(BM_McpPagesCost)->Iterations(3)->UseManualTime();

}  // namespace
