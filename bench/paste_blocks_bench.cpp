// Pasting k paragraphs into a document of k blocks, at k = n and 4n, each
// beside a control of the same Markdown bytes read as one paragraph (a space
// ends each line instead of an empty line after it), pasted at the same caret
// of the same document. Two programs of it:
//   BM_PasteBlocksCost   "paste_markdown" on the store (the document loaded,
//                        the Markdown parsed, the change applied, its rows and
//                        change-log row written, one transaction), at the end
//                        of the middle block of a fresh document each time;
//   BM_ApplyPasteCost    the patch engine alone on the same change: the
//                        middle block's replacement and the inserts, each
//                        after the block inserted before it.
// Timed in one run with the counters of bench_growth.h (each document is made
// before its timing): a change that costs what it brings grows about 4 times
// like its control; one that looks each anchor up by a walk of the blocks,
// or shifts the blocks after it for each insert, about 16 times. Each time is
// the fastest of three iterations. ORVO_PASTE_BENCH_BLOCKS sets n (default
// 3125; the control's one paragraph must stay under a block's 1 MiB, so n
// stays under about 15,000).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_growth.h"
#include "bench/bench_store.h"
#include "core/markdown/markdown_import.h"
#include "core/patch/apply.h"
#include "desktop/document_mutations/range_edits.h"
#include "storage/documents/document_store.h"

namespace {

using namespace orvo;

std::size_t base_blocks() {
  const char* text = std::getenv("ORVO_PASTE_BENCH_BLOCKS");
  const long value = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 3125;
}

// What one timing pastes into a document of `blocks` blocks.
struct Paste {
  std::size_t blocks = 0;
  std::string markdown;
};

// k paragraphs, each line ending in `line_end` (two bytes).
Paste paste_of(std::size_t k, std::string_view line_end) {
  Paste paste{k, {}};
  for (std::size_t i = 0; i < k; ++i)
    paste.markdown.append("Pasted ").append(std::to_string(i)).append(".").append(line_end);
  return paste;
}

orvo::bench::GrowthInputs<Paste> paste_inputs() {
  const std::size_t n = base_blocks();
  return {
      .pattern_n = paste_of(n, "\n\n"),
      .control_n = paste_of(n, " \n"),
      .pattern_4n = paste_of(4 * n, "\n\n"),
      .control_4n = paste_of(4 * n, " \n"),
  };
}

core::model::Document document_of(const std::string& workspace_id, std::size_t blocks) {
  core::model::Blocks list;
  list.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    core::model::BlockContent content;
    content.content = "paragraph " + std::to_string(i) + " with some ordinary text in it";
    list.push_back(*core::model::Block::create(std::move(content)));
  }
  return core::model::Document::create(workspace_id, "Bench", std::move(list));
}

void BM_PasteBlocksCost(benchmark::State& state) {
  orvo::bench::BenchStore bench(1);
  storage::ProfileStore& store = bench.store();
  const auto inputs = paste_inputs();
  orvo::bench::measure_prepared_growth(
      state, inputs,
      [&](const Paste& paste) {
        const core::model::Document document =
            document_of(store.bootstrap_state().workspace_id, paste.blocks);
        if (!store.documents().write_document(document)) std::abort();
        const core::model::Block& middle = document.blocks[document.blocks.size() / 2];
        return desktop::document_mutations::PasteRequest{
            .document_id = document.id,
            .block_id = middle.id,
            .before_content = middle.content,
            .markdown = paste.markdown,
            .after_content = {},
            .expected_hash = middle.content_hash,
            .expected_revision = document.revision,
        };
      },
      [&](const desktop::document_mutations::PasteRequest& request) {
        auto outcome = desktop::document_mutations::paste_markdown_in_repository(store, request);
        if (!outcome) std::abort();
        return outcome->document.blocks.size();
      },
      inputs.pattern_n.blocks);
}
BENCHMARK(BM_PasteBlocksCost)->Iterations(3)->UseManualTime();

// The document and the change that pastes `paste` at the end of its middle
// block, as the paste makes it.
struct PreparedChange {
  core::model::Document document;
  core::patch::ChangeSet change;
};

void BM_ApplyPasteCost(benchmark::State& state) {
  const auto inputs = paste_inputs();
  orvo::bench::measure_prepared_growth(
      state, inputs,
      [](const Paste& paste) {
        PreparedChange prepared{document_of("workspace", paste.blocks), {}};
        const core::model::Block& middle = prepared.document.blocks[paste.blocks / 2];
        core::patch::ChangeSet& change = prepared.change;
        change.id = "change";
        change.workspace_id = prepared.document.workspace_id;
        change.document_id = prepared.document.id;
        change.device_id = "device";
        change.base_revision = prepared.document.revision;
        change.created_at = core::Timestamp::now();
        core::model::BlockContent head = middle.as_content();
        head.content.append(" and more");
        std::string anchor_id = middle.id;
        std::string anchor_hash = head.content_hash();
        change.operations.emplace_back(
            core::patch::ReplaceBlock{middle.id, middle.content_hash, std::move(head)});
        auto pasted = core::markdown::parse_markdown(paste.markdown);
        if (!pasted) std::abort();
        for (core::model::Block& block : *pasted) {
          std::string id = block.id;
          std::string hash = block.content_hash;
          change.operations.emplace_back(
              core::patch::InsertBlock{std::move(anchor_id), std::move(anchor_hash), std::move(block)});
          anchor_id = std::move(id);
          anchor_hash = std::move(hash);
        }
        return prepared;
      },
      [](PreparedChange& prepared) {
        auto applied = core::patch::apply_change_set(std::move(prepared.document), prepared.change);
        if (!applied) std::abort();
        return applied->document.blocks.size();
      },
      inputs.pattern_n.blocks);
}
BENCHMARK(BM_ApplyPasteCost)->Iterations(3)->UseManualTime();

}  // namespace
