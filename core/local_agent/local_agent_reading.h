#pragma once
// What one MCP session of an external agent has read, and the bounded page of
// a document's blocks that "read_document" hands out and records. An agent
// may later name as context only blocks its own session read and that are
// still unchanged, so the ledger keeps, per document, the revision of the
// read and each handed-out block's version and content hash (never text).
// Pure: the caller loads the document (or the blocks of the page) and holds
// the locks.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_agent/local_agent_arguments.h"
#include "core/model/document.h"
#include "core/scope/task_scope.h"

namespace orvo::core::local_agent {

// The bridge's error: an upper-snake-case code and a message for the person
// or agent.
struct LocalAgentError {
  std::string code;
  std::string message;
  friend bool operator==(const LocalAgentError&, const LocalAgentError&) = default;
};

template <class T>
using LocalAgentResult = std::expected<T, LocalAgentError>;

// A page holds 50 blocks unless asked, at least 1 and at most 100, and at most
// 256 KiB of block JSON on top of 1 KiB kept for the rest of the answer.
inline constexpr std::uint64_t kDefaultReadPageBlocks = 50;
inline constexpr std::uint64_t kMaxReadPageBlocks = 100;
inline constexpr std::size_t kReadPageReservedBytes = 1024;
inline constexpr std::size_t kReadPageBudgetBytes = 262'144;

struct ReadDocumentLedger {
  std::int64_t revision = 0;
  std::map<std::string, scope::FrozenBlock, std::less<>> blocks;
  friend bool operator==(const ReadDocumentLedger&, const ReadDocumentLedger&) = default;
};

// One recorded read of a block: where and at which revision it was read.
struct LedgerBlockRead {
  std::string document_id;
  std::int64_t revision = 0;
  scope::FrozenBlock block;
  friend bool operator==(const LedgerBlockRead&, const LedgerBlockRead&) = default;
};

class SessionLedger {
 public:
  SessionLedger(std::string profile_id, std::string integration_id)
      : m_profile_id(std::move(profile_id)), m_integration_id(std::move(integration_id)) {}

  const std::string& profile_id() const { return m_profile_id; }
  const std::string& integration_id() const { return m_integration_id; }

  // Records `block` as handed out while the document stood at `revision`; a
  // read at another revision first forgets the blocks read at the old one.
  void record(std::string_view document_id, std::int64_t revision, const model::Block& block);

  [[nodiscard]] const ReadDocumentLedger* document(std::string_view document_id) const;
  [[nodiscard]] const scope::FrozenBlock* block(std::string_view document_id,
                                                std::string_view block_id) const;
  // Every recorded read of a block with this id, by document id.
  [[nodiscard]] std::vector<LedgerBlockRead> reads_of_block(std::string_view block_id) const;

 private:
  std::string m_profile_id;
  std::string m_integration_id;
  std::map<std::string, ReadDocumentLedger, std::less<>> m_documents;
};

// The block object handed to an agent (members in byte order): contentHash,
// id, kind, markdown (the block written from its structure), version.
[[nodiscard]] nlohmann::json local_agent_block_value(const model::Block& block);

// How many blocks from a page's start read_document_page needs to see: the
// page's most (`limit`: 50 when not given, 1 when 0, at most 100) and one
// more, which tells whether blocks remain after the page.
[[nodiscard]] std::uint64_t read_page_window_blocks(const ReadDocumentArgs& args);

// One page of a document after `args.after_block_id`, recording each block
// put on the page in `ledger`: {blocks, document {id, revision, title},
// nextAfterBlockId, truncated}. Refuses a document that is not active, a
// revision other than `args.expected_revision`, a later page without one, an
// anchor that is not a block of the document (`anchor_found` false), and a
// first block that alone overruns the byte budget. `window` holds the
// document's blocks from the page's start on (after the anchor, or from the
// first), at least read_page_window_blocks(args) of them unless the document
// ends sooner; a store reads only those. Blocks recorded before a refusal
// stay recorded.
[[nodiscard]] LocalAgentResult<nlohmann::json> read_document_page(const model::DocumentSummary& document,
                                                                  bool anchor_found,
                                                                  std::span<const model::Block> window,
                                                                  const ReadDocumentArgs& args,
                                                                  SessionLedger& ledger);

// The same page of a document held whole.
[[nodiscard]] LocalAgentResult<nlohmann::json> read_document_page(const model::Document& document,
                                                                  const ReadDocumentArgs& args,
                                                                  SessionLedger& ledger);

}  // namespace orvo::core::local_agent
