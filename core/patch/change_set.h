#pragma once
// ChangeSet: one or more patch operations against one document at one known
// revision, with who made the change, on which device, for which task and
// when. The unit of every write to a document, of the change log and of sync.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json_error.h"
#include "core/patch/patch_operation.h"
#include "core/time/timestamp.h"

namespace orvo::core::patch {

enum class ChangeActor : std::uint8_t { Human, Agent, Undo, Import };

// "human", "agent", "undo", "import".
[[nodiscard]] std::string_view change_actor_text(ChangeActor actor);
// The actor alone as a JSON text, quotes included.
[[nodiscard]] std::string change_actor_json(ChangeActor actor);
[[nodiscard]] json::JsonResult<ChangeActor> read_change_actor(const json::Node& value);

struct ChangeSet {
  std::string id;
  std::string workspace_id;
  std::string document_id;
  std::string device_id;
  std::int64_t base_revision = 0;
  ChangeActor actor = ChangeActor::Human;
  std::optional<std::string> task_id;
  std::optional<std::string> undoes_change_id;
  PatchOperations operations;
  Timestamp created_at;

  friend bool operator==(const ChangeSet&, const ChangeSet&) = default;
};

void write_change_set(json::JsonWriter& out, const ChangeSet& change);
[[nodiscard]] std::string change_set_json(const ChangeSet& change);
[[nodiscard]] json::JsonResult<ChangeSet> read_change_set(const json::Node& value);
[[nodiscard]] json::JsonResult<ChangeSet> parse_change_set(std::string_view text);

}  // namespace orvo::core::patch
