#pragma once
// A registered local-agent integration: an external agent's label, rights
// and times as the store keeps them (never its secret, whose hash only the
// store sees), one page of the document listing served to such agents, and
// the outcome of an agent's draft write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/document.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::task {

// "read_only": the bridge's reading tools only; "read_review_write": also
// drafts and patch proposals for review.
enum class LocalAgentPermission : std::uint8_t { ReadOnly, ReadReviewWrite };

[[nodiscard]] std::string_view local_agent_permission_text(LocalAgentPermission permission);
// The exact text, else nullopt.
[[nodiscard]] std::optional<LocalAgentPermission> local_agent_permission_from_text(std::string_view text);
// A JSON string "read_only" / "read_review_write", or an object whose only
// key is one of them with the value null; anything else is refused.
[[nodiscard]] json::JsonResult<LocalAgentPermission> read_local_agent_permission(const json::Node& node);

struct LocalAgentIntegration {
  std::string id;
  std::string profile_id;
  std::string label;
  LocalAgentPermission permission = LocalAgentPermission::ReadOnly;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_used_at;
  std::optional<Timestamp> revoked_at;
  friend bool operator==(const LocalAgentIntegration&, const LocalAgentIntegration&) = default;
};

// Keys "id", "profileId", "label", "permission", "createdAt", "updatedAt",
// then "lastUsedAt" and "revokedAt" when present; written as members of the
// object the caller has open, so a view can add keys of its own after them.
void write_local_agent_integration_members(json::JsonWriter& out, const LocalAgentIntegration& integration);
[[nodiscard]] std::string local_agent_integration_json(const LocalAgentIntegration& integration);

struct LocalAgentDocumentPage {
  std::vector<model::DocumentSummary> documents;
  std::optional<std::string> next_cursor;
  friend bool operator==(const LocalAgentDocumentPage&, const LocalAgentDocumentPage&) = default;
};

// {"documents":[…],"nextCursor"?}.
[[nodiscard]] std::string local_agent_document_page_json(const LocalAgentDocumentPage& page);

struct LocalAgentDraftOutcome {
  model::Document document;
  bool replayed = false;
  friend bool operator==(const LocalAgentDraftOutcome&, const LocalAgentDraftOutcome&) = default;
};

}  // namespace orvo::core::task
