/*
 * Builds, checks, hashes and converts to and from JSON the checkpoint of a run, and creates its
 * journal events. Both checkpoint factories end in one validation that ties the run's state,
 * counters and interruption to the prepared call and tool cursor beside it; the same validation
 * guards a later change of the prepared call. The hash is taken over exactly the text the
 * serializer produces, so the order of written keys is part of the hash. Parsing does not run that
 * validation itself, so a caller that needs those cross-checks calls validate on the parsed value.
 */
#include "core/agent_run/run_checkpoint.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_run {
namespace {

// Indexed by the enum's numeric value in both directions, so the order must match the declaration
// of AgentRunEventType. These are the stored names: changing one makes rows written with the old
// spelling decode to no value.
constexpr std::array<std::string_view, kAgentRunEventTypeCount> kEventTypeNames = {
    "run_created",           "state_changed",
    "checkpoint_updated",    "model_call_prepared",
    "model_call_dispatched", "model_call_completed",
    "model_call_uncertain",  "tool_call_completed",
    "user_guidance_queued",  "uncertain_response_abandoned"};

// Upper and lower case digits both pass, and the text is kept as given, so two spellings of one
// hash still compare as different strings.
bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The run waits for the model, or is interrupted to resume waiting for it.
bool at_model_boundary(const AgentRun& run) {
  if (run.state == AgentRunState::ModelWaiting) return true;
  return run.state == AgentRunState::Interrupted && run.interruption &&
         run.interruption->cursor.resume_state == ResumeState::ModelWaiting;
}

void write_prepared(json::JsonWriter& out, const PreparedModelCallIdentity& prepared) {
  out.begin_object();
  out.key("sequence").integer(prepared.sequence);
  out.key("idempotencyKey").string(prepared.idempotency_key);
  out.key("requestHash").string(prepared.request_hash);
  out.end_object();
}

json::JsonResult<PreparedModelCallIdentity> read_prepared(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct PreparedModelCallIdentity", json::UnknownKeys::Ignore));
  PreparedModelCallIdentity prepared;
  prepared.sequence = TRY(r.required_i64("sequence"));
  prepared.idempotency_key = TRY(r.required_string("idempotencyKey"));
  prepared.request_hash = TRY(r.required_string("requestHash"));
  TRY(r.finish());
  return prepared;
}

}  // namespace

// m_value is never left null: every constructor allocates, which lets value(), text() and the
// comparison dereference it without a check.
JsonPayload::JsonPayload() : m_value(std::make_unique<nlohmann::json>()) {}
JsonPayload::JsonPayload(nlohmann::json value)
    : m_value(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonPayload::JsonPayload(const JsonPayload& other)
    : m_value(std::make_unique<nlohmann::json>(*other.m_value)) {}
// Assigns through the pointer, so this object keeps its own allocation and references obtained
// from value() still refer to it.
JsonPayload& JsonPayload::operator=(const JsonPayload& other) {
  if (this != &other) *m_value = *other.m_value;
  return *this;
}
// The source gets a fresh JSON null in place of the pointer it gave up; otherwise using or copying
// the moved-from payload would dereference null.
JsonPayload::JsonPayload(JsonPayload&& other) noexcept : m_value(std::move(other.m_value)) {
  other.m_value = std::make_unique<nlohmann::json>();
}
// Swapping keeps both pointers non-null without allocating. The source ends up holding this
// object's former value, not JSON null.
JsonPayload& JsonPayload::operator=(JsonPayload&& other) noexcept {
  std::swap(m_value, other.m_value);
  return *this;
}
JsonPayload::~JsonPayload() = default;

std::string JsonPayload::text() const { return json::to_json_text(*m_value); }

// Compares the JSON values, not the pointers, which also gives the defaulted checkpoint and event
// comparisons their meaning.
bool operator==(const JsonPayload& a, const JsonPayload& b) { return *a.m_value == *b.m_value; }

DomainResult<AgentRunCheckpoint> AgentRunCheckpoint::create(AgentRun run, std::int64_t event_sequence,
                                                            JsonPayload payload) {
  return create_with_progress(std::move(run), event_sequence, std::move(payload), std::nullopt, std::nullopt);
}

DomainResult<AgentRunCheckpoint> AgentRunCheckpoint::create_with_progress(
    AgentRun run, std::int64_t event_sequence, JsonPayload payload,
    std::optional<PreparedModelCallIdentity> prepared, std::optional<std::uint64_t> next_tool_call_index) {
  AgentRunCheckpoint checkpoint;
  checkpoint.run = std::move(run);
  checkpoint.event_sequence = event_sequence;
  checkpoint.prepared_model_call = std::move(prepared);
  checkpoint.next_tool_call_index = next_tool_call_index;
  checkpoint.payload = std::move(payload);
  TRY(checkpoint.validate());
  return checkpoint;
}

DomainResult<void> AgentRunCheckpoint::validate() const {
  if (checkpoint_version != 1 || event_sequence < 0) {
    return std::unexpected(invalid_agent_run("Document Agent checkpoint version or sequence is invalid"));
  }
  const DocumentAgentBudget& budget = run.contract.budget;
  if (prepared_model_call) {
    const PreparedModelCallIdentity& p = *prepared_model_call;
    const std::int64_t turns = run.model_turns;
    // The prepared call is either the turn already counted or the next one. With 3 turns used and
    // a limit of 10, sequences 3 and 4 pass and 5 is refused; with 0 turns only 1 passes, and at
    // the limit only the current turn does. Working in 64 bits keeps turns + 1 from wrapping.
    const bool ok = p.sequence > 0 && p.sequence <= static_cast<std::int64_t>(budget.max_model_turns) &&
                    (p.sequence == turns || p.sequence == turns + 1) && valid_id(p.idempotency_key) &&
                    hex64(p.request_hash) && at_model_boundary(run);
    if (!ok) {
      return std::unexpected(
          invalid_agent_run("prepared model call identity is invalid for the checkpoint state"));
    }
  }
  // An interrupted run is judged by the state it will resume into, so a run stopped during tool
  // execution keeps its place in the tool calls.
  bool cursor_expected = false;
  if (run.state == AgentRunState::Interrupted) {
    cursor_expected = run.interruption && run.interruption->cursor.resume_state == ResumeState::ToolExecuting;
  } else {
    cursor_expected = run.state == AgentRunState::ToolExecuting;
  }
  // The index must be present exactly when expected, and may equal the limit: with 8 calls allowed
  // per turn, 8 passes and 9 is refused.
  if (next_tool_call_index.has_value() != cursor_expected ||
      (next_tool_call_index && *next_tool_call_index > budget.max_tool_calls_per_model_turn)) {
    return std::unexpected(invalid_agent_run("checkpoint tool cursor is invalid for its Run state"));
  }
  if (run.interruption) {
    const ResumeCursor& cursor = run.interruption->cursor;
    if (cursor.checkpoint_sequence != event_sequence) {
      return std::unexpected(
          invalid_agent_run("Document Agent interruption cursor does not identify its checkpoint"));
    }
    // Stricter than the prepared-call check above: the uncertain call must already be counted as a
    // turn. With 3 turns used, a prepared sequence of 4 passes there but is refused here. A cursor
    // without an uncertain id also fails, since an empty optional never equals a string.
    if (run.interruption->reason == AgentRunInterruptionReason::ModelCallUncertain) {
      if (!prepared_model_call) {
        return std::unexpected(
            invalid_agent_run("uncertain model interruption has no prepared call identity"));
      }
      const PreparedModelCallIdentity& p = *prepared_model_call;
      if (p.sequence != cursor.model_call_sequence ||
          p.sequence != static_cast<std::int64_t>(run.model_turns) ||
          cursor.uncertain_model_call_id != p.idempotency_key) {
        return std::unexpected(
            invalid_agent_run("uncertain model interruption does not match its prepared call"));
      }
    }
    // Two absent indexes count as agreement; one absent and one present do not.
    if (cursor.next_tool_call_index != next_tool_call_index) {
      return std::unexpected(
          invalid_agent_run("Document Agent interruption and checkpoint tool cursors disagree"));
    }
  }
  // The run's own rules come last, so a checkpoint mismatch is reported first when both are
  // broken.
  return run.validate();
}

DomainResult<std::string> AgentRunCheckpoint::checkpoint_hash() const {
  auto text = checkpoint_text(*this);
  if (!text) return std::unexpected(invalid_agent_run("invalid checkpoint: " + text.error().message));
  return hash::sha256_hex(*text);
}

DomainResult<void> AgentRunCheckpoint::prepare_model_call(std::int64_t sequence, std::string idempotency_key,
                                                          std::string request_hash) {
  // The old identity is set aside because validation reads the member itself, so the new value has
  // to be in place before it can be judged. The run's turn counter is not advanced here.
  std::optional<PreparedModelCallIdentity> previous = std::move(prepared_model_call);
  prepared_model_call =
      PreparedModelCallIdentity{sequence, std::move(idempotency_key), std::move(request_hash)};
  auto valid = validate();
  if (!valid) {
    prepared_model_call = std::move(previous);
    return std::unexpected(std::move(valid).error());
  }
  return {};
}

json::JsonResult<std::string> checkpoint_text(const AgentRunCheckpoint& c) {
  json::JsonWriter out;
  out.begin_object();
  out.key("checkpointVersion").unsigned_integer(c.checkpoint_version);
  out.key("run");
  write_run(out, c.run);
  out.key("eventSequence").integer(c.event_sequence);
  if (c.prepared_model_call) {
    out.key("preparedModelCall");
    write_prepared(out, *c.prepared_model_call);
  }
  if (c.next_tool_call_index) out.key("nextToolCallIndex").unsigned_integer(*c.next_tool_call_index);
  out.key("payload").value(c.payload.value());
  out.end_object();
  std::string text = out.take();
  // One check over the finished text covers the strings of the run, the prepared call and the
  // payload together, so no invalid text is returned or hashed.
  if (!text::is_valid_utf8(text)) return std::unexpected(json::JsonError{"a text is not valid UTF-8"});
  return text;
}

json::JsonResult<AgentRunCheckpoint> parse_checkpoint(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  auto r = TRY(json::ObjectReader::open(node, "struct AgentRunCheckpoint", json::UnknownKeys::Ignore));
  AgentRunCheckpoint c;
  const json::Node* version = TRY(r.required("checkpointVersion"));
  const std::uint64_t v = TRY(json::read_u64(*version));
  // Checked before narrowing, because the cast would wrap: 4294967297 would become 1 and then pass
  // as the supported version.
  if (v > UINT32_MAX) return std::unexpected(json::JsonError{"integer out of range for u32"});
  c.checkpoint_version = static_cast<std::uint32_t>(v);
  const json::Node* run = TRY(r.required("run"));
  c.run = TRY(read_run(*run));
  c.event_sequence = TRY(r.required_i64("eventSequence"));
  if (const json::Node* prepared = TRY(r.optional("preparedModelCall"))) {
    c.prepared_model_call = TRY(read_prepared(*prepared));
  }
  if (const json::Node* index = TRY(r.optional("nextToolCallIndex"))) {
    c.next_tool_call_index = TRY(json::read_u64(*index));
  }
  const json::Node* payload = TRY(r.required("payload"));
  c.payload = JsonPayload(json::to_value(*payload));
  TRY(r.finish());
  return c;
}

std::string_view event_type_stored_name(AgentRunEventType type) {
  return kEventTypeNames[static_cast<std::size_t>(type)];
}

// Exact, case-sensitive match; an unknown name gives no value, not a default type.
std::optional<AgentRunEventType> event_type_from_stored_name(std::string_view name) {
  for (std::size_t i = 0; i < kEventTypeNames.size(); ++i) {
    if (kEventTypeNames[i] == name) return static_cast<AgentRunEventType>(i);
  }
  return std::nullopt;
}

DomainResult<AgentRunEvent> AgentRunEvent::create(std::string run_id, std::int64_t sequence,
                                                  AgentRunEventType type, JsonPayload payload,
                                                  Timestamp created_at) {
  AgentRunEvent event;
  event.event_id = new_id();
  event.run_id = std::move(run_id);
  event.sequence = sequence;
  event.event_type = type;
  event.payload = std::move(payload);
  event.created_at = created_at;
  TRY(event.validate());
  return event;
}

// Sequence 0 is accepted. Only the identity is checked: nothing here ties the payload's shape to
// the event type.
DomainResult<void> AgentRunEvent::validate() const {
  if (!valid_id(event_id) || !valid_id(run_id) || sequence < 0) {
    return std::unexpected(invalid_agent_run("Document Agent Run event identity is invalid"));
  }
  return {};
}

}  // namespace orvo::core::agent_run
