#include "desktop/command_error.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace orvo::desktop {

CommandError CommandError::make(std::string_view code, std::string_view message) {
  return CommandError(code, std::string(message), std::nullopt);
}

CommandError CommandError::diagnosed_with_context(std::string_view code, std::string_view message,
                                                  std::string_view category, std::string_view event_code,
                                                  DiagnosticFacts facts) {
  facts.user_facing_code = std::string(code);
  std::string id = record_diagnostic(DiagnosticReport{
      .category = category,
      .event_code = event_code,
      .source = kSourceNativeCommand,
      .severity = kSeverityError,
      .facts = std::move(facts),
  });
  std::string text = std::string(message) + "（诊断编号：" + id + "）";
  return CommandError(code, std::move(text), std::move(id));
}

std::string CommandError::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = std::string(m_code);
  object["message"] = m_message;
  if (m_diagnostic_id) object["diagnosticId"] = *m_diagnostic_id;
  return object.dump();
}

}  // namespace orvo::desktop
