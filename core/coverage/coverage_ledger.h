#pragma once
// CoverageLedger: the durable proof that a full-coverage ("coverageFirst")
// run read everything it was given. One entry per unit and per fragment of
// every required, ready resource of the frozen workspace, in manifest order
// (each unit directly followed by its fragments), one failure record per
// required resource whose parse failed, all bound to the manifest hash, the
// coverage schema and (version 2) the normalized question hash, under a
// domain hash ("orvo-coverage-ledger-v1" or "-v2") recomputed after every
// change.
//
// Fragments move unvisited -> in_progress -> observed -> covered (by a
// fragment digest "fd_..."); a unit follows its fragments to observed and is
// covered by a unit digest "ud_...". A transition either succeeds, leaving a
// re-hashed ledger, or fails and leaves the ledger exactly as it was.
//
// JSON: the payload in declared order, compact; every entry writes all eight
// keys (null for an absent value); `questionHash` only when present. The
// reader refuses unknown and repeated keys and unlisted enumeration strings.
// Every failure is DomainError::InvalidResourceWorkspace (invalid_coverage).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/resource_workspace/resource_selection.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::resource_workspace {
struct ResourceWorkspace;
}

namespace orvo::core::coverage {

// "unit", "fragment".
enum class CoverageEntryKind : std::uint8_t { Unit, Fragment };
// "unvisited", "in_progress", "observed", "covered", "failed", "skipped".
enum class CoverageEntryState : std::uint8_t { Unvisited, InProgress, Observed, Covered, Failed, Skipped };
// "read_failed", "work_budget_exhausted", "context_limit", "user_skipped".
enum class CoverageFailureCode : std::uint8_t { ReadFailed, WorkBudgetExhausted, ContextLimit, UserSkipped };
// "failed".
enum class CoverageResourceFailureState : std::uint8_t { Failed };
// "parse_failed".
enum class CoverageResourceFailureCode : std::uint8_t { ParseFailed };

[[nodiscard]] std::string_view entry_kind_text(CoverageEntryKind value);
[[nodiscard]] std::string_view entry_state_text(CoverageEntryState value);
[[nodiscard]] std::string_view failure_code_text(CoverageFailureCode value);

inline constexpr std::string_view kFragmentDigestPrefix = "fd_";
inline constexpr std::string_view kUnitDigestPrefix = "ud_";

struct CoverageLedgerEntry {
  CoverageEntryKind kind = CoverageEntryKind::Unit;
  std::string resource_id;
  std::string unit_id;
  std::optional<std::string> fragment_id;
  CoverageEntryState state = CoverageEntryState::Unvisited;
  std::optional<CoverageFailureCode> failure_code;
  std::optional<std::string> digest_id;
  std::optional<std::string> digest_payload_hash;
  friend bool operator==(const CoverageLedgerEntry&, const CoverageLedgerEntry&) = default;
};

struct CoverageResourceFailure {
  std::string resource_id;
  CoverageResourceFailureState state = CoverageResourceFailureState::Failed;
  CoverageResourceFailureCode failure_code = CoverageResourceFailureCode::ParseFailed;
  friend bool operator==(const CoverageResourceFailure&, const CoverageResourceFailure&) = default;
};

struct CoverageLedgerPayload {
  std::uint32_t ledger_version = 2;
  std::string manifest_hash;
  resource_workspace::CoverageSchemaRef schema;
  std::optional<std::string> question_hash;
  std::vector<CoverageResourceFailure> resource_failures;
  std::vector<CoverageLedgerEntry> entries;
  friend bool operator==(const CoverageLedgerPayload&, const CoverageLedgerPayload&) = default;
};

struct CoverageCounts {
  std::size_t total_units = 0;
  std::size_t covered_units = 0;
  std::size_t total_fragments = 0;
  std::size_t covered_fragments = 0;
  std::size_t failed_entries = 0;
  std::size_t skipped_entries = 0;
  std::size_t resource_failures = 0;
  friend bool operator==(const CoverageCounts&, const CoverageCounts&) = default;
};

struct CoverageLedger {
  std::string hash;
  CoverageLedgerPayload payload;

  // A version-2 ledger for the normalized question.
  [[nodiscard]] static DomainResult<CoverageLedger> new_v2(
      const resource_workspace::ResourceWorkspace& workspace,
      const resource_workspace::ResourceSelection& selection, std::string_view question);
  // The general builder: policy and schema, the manifest, the projection
  // (refusing a ready required resource without units or a unit without
  // fragments), the hash, then validate.
  [[nodiscard]] static DomainResult<CoverageLedger> new_with_identity(
      const resource_workspace::ResourceWorkspace& workspace,
      const resource_workspace::ResourceSelection& selection, std::uint32_t ledger_version,
      std::optional<std::string> question_hash);
  // A stored ledger as it is, validated; nothing is repaired.
  [[nodiscard]] static DomainResult<CoverageLedger> from_payload(
      const resource_workspace::ResourceWorkspace& workspace,
      const resource_workspace::ResourceSelection& selection, CoverageLedgerPayload payload,
      std::string hash);

  // Sets `hash` from the payload; on failure `hash` is unchanged.
  [[nodiscard]] DomainResult<void> rehash();
  // False for a version-1 ledger whatever the question; for version 2, whether
  // the question's normalized hash is the ledger's.
  [[nodiscard]] DomainResult<bool> validates_question(std::string_view question) const;

  // Positions of entries: the first match, else "Coverage Unit was not found"
  // or "Coverage Fragment was not found".
  [[nodiscard]] DomainResult<std::size_t> unit_index(std::string_view resource_id,
                                                     std::string_view unit_id) const;
  [[nodiscard]] DomainResult<std::size_t> fragment_index(std::string_view resource_id,
                                                         std::string_view unit_id,
                                                         std::string_view fragment_id) const;
  [[nodiscard]] std::vector<std::size_t> fragment_indices(std::string_view resource_id,
                                                          std::string_view unit_id) const;

  // The transitions; each re-hashes, and a failed one changes nothing.
  [[nodiscard]] DomainResult<void> start_fragment(std::string_view resource_id, std::string_view unit_id,
                                                  std::string_view fragment_id);
  [[nodiscard]] DomainResult<void> observe_fragment(std::string_view resource_id, std::string_view unit_id,
                                                    std::string_view fragment_id);
  [[nodiscard]] DomainResult<void> cover_fragment(std::string_view resource_id, std::string_view unit_id,
                                                  std::string_view fragment_id, std::string digest_id,
                                                  std::string digest_payload_hash);
  [[nodiscard]] DomainResult<void> cover_unit(std::string_view resource_id, std::string_view unit_id,
                                              std::string digest_id, std::string digest_payload_hash);

  [[nodiscard]] CoverageCounts counts() const;
  // No resource failure, at least one entry, every entry covered.
  [[nodiscard]] bool is_complete() const;

  // Identity (policy, version, question hash, manifest hash, schema, hash
  // form and value), the manifest, the exact projection, each entry's
  // identity and shape in order, then the parent states.
  [[nodiscard]] DomainResult<void> validate(const resource_workspace::ResourceWorkspace& workspace,
                                            const resource_workspace::ResourceSelection& selection) const;
  [[nodiscard]] static DomainResult<void> validate_parent_states(
      std::span<const CoverageLedgerEntry> entries);

  friend bool operator==(const CoverageLedger&, const CoverageLedger&) = default;
};

// DomainError::InvalidResourceWorkspace holding `message`.
[[nodiscard]] DomainError invalid_coverage(std::string_view message);

// The payload's domain hash under the tag of its version.
[[nodiscard]] DomainResult<std::string> coverage_ledger_hash(const CoverageLedgerPayload& payload);

// CR LF and lone CR become LF, Unicode whitespace is trimmed at both ends; an
// empty result or a NUL is "Coverage question is invalid". The hash is taken
// under "orvo-document-question-v1" over {"question": normalized}.
[[nodiscard]] DomainResult<std::string> normalized_document_question_hash(std::string_view question);

[[nodiscard]] DomainResult<void> validate_entry_shape(const CoverageLedgerEntry& entry);

// `digest_payload_hash` is a lower-case domain hash and `digest_id` is
// `prefix` followed by exactly its 64 hex digits.
[[nodiscard]] bool valid_artifact_binding(std::string_view digest_id, std::string_view prefix,
                                          std::string_view digest_payload_hash);

// JSON of the payload.
void write_coverage_ledger_payload(json::JsonWriter& out, const CoverageLedgerPayload& payload);
[[nodiscard]] std::string coverage_ledger_payload_json(const CoverageLedgerPayload& payload);
[[nodiscard]] nlohmann::json coverage_ledger_payload_value(const CoverageLedgerPayload& payload);
[[nodiscard]] json::JsonResult<CoverageLedgerPayload> read_coverage_ledger_payload(const json::Node& node);
[[nodiscard]] json::JsonResult<CoverageLedgerPayload> parse_coverage_ledger_payload(std::string_view text);

}  // namespace orvo::core::coverage
