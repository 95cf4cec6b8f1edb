/*
 * Converts a local agent's permission between its enum and text forms and writes integrations and
 * document pages as JSON. One text table serves both directions, so the spelling written is also
 * the spelling accepted. The member writer works inside an object its caller has opened, while the
 * functions returning a string own their writer from the first brace to the last.
 */
#include "core/tasks/local_agent.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace orvo::core::task {
namespace {

// Indexed by the enum's numeric value, so the order must match LocalAgentPermission: 0 is
// ReadOnly, 1 is ReadReviewWrite. Reordering only one of them would silently swap the rights.
constexpr std::array<std::string_view, 2> kPermissionTexts = {"read_only", "read_review_write"};

}  // namespace

std::string_view local_agent_permission_text(LocalAgentPermission permission) {
  return kPermissionTexts[static_cast<std::size_t>(permission)];
}

// The position of the matching text becomes the enum value: "read_review_write" matches at 1 and
// gives ReadReviewWrite. The comparison is exact, so "Read_Only" gives nullopt.
std::optional<LocalAgentPermission> local_agent_permission_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kPermissionTexts.size(); ++i) {
    if (kPermissionTexts[i] == text) return static_cast<LocalAgentPermission>(i);
  }
  return std::nullopt;
}

json::JsonResult<LocalAgentPermission> read_local_agent_permission(const json::Node& node) {
  // The one-key object form is how a unit variant arrives from some
  // serializers: {"read_only": null}.
  if (node.type == json::NodeType::Object) {
    // The size is tested first because front() needs at least one member; {} is therefore refused
    // before its value is looked at.
    if (node.members.size() != 1 || !node.members.front().value.is_null()) {
      return std::unexpected(json::invalid_type(node, "variant identifier"));
    }
    // The key is wrapped in a string node so that both accepted forms go through the same
    // read_enum call and table.
    json::Node name;
    name.type = json::NodeType::String;
    name.text = node.members.front().key;
    return json::read_enum<LocalAgentPermission>(name, kPermissionTexts);
  }
  return json::read_enum<LocalAgentPermission>(node, kPermissionTexts);
}

void write_local_agent_integration_members(json::JsonWriter& out, const LocalAgentIntegration& integration) {
  out.key("id").string(integration.id);
  out.key("profileId").string(integration.profile_id);
  out.key("label").string(integration.label);
  out.key("permission").string(local_agent_permission_text(integration.permission));
  out.key("createdAt").string(integration.created_at.to_rfc3339());
  out.key("updatedAt").string(integration.updated_at.to_rfc3339());
  if (integration.last_used_at) out.key("lastUsedAt").string(integration.last_used_at->to_rfc3339());
  if (integration.revoked_at) out.key("revokedAt").string(integration.revoked_at->to_rfc3339());
}

std::string local_agent_integration_json(const LocalAgentIntegration& integration) {
  json::JsonWriter out;
  out.begin_object();
  write_local_agent_integration_members(out, integration);
  out.end_object();
  return out.take();
}

std::string local_agent_document_page_json(const LocalAgentDocumentPage& page) {
  json::JsonWriter out;
  out.begin_object();
  out.key("documents").begin_array();
  for (const model::DocumentSummary& summary : page.documents) model::write_document_summary(out, summary);
  out.end_array();
  // A missing key, not null, marks a page without a cursor; "documents" is written even when
  // empty.
  if (page.next_cursor) out.key("nextCursor").string(*page.next_cursor);
  out.end_object();
  return out.take();
}

}  // namespace orvo::core::task
