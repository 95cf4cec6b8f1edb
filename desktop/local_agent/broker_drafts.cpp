// "create_draft": a new root document written by an external agent from a
// title and a Markdown body, idempotent per integration and request id.

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_set>

#include "core/json/json_reader.h"
#include "core/local_agent/local_agent_arguments.h"
#include "core/markdown/markdown_import.h"
#include "core/text/utf8.h"
#include "desktop/local_agent/broker_internal.h"
#include "desktop/local_agent/local_agent_texts.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/local_agent_repository.h"

namespace orvo::desktop::local_agent {
namespace {

using detail::agent_error;
namespace args = core::local_agent;

// Fresh and replayed drafts are both answered from here, so a retry gets the same shape and only
// `replayed` tells the two apart.
LocalAgentResult<nlohmann::json> draft_answer(const core::task::LocalAgentDraftOutcome& outcome) {
  nlohmann::json answer = nlohmann::json::object();
  answer["document"] = TRY(detail::value_of(core::model::document_summary_json(outcome.document.summary())));
  answer["replayed"] = outcome.replayed;
  return answer;
}

}  // namespace

// Walks the ids in order and stops at the first refusal; the distinct documents and the Markdown
// bytes are summed on the way and judged after the loop. An empty list passes.
LocalAgentResult<void> validate_draft_context(storage::ProfileStore& store, const SessionLedger& ledger,
                                              std::span<const std::string> context_block_ids) {
  std::unordered_set<std::string_view> seen;
  std::set<std::string> documents;
  std::size_t total = 0;
  for (const std::string& block_id : context_block_ids) {
    // The set holds views into the caller's strings, which outlive this call. A repeated id would
    // otherwise add its bytes to the total twice.
    if (!seen.insert(block_id).second)
      return std::unexpected(agent_error(texts::kInvalidRequest, texts::kDraftContextRepeated));
    const std::vector<core::local_agent::LedgerBlockRead> reads = ledger.reads_of_block(block_id);
    // No read means the session never saw the block; several leave no single document and version
    // to compare the stored block with.
    if (reads.size() != 1)
      return std::unexpected(agent_error(texts::kScopeReadRequired, texts::kDraftContextUnread));
    const core::local_agent::LedgerBlockRead& read = reads.front();
    auto document = store.get_document(read.document_id);
    if (!document) return std::unexpected(storage_error(document.error()));
    const core::model::Block* block = document->block(block_id);
    // The null test must stay ahead of the version and hash tests, which dereference `block`.
    // Because the document's revision is compared too, a change elsewhere in the document also
    // refuses the context, even when this block is the same.
    if (document->status != core::model::DocumentStatus::Active || document->revision != read.revision ||
        block == nullptr || block->version != read.block.version ||
        block->content_hash != read.block.content_hash) {
      return std::unexpected(agent_error(texts::kBlockHashMismatch, texts::kDraftContextChanged));
    }
    documents.insert(read.document_id);
    total += detail::block_markdown_bytes(*block);
  }
  // Both bounds are inclusive: 16 documents and exactly 1,048,576 bytes pass, a 17th document does
  // not. A changed block is reported before an excess of size, since the loop returns first.
  if (documents.size() > kMaxContextDocuments || total > kMaxContextMarkdownBytes)
    return std::unexpected(agent_error(texts::kContentTooLarge, texts::kDraftContextTooLarge));
  return {};
}

namespace detail {

// The steps run from permission through request id and replay to bounds, context and Markdown; the
// store is asked to write only after all of them pass.
LocalAgentResult<nlohmann::json> create_draft(storage::ProfileStore& store, const SessionLedger& ledger,
                                              const core::task::LocalAgentIntegration& integration,
                                              const core::json::Node& arguments) {
  TRY(require_write_permission(integration));
  auto read = args::read_create_draft_args(arguments);
  if (!read) return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidArguments));
  const args::CreateDraftArgs& request = *read;
  TRY(check_request_id(request.request_id));
  // Hashed from the request as it was read, before the title is trimmed; the replay lookup and the
  // write below must be given the same hash.
  const std::string hash = args::request_hash(request);
  storage::LocalAgentStore drafts = store.local_agents();
  auto replay = drafts.replay_local_agent_draft(integration.id, request.request_id, hash);
  if (!replay) return std::unexpected(idempotency_or_storage_error(replay.error()));
  // Answered before the context is checked, so a retry of a stored draft still succeeds when its
  // context blocks have changed since.
  if (*replay) return draft_answer(**replay);

  // Blankness is judged on the trimmed title, the byte bounds on the title as sent: one of 4,096
  // bytes leaves 1,044,480 for the Markdown.
  const std::string_view title = core::text::trim_unicode_whitespace(request.title);
  if (request.title.size() > kMaxDraftTitleBytes || title.empty() ||
      request.title.size() + request.markdown.size() > kMaxDraftBytes ||
      request.context_block_ids.size() > kMaxDraftContextIds) {
    return std::unexpected(agent_error(texts::kContentTooLarge, texts::kDraftTooLarge));
  }
  // A draft keeps its own title bound (4,096 bytes, on at most 512 blocks);
  // a NUL is refused as in every other title.
  if (request.title.find('\0') != std::string::npos)
    return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidArguments));
  if (!request.context_block_ids.empty())
    TRY(validate_draft_context(store, ledger, request.context_block_ids));
  auto blocks = core::markdown::parse_markdown(request.markdown);
  if (!blocks) return std::unexpected(agent_error(texts::kInvalidMarkdown, texts::kDraftMarkdownInvalid));
  if (blocks->size() > kMaxDraftBlocks)
    return std::unexpected(agent_error(texts::kContentTooLarge, texts::kDraftTooManyBlocks));

  // The draft gets the trimmed title; the view is still good because `request` lives until the
  // function returns.
  core::model::Document draft = core::model::Document::create(store.bootstrap_state().workspace_id,
                                                              std::string(title), *std::move(blocks));
  auto stored = drafts.create_local_agent_draft(integration.id, request.request_id, hash, draft);
  if (!stored) return std::unexpected(idempotency_or_storage_error(stored.error()));
  return draft_answer(*stored);
}

}  // namespace detail
}  // namespace orvo::desktop::local_agent
