#pragma once
// How a document-agent run reads its frozen resource workspace: never from a
// copy kept in memory, but through a provider that rebuilds the workspace
// from storage on every call and refuses to answer when the stored documents
// or sources no longer produce the manifest the run froze. It pages, searches
// and reads; it ranks nothing. Every failure is one DocumentAgentResourceError
// and never a partial answer; limits are checked before storage is touched.
//
// RepositoryDocumentAgentResourceProvider borrows the run's store (it must
// not outlive it), only reads, and runs on the thread that drives the run.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/resource_workspace/resource_manifest.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/time/utc_clock.h"
#include "desktop/document_agent_runtime/tool_results.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::document_agent_runtime {

// Declaration order is part of the contract (tables in tests).
enum class DocumentAgentResourceError : std::uint8_t {
  StateInvalid,
  NotFound,
  ContentChanged,
  InvalidRequest,
  LimitExceeded,
  StorageUnavailable,
};

// "StateInvalid", "NotFound", "ContentChanged", "InvalidRequest",
// "LimitExceeded", "StorageUnavailable".
[[nodiscard]] std::string_view resource_error_name(DocumentAgentResourceError error);
// The code the executor answers a failed call with.
[[nodiscard]] DocumentAgentToolStateError resource_error_tool_state(DocumentAgentResourceError error);

template <class T>
using ResourceResult = std::expected<T, DocumentAgentResourceError>;

// Bounds of one call.
inline constexpr std::size_t kResourcePageMaxItems = 16;
inline constexpr std::size_t kResourceReadMaxRequests = 16;
inline constexpr std::size_t kResourceReadMaxTextBytes = 131072;
inline constexpr std::size_t kResourceSearchMaxHits = 20;
inline constexpr std::size_t kResourceSearchMaxResources = 16;
inline constexpr std::size_t kResourceSearchMaxQueryBytes = 2048;
inline constexpr std::size_t kResourceSearchExcerptChars = 240;

struct ResourceFragmentRequest {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  friend bool operator==(const ResourceFragmentRequest&, const ResourceFragmentRequest&) = default;
};

// A page of manifest resources, as the describing tool shows them.
struct ResourcePage {
  std::vector<core::resource_workspace::ResourceManifestItem> resources;
  std::optional<std::string> next_cursor;
  friend bool operator==(const ResourcePage&, const ResourcePage&) = default;
};

struct ResourceUnitDescription {
  std::string unit_id;
  std::uint64_t ordinal = 0;
  std::string unit_hash;
  std::vector<std::string> fragment_ids;
  friend bool operator==(const ResourceUnitDescription&, const ResourceUnitDescription&) = default;
};

struct ResourceUnitPage {
  std::string resource_id;
  std::vector<ResourceUnitDescription> units;
  std::optional<std::string> next_cursor;
  friend bool operator==(const ResourceUnitPage&, const ResourceUnitPage&) = default;
};

struct ResourceSearchHit {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string fragment_hash;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string excerpt;
  friend bool operator==(const ResourceSearchHit&, const ResourceSearchHit&) = default;
};

struct ResourceFragmentView {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::uint64_t sequence = 0;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string fragment_hash;
  std::string text;
  friend bool operator==(const ResourceFragmentView&, const ResourceFragmentView&) = default;
};

// The JSON objects of the tool results, with exactly their keys.
[[nodiscard]] nlohmann::json resource_description_json(
    const core::resource_workspace::ResourceManifestItem& item);
[[nodiscard]] nlohmann::json resource_page_json(const ResourcePage& page);
[[nodiscard]] nlohmann::json resource_unit_page_json(const ResourceUnitPage& page);
[[nodiscard]] nlohmann::json resource_search_hit_json(const ResourceSearchHit& hit);
[[nodiscard]] nlohmann::json resource_fragment_view_json(const ResourceFragmentView& view);

[[nodiscard]] ResourceUnitDescription unit_description(const core::resource_workspace::ResourceUnit& unit);

// Absent: 0. Present: "c:" and a decimal offset that fits 64 bits (one
// leading "+" allowed), 3 to 256 bytes; anything else InvalidRequest.
[[nodiscard]] ResourceResult<std::uint64_t> decode_cursor(std::optional<std::string_view> cursor);

class DocumentAgentResourceProvider {
 public:
  virtual ~DocumentAgentResourceProvider() = default;
  // The frozen manifest; no storage access.
  [[nodiscard]] virtual const core::resource_workspace::ResourceManifest& manifest() const = 0;
  // The snapshot's manifest resources from the cursor; limit 1 to 16.
  [[nodiscard]] virtual ResourceResult<ResourcePage> describe(std::optional<std::string_view> cursor,
                                                              std::size_t limit) = 0;
  // A resource's units from the cursor; limit 1 to 16.
  [[nodiscard]] virtual ResourceResult<ResourceUnitPage> inspect(std::string_view resource_id,
                                                                 std::optional<std::string_view> cursor,
                                                                 std::size_t limit) = 0;
  // Literal first occurrences per fragment in workspace order: ASCII
  // case-insensitive for an ASCII query, exact otherwise.
  [[nodiscard]] virtual ResourceResult<std::vector<ResourceSearchHit>> search(
      std::span<const std::string> resource_ids, std::string_view query, std::size_t limit) = 0;
  // One view per request, in request order; 1 to 16 requests.
  [[nodiscard]] virtual ResourceResult<std::vector<ResourceFragmentView>> read(
      std::span<const ResourceFragmentRequest> requests) = 0;
};

// Reads the task, validates the selection against its scope, loads the
// selected documents and sources in selection order and builds the workspace
// (for `expected` when given).
[[nodiscard]] ResourceResult<core::resource_workspace::ResourceWorkspace> load_workspace(
    storage::ProfileStore& store, std::string_view task_id,
    const core::resource_workspace::ResourceSelection& selection,
    const core::resource_workspace::ResourceManifest* expected,
    const core::UtcClock& clock = core::system_utc_clock());

class RepositoryDocumentAgentResourceProvider final : public DocumentAgentResourceProvider {
 public:
  // Builds the workspace; with `expected`, its manifest must equal it
  // (ContentChanged otherwise).
  [[nodiscard]] static ResourceResult<RepositoryDocumentAgentResourceProvider> create(
      storage::ProfileStore& store, std::string task_id,
      core::resource_workspace::ResourceSelection selection,
      std::optional<core::resource_workspace::ResourceManifest> expected,
      core::UtcClock clock = core::system_utc_clock());

  // A freshly built workspace whose manifest equals the held one.
  [[nodiscard]] ResourceResult<core::resource_workspace::ResourceWorkspace> snapshot() const;

  [[nodiscard]] const core::resource_workspace::ResourceManifest& manifest() const override {
    return m_workspace.manifest;
  }
  // The held selection and the workspace built at construction.
  [[nodiscard]] const core::resource_workspace::ResourceSelection& selection() const { return m_selection; }
  [[nodiscard]] const core::resource_workspace::ResourceWorkspace& workspace() const { return m_workspace; }
  [[nodiscard]] ResourceResult<ResourcePage> describe(std::optional<std::string_view> cursor,
                                                      std::size_t limit) override;
  [[nodiscard]] ResourceResult<ResourceUnitPage> inspect(std::string_view resource_id,
                                                         std::optional<std::string_view> cursor,
                                                         std::size_t limit) override;
  [[nodiscard]] ResourceResult<std::vector<ResourceSearchHit>> search(
      std::span<const std::string> resource_ids, std::string_view query, std::size_t limit) override;
  [[nodiscard]] ResourceResult<std::vector<ResourceFragmentView>> read(
      std::span<const ResourceFragmentRequest> requests) override;

 private:
  RepositoryDocumentAgentResourceProvider(storage::ProfileStore& store, std::string task_id,
                                          core::resource_workspace::ResourceSelection selection,
                                          core::resource_workspace::ResourceWorkspace workspace,
                                          core::UtcClock clock);

  storage::ProfileStore* m_store;
  std::string m_task_id;
  core::resource_workspace::ResourceSelection m_selection;
  core::resource_workspace::ResourceWorkspace m_workspace;
  core::UtcClock m_clock;
};

// The views of `requests` (1 to 16) over `workspace`, in request order: a
// repeated triple is InvalidRequest, an unknown fragment NotFound, a hash
// other than the expected one ContentChanged, more than 131,072 bytes of
// text in all LimitExceeded; the first failing request ends the call.
[[nodiscard]] ResourceResult<std::vector<ResourceFragmentView>> read_workspace_fragments(
    const core::resource_workspace::ResourceWorkspace& workspace,
    std::span<const ResourceFragmentRequest> requests);

// Reads in consecutive batches of at most 16, concatenating the views; the
// first failing batch's error wins. No requests: no call.
[[nodiscard]] ResourceResult<std::vector<ResourceFragmentView>> read_fragment_batches(
    DocumentAgentResourceProvider& provider, std::span<const ResourceFragmentRequest> requests);

}  // namespace orvo::desktop::document_agent_runtime
