#pragma once
// What the broker's operations share inside this folder: the error maker,
// the write permission test, the request-id rule and the JSON value of a
// record written by its own writer.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/tasks/local_agent.h"
#include "desktop/local_agent/broker_operations.h"

namespace orvo::desktop::local_agent::detail {

[[nodiscard]] inline LocalAgentError agent_error(std::string_view code, std::string_view message) {
  return LocalAgentError{std::string(code), std::string(message)};
}

// "PERMISSION_DENIED" for a "read_only" integration.
[[nodiscard]] LocalAgentResult<void> require_write_permission(
    const core::task::LocalAgentIntegration& integration);

// At most 128 bytes, not blank after trimming, no NUL; else "请求标识无效。".
[[nodiscard]] LocalAgentResult<void> check_request_id(std::string_view request_id);

// The value of a JSON text this program wrote; serialization_error when it
// does not read back.
[[nodiscard]] LocalAgentResult<nlohmann::json> value_of(std::string_view text);

// The byte length of one block's Markdown as the serializer writes it alone.
[[nodiscard]] std::size_t block_markdown_bytes(const core::model::Block& block);

// The operations dispatch_operation routes to (broker_proposals.cpp,
// broker_drafts.cpp); the arguments are read inside, after the permission.
[[nodiscard]] LocalAgentResult<nlohmann::json> propose_document_patch(
    storage::ProfileStore& store, const SessionLedger& ledger,
    const core::task::LocalAgentIntegration& integration, const core::json::Node& arguments);
[[nodiscard]] LocalAgentResult<nlohmann::json> get_change_request(
    storage::ProfileStore& store, const core::task::LocalAgentIntegration& integration,
    const core::json::Node& arguments);
[[nodiscard]] LocalAgentResult<nlohmann::json> create_draft(
    storage::ProfileStore& store, const SessionLedger& ledger,
    const core::task::LocalAgentIntegration& integration, const core::json::Node& arguments);

}  // namespace orvo::desktop::local_agent::detail
