#pragma once
// The one durable checkpoint of a document-agent run: the whole run record,
// the journal position it was taken at, the prepared model call and the tool
// cursor of the current model turn, and the run loop's own opaque payload.
// Validated whenever it is built; hashed as SHA-256 over its compact JSON
// (payload objects key-sorted). Also the journal event record and the run
// as the store loads it. Plain values.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_run/agent_run.h"
#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/time/timestamp.h"

namespace orvo::core::agent_run {

struct PreparedModelCallIdentity {
  std::int64_t sequence = 0;
  std::string idempotency_key;
  std::string request_hash;
  friend bool operator==(const PreparedModelCallIdentity&, const PreparedModelCallIdentity&) = default;
};

// The payload is a generic JSON value held behind a pointer so that this
// header stays light; copies are deep.
class JsonPayload {
 public:
  JsonPayload();  // null
  explicit JsonPayload(nlohmann::json value);
  JsonPayload(const JsonPayload& other);
  JsonPayload& operator=(const JsonPayload& other);
  JsonPayload(JsonPayload&&) noexcept;
  JsonPayload& operator=(JsonPayload&&) noexcept;
  ~JsonPayload();

  const nlohmann::json& value() const { return *m_value; }
  nlohmann::json& value() { return *m_value; }
  // The compact text, objects in ascending key order.
  std::string text() const;

  friend bool operator==(const JsonPayload& a, const JsonPayload& b);

 private:
  std::unique_ptr<nlohmann::json> m_value;
};

struct AgentRunCheckpoint {
  std::uint32_t checkpoint_version = 1;
  AgentRun run;
  std::int64_t event_sequence = 0;
  std::optional<PreparedModelCallIdentity> prepared_model_call;
  std::optional<std::uint64_t> next_tool_call_index;
  JsonPayload payload;

  [[nodiscard]] static DomainResult<AgentRunCheckpoint> create(AgentRun run, std::int64_t event_sequence,
                                                               JsonPayload payload);
  [[nodiscard]] static DomainResult<AgentRunCheckpoint> create_with_progress(
      AgentRun run, std::int64_t event_sequence, JsonPayload payload,
      std::optional<PreparedModelCallIdentity> prepared, std::optional<std::uint64_t> next_tool_call_index);

  [[nodiscard]] DomainResult<void> validate() const;
  [[nodiscard]] DomainResult<std::string> checkpoint_hash() const;
  // Sets the prepared call and validates; on failure the previous value is back.
  [[nodiscard]] DomainResult<void> prepare_model_call(std::int64_t sequence, std::string idempotency_key,
                                                      std::string request_hash);

  friend bool operator==(const AgentRunCheckpoint&, const AgentRunCheckpoint&) = default;
};

[[nodiscard]] json::JsonResult<std::string> checkpoint_text(const AgentRunCheckpoint& checkpoint);
[[nodiscard]] json::JsonResult<AgentRunCheckpoint> parse_checkpoint(std::string_view text);

// Stored names "run_created" … "uncertain_response_abandoned", in declared order.
enum class AgentRunEventType : std::uint8_t {
  RunCreated,
  StateChanged,
  CheckpointUpdated,
  ModelCallPrepared,
  ModelCallDispatched,
  ModelCallCompleted,
  ModelCallUncertain,
  ToolCallCompleted,
  UserGuidanceQueued,
  UncertainResponseAbandoned,
};
inline constexpr std::size_t kAgentRunEventTypeCount = 10;
[[nodiscard]] std::string_view event_type_stored_name(AgentRunEventType type);
[[nodiscard]] std::optional<AgentRunEventType> event_type_from_stored_name(std::string_view name);

struct AgentRunEvent {
  std::string event_id;
  std::string run_id;
  std::int64_t sequence = 0;
  AgentRunEventType event_type = AgentRunEventType::RunCreated;
  JsonPayload payload;
  Timestamp created_at;

  // A fresh UUIDv7 event id; validated.
  [[nodiscard]] static DomainResult<AgentRunEvent> create(std::string run_id, std::int64_t sequence,
                                                          AgentRunEventType type, JsonPayload payload,
                                                          Timestamp created_at);
  // "Document Agent Run event identity is invalid".
  [[nodiscard]] DomainResult<void> validate() const;

  friend bool operator==(const AgentRunEvent&, const AgentRunEvent&) = default;
};

struct AgentRunDetail {
  AgentRun run;
  AgentRunCheckpoint checkpoint;
  std::vector<AgentRunEvent> events;
};

}  // namespace orvo::core::agent_run
