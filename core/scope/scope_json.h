#pragma once
// The JSON forms of a task scope. The compact text is what the store keeps
// and what scope_hash hashes, so it matters byte for byte:
//  - no whitespace; keys in the records' declared order;
//  - left out, never written as null: an absent write mode, selection or seed;
//    an absent query or limit and every empty list but `collectionIds` of a
//    discovery scope (the empty one is {"collectionIds":[]}); an empty
//    `frozenSourceFiles`; an absent `insertAfterBlockId` or `chunkSetHash`;
//    `allowLargeDelete` when false;
//  - texts with the ordinary writer's escapes (\" \\ \b \t \n \f \r, other
//    bytes below 0x20 as lower-case \u00xx, everything else raw UTF-8);
//    integers in plain decimal; `frozenAt` in UTC with no fraction or the
//    fewest exact of 3, 6 or 9 digits, then "Z".
// docs/canonical-json.md describes the form field by field.
//
// The readers take a record as an object (keys in any order, unknown keys
// skipped at every depth, a repeated key refused, null only for optional
// members) or as an array of its field values in declared order, which no
// writer produces. Integers must be JSON integers; enumerations are
// case-exact strings; `frozenAt` takes any RFC 3339 offset and is kept in
// UTC. A failed read yields the reader's error and no record.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "core/scope/task_scope.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::core::scope {

// Appends the compact text of a record to `out`. Fails, leaving `out` as it
// was, only when a text is not valid UTF-8.
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const TaskScope& scope);
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const DiscoveryScope& discovery);
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const ReadScope& read);
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const WriteScope& write);
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const ActionScope& action);
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const TaskSelectionSnapshot& selection);
[[nodiscard]] json::JsonResult<void> write_compact(std::string& out, const ConversationSeed& seed);

// The compact text of a scope.
[[nodiscard]] json::JsonResult<std::string> task_scope_text(const TaskScope& scope);

// The scope as a JSON value with the same members (the value keeps its own
// key order, so hashes are never taken from it).
[[nodiscard]] json::JsonResult<nlohmann::json> task_scope_value(const TaskScope& scope);

// Readers from a node of the strict reader's tree.
[[nodiscard]] json::JsonResult<TaskScope> read_task_scope(const json::Node& node);
[[nodiscard]] json::JsonResult<DiscoveryScope> read_discovery_scope(const json::Node& node);
[[nodiscard]] json::JsonResult<ReadScope> read_read_scope(const json::Node& node);
[[nodiscard]] json::JsonResult<WriteScope> read_write_scope(const json::Node& node);
[[nodiscard]] json::JsonResult<ActionScope> read_action_scope(const json::Node& node);
[[nodiscard]] json::JsonResult<TaskSelectionSnapshot> read_selection_snapshot(const json::Node& node);
[[nodiscard]] json::JsonResult<ConversationSeed> read_conversation_seed(const json::Node& node);
[[nodiscard]] json::JsonResult<ScopeLevel> read_scope_level(const json::Node& node);
[[nodiscard]] json::JsonResult<ReadMode> read_read_mode(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentWriteMode> read_document_write_mode(const json::Node& node);

// A whole text holding one scope; only whitespace may follow it.
[[nodiscard]] json::JsonResult<TaskScope> parse_task_scope(std::string_view text);
// A scope kept as a parsed JSON value (read by the same rules; a value cannot
// hold a repeated key).
[[nodiscard]] json::JsonResult<TaskScope> read_task_scope_value(const nlohmann::json& value);

}  // namespace orvo::core::scope
