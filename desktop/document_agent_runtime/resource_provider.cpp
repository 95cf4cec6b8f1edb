/*
 * Answers a run's questions about its resources by rebuilding the workspace from storage for each
 * request and comparing its manifest with the one held since construction. One loading function is
 * the single way in: it reads the task, checks the selection against the task's scope, fetches the
 * selected objects and hands them to the workspace builder. Paging, searching and reading each
 * take one such rebuilt workspace and work on it alone, so an answer never mixes two states of
 * storage. The held workspace stays as it was built and serves as the yardstick. Plain functions
 * beside the class turn results into JSON, decode cursors and split long read lists into batches.
 */
#include "desktop/document_agent_runtime/resource_provider.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>
#include <utility>

#include "core/model/document.h"
#include "core/text/utf8.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::document_agent_runtime {

namespace rw = core::resource_workspace;

namespace {

// Indexed by the numeric value of DocumentAgentResourceError, so the order here must follow the
// enum's declaration: InvalidRequest has value 3 and finds the fourth name. A new enumerator needs
// its name at the same position.
constexpr std::array<std::string_view, 6> kResourceErrorNames = {
    "StateInvalid", "NotFound", "ContentChanged", "InvalidRequest", "LimitExceeded", "StorageUnavailable",
};

// The cursor of the page after this one, or none when this page reaches the end. With 40 items and
// a limit of 16, offset 0 gives "c:16", offset 16 gives "c:32" and offset 32 gives none, because
// 48 is past 40. A last page that is exactly full also gives none. Callers have already held the
// offset to the item count and the limit to 16, so the sum cannot wrap.
std::optional<std::string> next_cursor(std::uint64_t offset, std::size_t limit, std::size_t count) {
  if (offset + limit >= count) return std::nullopt;
  return "c:" + std::to_string(offset + limit);
}

// A limit of 0 has to be refused: the page would be empty and its next cursor would point at its
// own offset, so a caller following cursors would never finish.
ResourceResult<void> check_page_limit(std::size_t limit) {
  if (limit < 1 || limit > kResourcePageMaxItems)
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  return {};
}

// The cast matters where plain char is signed: a byte of 0x80 or more would be negative there and
// would pass the comparison.
bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Changes A to Z only and leaves the other bytes alone, so the result has the same length as the
// input. Search depends on this: an offset found in the lowered copy is valid in the original
// text.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One character back from `offset` (which is past the text's start).
std::size_t char_before(std::string_view text, std::size_t offset) {
  // Steps first and tests afterwards, so an offset already on a character boundary still moves.
  // From the end of a two-byte character at bytes 3 and 4, offset 5 goes to 4, which is inside the
  // character, and then to 3.
  do {
    --offset;
  } while (offset > 0 && !core::text::is_char_boundary(text, offset));
  return offset;
}

std::size_t char_after(std::string_view text, std::size_t offset) {
  // Where no character can be decoded the step is one byte, so loops built on this function still
  // advance.
  const auto decoded = core::text::decode_utf8_at(text, offset);
  return offset + (decoded ? decoded->length : 1);
}

// Up to 240 characters around the match [start, end) of `text`: all of the
// budget left by the match spent first before it, then after it; trimmed.
std::string search_excerpt(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view match = text.substr(start, end - start);
  // The budget counts code points, while start and end are byte offsets; the two must not be mixed
  // when the text is not ASCII.
  const std::size_t width = core::text::count_code_points(match);
  if (width >= kResourceSearchExcerptChars) {
    // A match that fills the whole budget gets no surroundings and is cut to its first 240
    // characters. The walk goes character by character so that the cut does not fall inside a
    // multi-byte one.
    std::size_t cut = 0;
    for (std::size_t n = 0; n < kResourceSearchExcerptChars; ++n) cut = char_after(match, cut);
    return std::string(core::text::trim_unicode_whitespace(match.substr(0, cut)));
  }
  // In ASCII text of 1,000 bytes, a 10-character match at byte 50 leaves a budget of 230: 50 go to
  // the text before it and the remaining 180 after it, giving bytes 0 to 240. The same match at
  // byte 500 spends all 230 before it and shows nothing that follows.
  std::size_t budget = kResourceSearchExcerptChars - width;
  std::size_t begin = start;
  while (budget > 0 && begin > 0) {
    begin = char_before(text, begin);
    --budget;
  }
  std::size_t finish = end;
  while (budget > 0 && finish < text.size()) {
    finish = char_after(text, finish);
    --budget;
  }
  // Trimming comes after the counting, so an excerpt can be shorter than 240 characters even in a
  // long text.
  return std::string(core::text::trim_unicode_whitespace(text.substr(begin, finish - begin)));
}

}  // namespace

std::string_view resource_error_name(DocumentAgentResourceError error) {
  return kResourceErrorNames[static_cast<std::size_t>(error)];
}

// Folds six errors into four tool states, so the tool state alone does not tell a malformed
// request from an invalid selection, or an oversized read from a storage failure. The return after
// the switch covers a value that is none of the named ones.
DocumentAgentToolStateError resource_error_tool_state(DocumentAgentResourceError error) {
  switch (error) {
    case DocumentAgentResourceError::StateInvalid:
    case DocumentAgentResourceError::InvalidRequest: return DocumentAgentToolStateError::ToolStateInvalid;
    case DocumentAgentResourceError::NotFound: return DocumentAgentToolStateError::ObjectNotInScope;
    case DocumentAgentResourceError::ContentChanged: return DocumentAgentToolStateError::FrozenContentChanged;
    case DocumentAgentResourceError::LimitExceeded:
    case DocumentAgentResourceError::StorageUnavailable:
      return DocumentAgentToolStateError::SourceReadUnavailable;
  }
  return DocumentAgentToolStateError::ToolStateInvalid;
}

nlohmann::json resource_description_json(const rw::ResourceManifestItem& item) {
  nlohmann::json structure = nlohmann::json::object();
  structure["unit"] = std::string(rw::unit_kind_text(item.structure.unit));
  structure["unitCount"] = item.structure.unit_count;
  structure["fragmentCount"] = item.structure.fragment_count;
  structure["outlineAvailable"] = item.structure.outline_available;
  nlohmann::json out = nlohmann::json::object();
  out["resourceId"] = item.resource_id;
  out["role"] = std::string(rw::role_text(item.role));
  out["requirement"] = std::string(rw::requirement_text(item.requirement));
  out["mediaType"] = std::string(rw::media_type_text(item.media_type));
  out["title"] = item.title;
  out["parseState"] = std::string(rw::parse_state_text(item.parse_state));
  out["structure"] = std::move(structure);
  return out;
}

nlohmann::json resource_page_json(const ResourcePage& page) {
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& item : page.resources) resources.push_back(resource_description_json(item));
  nlohmann::json out = {{"resources", std::move(resources)}};
  // On the last page the key is left out, not set to null; readers test for its presence.
  if (page.next_cursor) out["nextCursor"] = *page.next_cursor;
  return out;
}

nlohmann::json resource_unit_page_json(const ResourceUnitPage& page) {
  nlohmann::json units = nlohmann::json::array();
  for (const auto& unit : page.units) {
    units.push_back({{"unitId", unit.unit_id},
                     {"ordinal", unit.ordinal},
                     {"unitHash", unit.unit_hash},
                     {"fragmentIds", unit.fragment_ids}});
  }
  nlohmann::json out = {{"resourceId", page.resource_id}, {"units", std::move(units)}};
  if (page.next_cursor) out["nextCursor"] = *page.next_cursor;
  return out;
}

nlohmann::json resource_search_hit_json(const ResourceSearchHit& hit) {
  // nlohmann::json turns a braced list into an object only when each element is a pair that starts
  // with a string. An element of another shape would silently make the whole value an array.
  return {{"resourceId", hit.resource_id}, {"unitId", hit.unit_id},
          {"fragmentId", hit.fragment_id}, {"fragmentHash", hit.fragment_hash},
          {"byteStart", hit.byte_start},   {"byteEnd", hit.byte_end},
          {"excerpt", hit.excerpt}};
}

nlohmann::json resource_fragment_view_json(const ResourceFragmentView& view) {
  return {{"resourceId", view.resource_id},     {"unitId", view.unit_id},
          {"fragmentId", view.fragment_id},     {"sequence", view.sequence},
          {"byteStart", view.byte_start},       {"byteEnd", view.byte_end},
          {"fragmentHash", view.fragment_hash}, {"text", view.text}};
}

// Carries the fragment ids but no text, in the unit's own fragment order; the text is fetched
// separately through read.
ResourceUnitDescription unit_description(const rw::ResourceUnit& unit) {
  ResourceUnitDescription out{
      .unit_id = unit.unit_id, .ordinal = unit.ordinal, .unit_hash = unit.unit_hash, .fragment_ids = {}};
  for (const auto& fragment : unit.fragments) out.fragment_ids.push_back(fragment.fragment_id);
  return out;
}

ResourceResult<std::uint64_t> decode_cursor(std::optional<std::string_view> cursor) {
  if (!cursor) return 0;
  const std::string_view text = *cursor;
  if (text.size() < 3 || text.size() > 256 || !text.starts_with("c:")) {
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  }
  std::string_view digits = text.substr(2);
  // std::from_chars accepts no leading plus, so one is removed here. "c:+5" gives 5, "c:+" has no
  // digits left and is refused, and "c:++5" fails the digit test on its second plus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  }
  std::uint64_t value = 0;
  // The text is known to be digits only, so what can still fail is the range: 18446744073709551616
  // is one more than 64 bits hold and becomes InvalidRequest instead of wrapping to 0.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  }
  return value;
}

// The error tells which stage failed: StorageUnavailable for a read of the task, a document, a
// source file or its chunks, StateInvalid for a selection that does not fit the scope, and
// ContentChanged when the workspace cannot be built from what was read.
ResourceResult<rw::ResourceWorkspace> load_workspace(storage::ProfileStore& store, std::string_view task_id,
                                                     const rw::ResourceSelection& selection,
                                                     const rw::ResourceManifest* expected,
                                                     const core::UtcClock& clock) {
  auto detail = store.tasks().get_task(task_id);
  if (!detail) return std::unexpected(DocumentAgentResourceError::StorageUnavailable);
  const auto& scope = detail->task.scope;
  // Validated before the loop, so that no object is fetched for a selection the task's scope does
  // not allow.
  if (!selection.validate(scope, clock)) return std::unexpected(DocumentAgentResourceError::StateInvalid);
  std::vector<core::model::Document> documents;
  std::vector<rw::LoadedSource> sources;
  for (const rw::ResourceObjectRef* object : selection.ordered_objects()) {
    if (object->kind == rw::ResourceObjectKind::Document) {
      auto document = store.get_document(object->id);
      if (!document) return std::unexpected(DocumentAgentResourceError::StorageUnavailable);
      documents.push_back(*std::move(document));
      continue;
    }
    // Whatever is not a document is treated as a source and needs two reads, the file and its
    // chunks for this task. If either fails the whole load fails, so a workspace is not built with
    // a source left out.
    auto file = store.sources().get_source_file(object->id);
    if (!file) return std::unexpected(DocumentAgentResourceError::StorageUnavailable);
    auto chunks = store.tasks().read_task_source_chunks(task_id, object->id, {});
    if (!chunks) return std::unexpected(DocumentAgentResourceError::StorageUnavailable);
    sources.push_back({.file = *std::move(file), .chunks = *std::move(chunks)});
  }
  // A failed build is reported as ContentChanged with and without an expected manifest.
  auto built = expected ? rw::ResourceWorkspace::build_for_manifest(scope, selection, documents, sources,
                                                                    *expected, clock)
                        : rw::ResourceWorkspace::build(scope, selection, documents, sources, clock);
  if (!built) return std::unexpected(DocumentAgentResourceError::ContentChanged);
  return *std::move(built);
}

RepositoryDocumentAgentResourceProvider::RepositoryDocumentAgentResourceProvider(
    storage::ProfileStore& store, std::string task_id, rw::ResourceSelection selection,
    rw::ResourceWorkspace workspace, core::UtcClock clock)
    : m_store(&store),
      m_task_id(std::move(task_id)),
      m_selection(std::move(selection)),
      m_workspace(std::move(workspace)),
      m_clock(std::move(clock)) {}

ResourceResult<RepositoryDocumentAgentResourceProvider> RepositoryDocumentAgentResourceProvider::create(
    storage::ProfileStore& store, std::string task_id, rw::ResourceSelection selection,
    std::optional<rw::ResourceManifest> expected, core::UtcClock clock) {
  // The pointer handed over refers to the local `expected` and is used only during the call. The
  // manifest is compared again afterwards, so acceptance rests on full equality and not just on
  // the build having succeeded.
  auto workspace = TRY(load_workspace(store, task_id, selection, expected ? &*expected : nullptr, clock));
  if (expected && workspace.manifest != *expected) {
    return std::unexpected(DocumentAgentResourceError::ContentChanged);
  }
  return RepositoryDocumentAgentResourceProvider(store, std::move(task_id), std::move(selection),
                                                 std::move(workspace), std::move(clock));
}

// Builds against the held manifest and then requires equality with it. The held workspace is not
// replaced by the fresh one, so later calls are measured against the same manifest and slow drift
// cannot add up.
ResourceResult<rw::ResourceWorkspace> RepositoryDocumentAgentResourceProvider::snapshot() const {
  auto fresh = TRY(load_workspace(*m_store, m_task_id, m_selection, &m_workspace.manifest, m_clock));
  if (fresh.manifest != m_workspace.manifest)
    return std::unexpected(DocumentAgentResourceError::ContentChanged);
  return fresh;
}

ResourceResult<ResourcePage> RepositoryDocumentAgentResourceProvider::describe(
    std::optional<std::string_view> cursor, std::size_t limit) {
  TRY(check_page_limit(limit));
  const auto fresh = TRY(snapshot());
  const auto& resources = fresh.manifest.resources;
  const std::uint64_t offset = TRY(decode_cursor(cursor));
  // An offset equal to the count is allowed and gives an empty page without a cursor; only one
  // beyond it is refused. With 20 resources, "c:20" is empty and "c:21" is InvalidRequest. The
  // check also keeps the iterators below in range.
  if (offset > resources.size()) return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  const std::size_t end = std::min<std::size_t>(offset + limit, resources.size());
  ResourcePage page;
  page.resources.assign(resources.begin() + static_cast<std::ptrdiff_t>(offset),
                        resources.begin() + static_cast<std::ptrdiff_t>(end));
  page.next_cursor = next_cursor(offset, limit, resources.size());
  return page;
}

ResourceResult<ResourceUnitPage> RepositoryDocumentAgentResourceProvider::inspect(
    std::string_view resource_id, std::optional<std::string_view> cursor, std::size_t limit) {
  TRY(check_page_limit(limit));
  const auto fresh = TRY(snapshot());
  const rw::ResourceWorkspaceItem* item = fresh.resource(resource_id);
  // The resource is looked up before the cursor is decoded, so an unknown id answers NotFound even
  // when the cursor is malformed too.
  if (item == nullptr) return std::unexpected(DocumentAgentResourceError::NotFound);
  const std::uint64_t offset = TRY(decode_cursor(cursor));
  if (offset > item->units.size()) return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  const std::size_t end = std::min<std::size_t>(offset + limit, item->units.size());
  ResourceUnitPage page{.resource_id = std::string(resource_id), .units = {}, .next_cursor = std::nullopt};
  for (std::size_t i = offset; i < end; ++i) page.units.push_back(unit_description(item->units[i]));
  page.next_cursor = next_cursor(offset, limit, item->units.size());
  return page;
}

ResourceResult<std::vector<ResourceSearchHit>> RepositoryDocumentAgentResourceProvider::search(
    std::span<const std::string> resource_ids, std::string_view query, std::size_t limit) {
  // The length limit applies to the trimmed query and counts bytes, not characters. An empty list
  // of resource ids passes these checks and means the whole workspace.
  const std::string_view trimmed = core::text::trim_unicode_whitespace(query);
  if (trimmed.empty() || trimmed.size() > kResourceSearchMaxQueryBytes ||
      trimmed.find('\0') != std::string_view::npos || resource_ids.size() > kResourceSearchMaxResources ||
      limit < 1 || limit > kResourceSearchMaxHits) {
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  }
  const auto fresh = TRY(snapshot());
  std::set<std::string_view> scope;
  for (const std::string& id : resource_ids) {
    // A repeated id gives the same NotFound as an unknown one. The set holds views into the
    // caller's strings, which stay alive for the call.
    if (!scope.insert(id).second || fresh.resource(id) == nullptr) {
      return std::unexpected(DocumentAgentResourceError::NotFound);
    }
  }
  // One non-ASCII character makes the whole query case-sensitive, its ASCII letters included.
  const bool fold = is_ascii(trimmed);
  const std::string needle = fold ? ascii_lower(trimmed) : std::string(trimmed);
  std::vector<ResourceSearchHit> hits;
  for (const auto& item : fresh.items) {
    if (!scope.empty() && !scope.contains(item.resource_id)) continue;
    for (const auto& unit : item.units) {
      for (const auto& fragment : unit.fragments) {
        const std::size_t at = fold ? ascii_lower(fragment.text).find(needle) : fragment.text.find(needle);
        if (at == std::string::npos) continue;
        const std::size_t end = at + needle.size();
        // Both offsets count from the start of the fragment's text, not of the excerpt. A fragment
        // gives one hit however often the query occurs in it.
        hits.push_back({.resource_id = item.resource_id,
                        .unit_id = unit.unit_id,
                        .fragment_id = fragment.fragment_id,
                        .fragment_hash = fragment.fragment_hash,
                        .byte_start = at,
                        .byte_end = end,
                        .excerpt = search_excerpt(fragment.text, at, end)});
        // Tested after the push, which is enough because the limit is at least 1.
        if (hits.size() == limit) return hits;
      }
    }
  }
  return hits;
}

ResourceResult<std::vector<ResourceFragmentView>> read_workspace_fragments(
    const rw::ResourceWorkspace& workspace, std::span<const ResourceFragmentRequest> requests) {
  if (requests.empty() || requests.size() > kResourceReadMaxRequests) {
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  }
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  std::vector<ResourceFragmentView> views;
  std::size_t text_bytes = 0;
  for (const ResourceFragmentRequest& request : requests) {
    // The expected hash is not part of the key, so asking for the same fragment twice with
    // different hashes is still a repeat.
    if (!seen.emplace(request.resource_id, request.unit_id, request.fragment_id).second) {
      return std::unexpected(DocumentAgentResourceError::InvalidRequest);
    }
    const rw::ResourceFragment* fragment =
        workspace.fragment(request.resource_id, request.unit_id, request.fragment_id);
    if (fragment == nullptr) return std::unexpected(DocumentAgentResourceError::NotFound);
    if (fragment->fragment_hash != request.expected_fragment_hash) {
      return std::unexpected(DocumentAgentResourceError::ContentChanged);
    }
    // The total runs over all requests and is tested before the text is copied. Exactly 131,072
    // bytes pass; two fragments of 70,000 bytes fail at the second, and the first view is dropped
    // with the error.
    text_bytes += fragment->text.size();
    if (text_bytes > kResourceReadMaxTextBytes)
      return std::unexpected(DocumentAgentResourceError::LimitExceeded);
    views.push_back({.resource_id = request.resource_id,
                     .unit_id = request.unit_id,
                     .fragment_id = fragment->fragment_id,
                     .sequence = fragment->sequence,
                     .byte_start = fragment->byte_start,
                     .byte_end = fragment->byte_end,
                     .fragment_hash = fragment->fragment_hash,
                     .text = fragment->text});
  }
  return views;
}

ResourceResult<std::vector<ResourceFragmentView>> RepositoryDocumentAgentResourceProvider::read(
    std::span<const ResourceFragmentRequest> requests) {
  // The count is checked before storage is touched.
  if (requests.empty() || requests.size() > kResourceReadMaxRequests) {
    return std::unexpected(DocumentAgentResourceError::InvalidRequest);
  }
  // One snapshot serves the whole list, so the views returned together come from the same build.
  const auto fresh = TRY(snapshot());
  return read_workspace_fragments(fresh, requests);
}

ResourceResult<std::vector<ResourceFragmentView>> read_fragment_batches(
    DocumentAgentResourceProvider& provider, std::span<const ResourceFragmentRequest> requests) {
  std::vector<ResourceFragmentView> views;
  views.reserve(requests.size());
  // Forty requests go out as 16, 16 and 8. Each batch is its own read, so the byte limit and the
  // check for repeats apply within a batch: the same fragment may appear in two different batches.
  for (std::size_t at = 0; at < requests.size(); at += kResourceReadMaxRequests) {
    const std::size_t count = std::min(kResourceReadMaxRequests, requests.size() - at);
    auto batch = TRY(provider.read(requests.subspan(at, count)));
    std::ranges::move(batch, std::back_inserter(views));
  }
  return views;
}

}  // namespace orvo::desktop::document_agent_runtime
