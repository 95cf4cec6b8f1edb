#include "core/gateway/gateway_reply.h"

#include <algorithm>

#include "core/json/json_reader.h"

namespace orvo::core::gateway {
namespace {

bool rule_characters(std::string_view text, std::size_t longest) {
  if (text.empty() || text.size() > longest) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The first member named `key` of an object node.
const json::Node* member(const json::Node& object, std::string_view key) {
  if (object.type != json::NodeType::Object) return nullptr;
  for (const json::Member& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace

bool is_gateway_request_id(std::string_view text) { return rule_characters(text, 160); }
bool is_gateway_error_code(std::string_view text) { return rule_characters(text, 80); }

std::optional<std::string> validated_gateway_request_id(const std::optional<std::string>& header) {
  if (header && is_gateway_request_id(*header)) return header;
  return std::nullopt;
}

std::optional<std::string> extract_gateway_request_id(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  const json::Node* candidate = member(*tree, "requestId");
  if (candidate == nullptr) {
    if (const json::Node* error = member(*tree, "error")) candidate = member(*error, "requestId");
  }
  if (candidate == nullptr || candidate->type != json::NodeType::String ||
      !is_gateway_request_id(candidate->text)) {
    return std::nullopt;
  }
  return candidate->text;
}

std::optional<std::string> extract_gateway_error_code(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  const json::Node* error = member(*tree, "error");
  const json::Node* code = error != nullptr ? member(*error, "code") : nullptr;
  if (code == nullptr || code->type != json::NodeType::String || !is_gateway_error_code(code->text)) {
    return std::nullopt;
  }
  return code->text;
}

}  // namespace orvo::core::gateway
