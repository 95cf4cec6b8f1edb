// The dispatcher, the reading operations and the error mappings shared by
// every operation of the broker.

#include "desktop/local_agent/broker_operations.h"

#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "core/local_agent/broker_records.h"
#include "core/local_agent/local_agent_arguments.h"
#include "core/markdown/markdown_export.h"
#include "core/model/notebook.h"
#include "core/text/utf8.h"
#include "desktop/config/app_config.h"
#include "desktop/local_agent/broker_internal.h"
#include "desktop/local_agent/local_agent_texts.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/search/search_store.h"
#include "storage/search/workspace_search.h"
#include "storage/search/workspace_search_result.h"
#include "storage/tasks/local_agent_repository.h"

namespace orvo::desktop::local_agent {
namespace {

using detail::agent_error;
namespace args = core::local_agent;

// The record of `arguments`, or "工具参数无效。" (the reader's own text is
// not passed on).
template <class Record>
LocalAgentResult<Record> read_arguments(core::json::JsonResult<Record> read) {
  // The one place where a failed argument reader becomes an agent error, so the reading operations
  // below only need TRY.
  if (!read) return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidArguments));
  return *std::move(read);
}

// Takes no arguments, as there is nothing to choose: the workspace comes from the store's
// bootstrap state. A failed lookup returns an error, so an answer that says `ready` always carries
// the workspace's id and name.
LocalAgentResult<nlohmann::json> workspace_status(storage::ProfileStore& store,
                                                  const core::task::LocalAgentIntegration& integration,
                                                  ProfileKind profile_kind) {
  auto workspace = store.get_workspace(store.bootstrap_state().workspace_id);
  if (!workspace) return std::unexpected(storage_error(workspace.error()));
  nlohmann::json answer = nlohmann::json::object();
  answer["integration"] = {
      {"id", integration.id},
      {"label", integration.label},
      {"permission", std::string(core::task::local_agent_permission_text(integration.permission))}};
  // The display name is a fixed text picked by the kind; of the profile itself only the id is
  // given.
  answer["profile"] = {
      {"displayName", std::string(profile_kind == ProfileKind::Guest ? texts::kGuestDisplayName
                                                                     : texts::kAccountDisplayName)},
      {"id", integration.profile_id},
      {"kind", std::string(profile_kind_text(profile_kind))}};
  answer["protocolVersion"] = 1;
  answer["ready"] = true;
  answer["serverVersion"] = std::string(config::kVersion);
  answer["workspace"] = {{"id", workspace->id}, {"name", workspace->name}};
  return answer;
}

// Returns one page of summaries. The workspace id comes from the store and not from the agent,
// which chooses only the cursor and the limit.
LocalAgentResult<nlohmann::json> list_documents(storage::ProfileStore& store,
                                                const core::json::Node& arguments) {
  const args::ListDocumentsArgs request = TRY(read_arguments(args::read_list_documents_args(arguments)));
  std::optional<std::string_view> cursor;
  // A view into `request`, which must therefore outlive the store call. Without a cursor the
  // optional stays empty.
  if (request.cursor) cursor = *request.cursor;
  auto page = store.local_agents().list_local_agent_document_summaries(store.bootstrap_state().workspace_id,
                                                                       cursor, request.limit);
  if (!page) return std::unexpected(storage_error(page.error()));
  return detail::value_of(core::task::local_agent_document_page_json(*page));
}

// The scope is fixed to documents here, so the agent can't widen the search through its arguments.
LocalAgentResult<nlohmann::json> search_documents(storage::ProfileStore& store,
                                                  const core::json::Node& arguments) {
  const args::SearchDocumentsArgs request = TRY(read_arguments(args::read_search_documents_args(arguments)));
  auto hits = store.search().search_workspace_scoped(store.bootstrap_state().workspace_id, request.query,
                                                     request.limit, storage::SearchScope::DocumentsOnly);
  if (!hits) return std::unexpected(storage_error(hits.error()));
  return detail::value_of(storage::workspace_search_results_json(*hits));
}

// The one operation here that takes the ledger as mutable; create_draft gets it const and looks up
// in it the blocks its context names. An agent therefore has to read a block before it can cite
// it.
LocalAgentResult<nlohmann::json> read_document(storage::ProfileStore& store, SessionLedger& ledger,
                                               const core::json::Node& arguments) {
  const args::ReadDocumentArgs request = TRY(read_arguments(args::read_read_document_args(arguments)));
  // Only the page's blocks are read (and one more, to know whether any
  // follow), so paging through a long document costs what its pages hold.
  std::optional<std::string_view> after;
  if (request.after_block_id) after = *request.after_block_id;
  auto window = store.documents().read_block_window(
      request.document_id, after,
      static_cast<std::size_t>(core::local_agent::read_page_window_blocks(request)));
  if (!window) return std::unexpected(storage_error(window.error()));
  // Whether the `after` block was found is passed on with the blocks, so the page builder can tell
  // a missing anchor from a window with nothing in it.
  return core::local_agent::read_document_page(window->document, window->anchor_found, window->blocks,
                                               request, ledger);
}

}  // namespace

namespace detail {

// Tests for the one permission that allows writing, so any other value, including one added to the
// enum later, is refused.
LocalAgentResult<void> require_write_permission(const core::task::LocalAgentIntegration& integration) {
  if (integration.permission != core::task::LocalAgentPermission::ReadReviewWrite)
    return std::unexpected(agent_error(texts::kPermissionDenied, texts::kReadOnlyIntegration));
  return {};
}

// Leaves the rule to the shared identifier check and gives one answer for every way of breaking
// it.
LocalAgentResult<void> check_request_id(std::string_view request_id) {
  if (!core::local_agent::valid_local_agent_identifier(request_id)) {
    return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidRequestId));
  }
  return {};
}

// Parses text from the records' own writers back into a value, so their JSON is nested in an
// answer as an object and not as a quoted string. The parser's message is dropped.
LocalAgentResult<nlohmann::json> value_of(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value) return std::unexpected(serialization_error());
  return *std::move(value);
}

// Copies the block into a list of one to serialize it, so the cost grows with the block.
// validate_draft_context adds these lengths up against its byte limit.
std::size_t block_markdown_bytes(const core::model::Block& block) {
  return core::markdown::serialize_document_markdown(core::model::Blocks{block}).size();
}

}  // namespace detail

std::string_view profile_kind_text(ProfileKind kind) {
  return kind == ProfileKind::Guest ? texts::kGuestProfileKind : texts::kAccountProfileKind;
}

// Maps by code alone. The two size errors share one answer, and a code without a case of its own,
// such as InvalidData, ends in the default as a local storage failure.
LocalAgentError storage_error(const storage::StorageError& error) {
  switch (error.code()) {
    case storage::StorageErrc::NotFound: return agent_error(texts::kDocumentNotFound, texts::kNotFound);
    case storage::StorageErrc::RevisionConflict:
      return agent_error(texts::kRevisionConflict, texts::kDocumentChanged);
    case storage::StorageErrc::TaskContextTooLarge:
    case storage::StorageErrc::TaskMessageTooLarge:
      return agent_error(texts::kContentTooLarge, texts::kStoreTooLarge);
    default: return agent_error(texts::kLocalStorageError, texts::kStorageFailed);
  }
}

LocalAgentError serialization_error() { return agent_error(texts::kInvalidRequest, texts::kUnencodable); }

LocalAgentError idempotency_or_storage_error(const storage::StorageError& error) {
  // The store names a reused request id with these words (its replay lookups).
  if (error.code() == storage::StorageErrc::InvalidData &&
      error.message().find("request ID") != std::string::npos) {
    // Code and words must both match. If the store's message lost "request ID", a reused id would
    // fall through to storage_error and reach the agent as a local storage failure instead of a
    // conflict.
    return agent_error(texts::kIdempotencyConflict, texts::kRequestIdReused);
  }
  return storage_error(error);
}

// Compares the name with each operation in turn and hands over only what that operation needs. The
// permission isn't tested here: create_draft does so itself as its first step, so a new writing
// operation must do the same.
LocalAgentResult<nlohmann::json> dispatch_operation(storage::ProfileStore& store, SessionLedger& ledger,
                                                    const core::task::LocalAgentIntegration& integration,
                                                    ProfileKind profile_kind, std::string_view operation,
                                                    const core::json::Node& arguments) {
  if (operation == "workspace_status") return workspace_status(store, integration, profile_kind);
  if (operation == "list_documents") return list_documents(store, arguments);
  if (operation == "search_documents") return search_documents(store, arguments);
  if (operation == "read_document") return read_document(store, ledger, arguments);
  if (operation == "create_draft") return detail::create_draft(store, ledger, integration, arguments);
  if (operation == "propose_document_patch")
    return detail::propose_document_patch(store, ledger, integration, arguments);
  if (operation == "get_change_request") return detail::get_change_request(store, integration, arguments);
  // Reached by every name without an exact match, so "Read_document" is refused as unknown.
  return std::unexpected(agent_error(texts::kInvalidRequest, texts::kUnknownOperation));
}

}  // namespace orvo::desktop::local_agent
