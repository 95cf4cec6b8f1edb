/*
 * Produces one page of a document's blocks as JSON and notes in the session ledger what was handed
 * out. The overload for a whole document finds the anchor and cuts a window of blocks, then passes
 * it to the other overload, which checks the request, fills the page and records each block placed
 * on it. A page ends at the block limit, the byte budget or the end of the window, whichever comes
 * first.
 */
#include "core/local_agent/local_agent_reading.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json/json_writer.h"
#include "core/markdown/markdown_export.h"
#include "core/model/block_kind.h"

namespace orvo::core::local_agent {
namespace {

LocalAgentError reading_error(std::string_view code, std::string_view message) {
  return LocalAgentError{std::string(code), std::string(message)};
}

std::uint64_t page_blocks(const std::optional<std::uint64_t>& limit) {
  if (!limit) return kDefaultReadPageBlocks;
  // A limit of 0 becomes 1 and 500 becomes 100, so odd limits are adjusted rather than refused.
  return std::clamp<std::uint64_t>(*limit, 1, kMaxReadPageBlocks);
}

}  // namespace

void SessionLedger::record(std::string_view document_id, std::int64_t revision, const model::Block& block) {
  auto found = m_documents.find(document_id);
  if (found == m_documents.end()) {
    found = m_documents.emplace(std::string(document_id), ReadDocumentLedger{revision, {}}).first;
  }
  ReadDocumentLedger& entry = found->second;
  // An entry describes a single revision. Keeping old blocks under a new number would claim they
  // were read at a revision where they may have differed.
  if (entry.revision != revision) {
    entry.blocks.clear();
    entry.revision = revision;
  }
  // Reading a block again at the same revision replaces its entry, so an id appears once per
  // document.
  entry.blocks.insert_or_assign(block.id, scope::FrozenBlock{block.id, block.version, block.content_hash});
}

const ReadDocumentLedger* SessionLedger::document(std::string_view document_id) const {
  auto found = m_documents.find(document_id);
  return found == m_documents.end() ? nullptr : &found->second;
}

// The pointer refers into the ledger. A later record() for the same document at another revision
// clears the blocks and leaves it dangling.
const scope::FrozenBlock* SessionLedger::block(std::string_view document_id,
                                               std::string_view block_id) const {
  const ReadDocumentLedger* entry = document(document_id);
  if (entry == nullptr) return nullptr;
  auto found = entry->blocks.find(block_id);
  return found == entry->blocks.end() ? nullptr : &found->second;
}

std::vector<LedgerBlockRead> SessionLedger::reads_of_block(std::string_view block_id) const {
  std::vector<LedgerBlockRead> reads;
  // The same block id can be recorded under several documents, so all of them are searched. The
  // map's ordering sorts the result by document id.
  for (const auto& [document_id, entry] : m_documents) {
    auto found = entry.blocks.find(block_id);
    if (found != entry.blocks.end())
      reads.push_back(LedgerBlockRead{document_id, entry.revision, found->second});
  }
  return reads;
}

nlohmann::json local_agent_block_value(const model::Block& block) {
  nlohmann::json value = nlohmann::json::object();
  value["contentHash"] = block.content_hash;
  value["id"] = block.id;
  value["kind"] = std::string(model::block_kind_name(block.kind));
  // The serializer works on a list of blocks, so the block is wrapped in a list of one.
  value["markdown"] = markdown::serialize_document_markdown(model::Blocks{block});
  value["version"] = block.version;
  return value;
}

std::uint64_t read_page_window_blocks(const ReadDocumentArgs& args) { return page_blocks(args.limit) + 1; }

LocalAgentResult<nlohmann::json> read_document_page(const model::DocumentSummary& document, bool anchor_found,
                                                    std::span<const model::Block> window,
                                                    const ReadDocumentArgs& args, SessionLedger& ledger) {
  if (document.status != model::DocumentStatus::Active) {
    return std::unexpected(reading_error("DOCUMENT_NOT_FOUND", "本地 Agent 只能读取活动文档。"));
  }
  if (args.expected_revision && *args.expected_revision != document.revision) {
    return std::unexpected(reading_error("REVISION_CONFLICT", "文档已在分页读取期间发生变化。"));
  }
  // Without a revision, a later page could come from a changed document and not fit the pages
  // before it.
  if (args.after_block_id && !args.expected_revision) {
    return std::unexpected(reading_error("REVISION_CONFLICT", "后续分页必须提供 expectedRevision。"));
  }
  if (!anchor_found) return std::unexpected(reading_error("BLOCK_NOT_FOUND", "分页锚点不存在。"));

  const std::uint64_t limit = page_blocks(args.limit);
  nlohmann::json page_blocks_value = nlohmann::json::array();
  // The reserve counts against the budget from the start, which leaves 262,144 - 1,024 = 261,120
  // bytes for blocks.
  std::size_t total = kReadPageReservedBytes;
  std::size_t next = 0;
  while (next < window.size() && page_blocks_value.size() < limit) {
    nlohmann::json value = local_agent_block_value(window[next]);
    total += json::to_json_text(value).size();
    if (total > kReadPageBudgetBytes) {
      // If even the first block does not fit, an empty page would give the agent no anchor to move
      // past it, so this is an error. Otherwise the page just ends before the block, which is
      // neither added nor recorded.
      if (page_blocks_value.empty()) {
        return std::unexpected(reading_error("CONTENT_TOO_LARGE", "单个 Block 超过 256 KiB 读取上限。"));
      }
      break;
    }
    page_blocks_value.push_back(std::move(value));
    ledger.record(document.id, document.revision, window[next]);
    ++next;
  }

  nlohmann::json answer = nlohmann::json::object();
  // The window holds one block more than the page may: a block after the
  // page is in it whenever the document has one.
  const bool more = !page_blocks_value.empty() && next < window.size();
  // `more` implies that at least one block was placed, so next - 1 is valid. With a limit of 2 and
  // a window of a, b, c, the answer names b and the next page starts at c.
  answer["nextAfterBlockId"] = more ? nlohmann::json(window[next - 1].id) : nlohmann::json(nullptr);
  answer["truncated"] = more;
  // The array is moved out only now because `more` above still needed to know whether it was
  // empty.
  answer["blocks"] = std::move(page_blocks_value);
  answer["document"] = {{"id", document.id}, {"revision", document.revision}, {"title", document.title}};
  return answer;
}

LocalAgentResult<nlohmann::json> read_document_page(const model::Document& document,
                                                    const ReadDocumentArgs& args, SessionLedger& ledger) {
  const std::span<const model::Block> blocks(document.blocks);
  std::size_t start = 0;
  bool anchor_found = true;
  if (args.after_block_id) {
    auto anchor = std::find_if(blocks.begin(), blocks.end(),
                               [&](const model::Block& block) { return block.id == *args.after_block_id; });
    anchor_found = anchor != blocks.end();
    // A missing anchor gives an empty window at the end, which keeps the subtraction and subspan
    // below in range. The error is left to the other overload, so its status and revision checks
    // come first.
    start = anchor_found ? static_cast<std::size_t>(anchor - blocks.begin()) + 1 : blocks.size();
  }
  // With 120 blocks, the anchor at index 99 and no limit, start is 100 and count is min(20, 51) =
  // 20.
  const std::size_t count =
      std::min<std::size_t>(blocks.size() - start, static_cast<std::size_t>(read_page_window_blocks(args)));
  return read_document_page(document.summary(), anchor_found, blocks.subspan(start, count), args, ledger);
}

}  // namespace orvo::core::local_agent
