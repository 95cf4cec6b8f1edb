#pragma once
// Notebook, Workspace and Device: small records exchanged with the front-end
// and between devices. They hold data only; the store applies the rules
// (name lengths and the like) when it creates or changes them.

#include <optional>
#include <string>

#include "core/json/json_error.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::model {

struct Notebook {
  std::string id;
  std::string workspace_id;
  std::string name;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> deleted_at;  // absent while the notebook exists
  friend bool operator==(const Notebook&, const Notebook&) = default;
};

struct Workspace {
  std::string id;
  std::string name;
  Timestamp created_at;
  Timestamp updated_at;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Device {
  std::string id;
  std::string name;
  Timestamp created_at;
  Timestamp last_seen_at;
  friend bool operator==(const Device&, const Device&) = default;
};

void write_notebook(json::JsonWriter& out, const Notebook& notebook);
[[nodiscard]] std::string notebook_json(const Notebook& notebook);
// Refuses keys it does not know, as a newer peer's record must not be read
// with fields silently dropped.
[[nodiscard]] json::JsonResult<Notebook> read_notebook(const json::Node& value);
[[nodiscard]] json::JsonResult<Notebook> parse_notebook(std::string_view text);

void write_workspace(json::JsonWriter& out, const Workspace& workspace);
void write_device(json::JsonWriter& out, const Device& device);

}  // namespace orvo::core::model
