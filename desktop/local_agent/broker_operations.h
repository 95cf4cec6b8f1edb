#pragma once
// The operations an external agent may perform on the workspace, behind one
// dispatcher: reading ("workspace_status", "list_documents",
// "search_documents", "read_document"), proposing block changes for review
// ("propose_document_patch", "get_change_request") and creating new drafts
// ("create_draft"). The caller has authenticated the request and holds the
// profile-transition read lock, the store mutex and the ledger's lock for the
// whole call, so dispatch takes a locked store and a ledger and starts no
// thread of its own.
//
// Guards: a write needs the permission "read_review_write" (tested before the
// arguments are read); a proposal or a draft may rely only on blocks that the
// same session read and that are unchanged since; a write is idempotent per
// integration and `requestId`. Every refusal is one LocalAgentError and
// leaves the store as it was.

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "core/local_agent/broker_records.h"
#include "core/local_agent/local_agent_reading.h"
#include "core/tasks/local_agent.h"
#include "core/tasks/task_detail.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::local_agent {

using core::local_agent::LocalAgentError;
using core::local_agent::LocalAgentResult;
using core::local_agent::SessionLedger;

// Bounds of one proposal and of a draft's request.
inline constexpr std::size_t kMaxProposalOperations = 32;
inline constexpr std::size_t kMaxProposalContextBlocks = 512;
inline constexpr std::size_t kMaxContextDocuments = 16;
inline constexpr std::size_t kMaxProducedBlocks = 32;
inline constexpr std::size_t kMaxContextMarkdownBytes = 1'048'576;
inline constexpr std::size_t kMaxDraftTitleBytes = 4096;
inline constexpr std::size_t kMaxDraftBytes = 1'048'576;
inline constexpr std::size_t kMaxDraftContextIds = 512;
inline constexpr std::size_t kMaxDraftBlocks = 512;
inline constexpr std::size_t kMaxRequestIdBytes = core::local_agent::kMaxLocalAgentIdentifierBytes;

// Which profile the session reads: the guest's or an account's.
enum class ProfileKind : std::uint8_t { Guest, Account };

[[nodiscard]] std::string_view profile_kind_text(ProfileKind kind);

// Runs `operation` (matched byte for byte) with `arguments` against the
// locked store and the session's ledger; the JSON value is the result.
[[nodiscard]] LocalAgentResult<nlohmann::json> dispatch_operation(
    storage::ProfileStore& store, SessionLedger& ledger, const core::task::LocalAgentIntegration& integration,
    ProfileKind profile_kind, std::string_view operation, const core::json::Node& arguments);

// The one mapping of store errors: NotFound, RevisionConflict, the two task
// size errors and everything else ("LOCAL_STORAGE_ERROR"); the detail is
// never passed on.
[[nodiscard]] LocalAgentError storage_error(const storage::StorageError& error);
// "INVALID_REQUEST" "本地 Agent 数据无法编码。".
[[nodiscard]] LocalAgentError serialization_error();
// A reused request id ("IDEMPOTENCY_CONFLICT") before storage_error.
[[nodiscard]] LocalAgentError idempotency_or_storage_error(const storage::StorageError& error);

// The agent's view of a task: {changeId, documentId, proposalId, status,
// taskId}; "stale" for a waiting proposal whose frozen documents moved.
[[nodiscard]] nlohmann::json change_request_value(storage::ProfileStore& store,
                                                  const core::task::AgentTaskDetail& detail);

// The context of a draft: each id read once in this session, under one
// document, unchanged since; at most 16 documents and 1 MiB of Markdown.
[[nodiscard]] LocalAgentResult<void> validate_draft_context(storage::ProfileStore& store,
                                                            const SessionLedger& ledger,
                                                            std::span<const std::string> context_block_ids);

}  // namespace orvo::desktop::local_agent
