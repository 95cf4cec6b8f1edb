#include "core/tasks/task_origin.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/tasks/task_text_rules.h"

namespace orvo::core::task {

DomainResult<TaskOrigin> TaskOrigin::external_agent(std::string integration_id, std::string label) {
  if (!is_present_text(integration_id) || !is_present_text(label) ||
      code_points(label) > kMaxExternalOriginLabelCodePoints) {
    return std::unexpected(
        DomainError::make(DomainErrc::InvalidTaskScope, "external Agent task origin is invalid"));
  }
  return TaskOrigin{ExternalAgentOrigin{std::move(integration_id), std::move(label)}};
}

void write_task_origin(json::JsonWriter& out, const TaskOrigin& origin) {
  out.begin_object();
  if (const ExternalAgentOrigin* external = origin.external()) {
    out.key("kind").string("externalAgent");
    out.key("integrationId").string(external->integration_id);
    out.key("label").string(external->label);
  } else {
    out.key("kind").string("gateway");
  }
  out.end_object();
}

std::string task_origin_json(const TaskOrigin& origin) {
  json::JsonWriter out;
  write_task_origin(out, origin);
  return out.take();
}

json::JsonResult<TaskOrigin> parse_task_origin(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKinds = {"gateway", "externalAgent"};
  const json::Node root = TRY(json::parse(text));
  auto object =
      TRY(json::ObjectReader::open(root, "internally tagged enum TaskOrigin", json::UnknownKeys::Ignore));
  const json::Node* kind_node = TRY(object.required("kind"));
  const auto kind = TRY(json::read_enum<std::size_t>(*kind_node, kKinds));
  if (kind == 0) return TaskOrigin::gateway();
  ExternalAgentOrigin external;
  external.integration_id = TRY(object.required_string("integrationId"));
  external.label = TRY(object.required_string("label"));
  return TaskOrigin{std::move(external)};
}

}  // namespace orvo::core::task
