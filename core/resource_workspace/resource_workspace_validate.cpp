// Workspace validation: the selection, the manifest, then every item, unit,
// locator and fragment against the manifest, in a fixed order.

#include <nlohmann/json.hpp>

#include <limits>

#include "core/hash/content_hash.h"
#include "core/json/canonical_json.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::resource_workspace {
namespace {

std::unexpected<DomainError> fail(std::string_view message) {
  return std::unexpected(invalid_workspace(message));
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

DomainResult<void> validate_spans(const DocumentBlockBatchLocator& batch, std::string_view text) {
  constexpr std::string_view kInvalid = "Document Block batch evidence spans are invalid";
  const auto& spans = batch.spans;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const ResourceBlockEvidenceSpan& span = spans[i];
    bool ok = valid_local_id(span.block_id);
    for (std::size_t j = 0; ok && j < i; ++j) ok = spans[j].block_id != span.block_id;
    ok = ok && is_hex64(span.content_hash);
    if (ok && i > 0) ok = span.block_ordinal > spans[i - 1].block_ordinal;
    if (ok) {
      const std::uint64_t previous_end = i == 0 ? 0 : spans[i - 1].unit_byte_end;
      ok = i == 0 ? span.unit_byte_start == 0
                  : previous_end <= std::numeric_limits<std::uint64_t>::max() - 2 &&
                        span.unit_byte_start == previous_end + 2;
    }
    ok = ok && span.unit_byte_start <= span.unit_byte_end && span.unit_byte_end <= text.size();
    ok = ok && span.block_byte_start == 0 && span.block_byte_end == span.unit_byte_end - span.unit_byte_start;
    ok = ok && text::is_char_boundary(text, span.unit_byte_start) &&
         text::is_char_boundary(text, span.unit_byte_end);
    if (!ok) return fail(kInvalid);
  }
  if (spans.back().unit_byte_end != text.size())
    return fail("Document Block batch exceeds its canonical budget");
  if (spans.size() >= 2) {
    nlohmann::json span_values = nlohmann::json::array();
    for (const auto& span : spans) span_values.push_back(evidence_span_value(span));
    const nlohmann::json payload = {{"parserVersion", kDocumentBlockBatchesParser},
                                    {"noteId", batch.note_id},
                                    {"text", text},
                                    {"spans", std::move(span_values)}};
    auto bytes = canonical_json::canonical_json_v1_bytes(payload);
    if (!bytes) return fail("Document Block batch cannot be canonicalized");
    if (bytes->size() > kBlockBatchBudgetBytes)
      return fail("Document Block batch exceeds its canonical budget");
  }
  return {};
}

DomainResult<void> validate_locator(const ResourceManifestItem& item, const ResourceUnit& unit,
                                    std::string_view text) {
  constexpr std::string_view kInvalid = "Resource Unit locator is invalid";
  const ResourceObjectRef& object = item.scope_object_ref;
  const bool is_document = object.kind == ResourceObjectKind::Document;
  const ResourceUnitKind kind = item.structure.unit;
  if (!is_document && kind == ResourceUnitKind::Chunk) {
    if (const auto* chunk = std::get_if<SourceChunkLocator>(&unit.locator)) {
      if (chunk->source_file_id != object.id || !valid_local_id(chunk->chunk_id)) return fail(kInvalid);
      return {};
    }
  } else if (is_document && kind == ResourceUnitKind::Block) {
    if (const auto* block = std::get_if<DocumentBlockLocator>(&unit.locator)) {
      if (item.parser_version != kDocumentBlocksParser || block->note_id != object.id ||
          !valid_local_id(block->block_id)) {
        return fail(kInvalid);
      }
      return {};
    }
  } else if (is_document && kind == ResourceUnitKind::BlockBatch) {
    if (const auto* batch = std::get_if<DocumentBlockBatchLocator>(&unit.locator)) {
      if (item.parser_version != kDocumentBlockBatchesParser || batch->note_id != object.id ||
          batch->spans.empty()) {
        return fail(kInvalid);
      }
      return validate_spans(*batch, text);
    }
  }
  if (std::holds_alternative<SyntheticEmptyLocator>(unit.locator) && text.empty()) return {};
  return fail(kInvalid);
}

DomainResult<void> validate_unit(const ResourceSelection& selection, const ResourceManifestItem& item,
                                 const ResourceWorkspaceItem& resource, const ResourceUnit& unit,
                                 std::uint64_t k) {
  const bool bounded = selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst &&
                       item.requirement == ResourceRequirement::Required;
  if (unit.ordinal != k || !valid_token(unit.unit_id) || unit.fragments.empty() ||
      (bounded && unit.fragments.size() > kCoverageFirstMaxFragmentsPerUnit)) {
    return fail("Resource Unit is invalid");
  }
  if (TRY(compute_unit_hash(resource.resource_id, unit)) != unit.unit_hash)
    return fail("Resource Unit is invalid");
  const std::string text = unit.text();
  TRY(validate_locator(item, unit, text));
  std::uint64_t expected_start = 0;
  for (std::size_t j = 0; j < unit.fragments.size(); ++j) {
    const ResourceFragment& fragment = unit.fragments[j];
    if (fragment.sequence != j || !valid_token(fragment.fragment_id) ||
        fragment.byte_start != expected_start || fragment.byte_end < fragment.byte_start ||
        fragment.text.size() != fragment.byte_end - fragment.byte_start ||
        fragment.text.size() > kMaxFragmentUtf8Bytes) {
      return fail("Resource Fragment is invalid");
    }
    const nlohmann::json payload = fragment_payload_value(resource.resource_id, unit.unit_id, fragment);
    auto hash = canonical_json::domain_hash_v1("orvo-fragment-v1", payload);
    if (!hash) return fail("Resource Fragment cannot be hashed");
    if (*hash != fragment.fragment_hash) return fail("Resource Fragment is invalid");
    auto bytes = canonical_json::canonical_json_v1_bytes(payload);
    if (!bytes) return fail("Resource Fragment cannot be canonicalized");
    if (bytes->size() > kMaxFragmentCanonicalBytes)
      return fail("Resource Fragment canonical bytes exceed the limit");
    expected_start = fragment.byte_end;
  }
  return {};
}

}  // namespace

DomainResult<void> ResourceWorkspace::validate(const scope::TaskScope& scope,
                                               const ResourceSelection& selection,
                                               const UtcClock& clock) const {
  TRY(selection.validate(scope, clock));
  TRY(manifest.validate(selection));
  if (items.size() != manifest.resources.size()) return fail("Resource Workspace and Manifest do not match");
  std::uint64_t unit_total = 0;
  std::uint64_t fragment_total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ResourceWorkspaceItem& item = items[i];
    const ResourceManifestItem& expected = manifest.resources[i];
    constexpr std::string_view kMismatch = "Resource Workspace structure does not match its Manifest";
    if (item.ordinal != i || item.resource_id != expected.resource_id ||
        item.units.size() != expected.structure.unit_count) {
      return fail(kMismatch);
    }
    std::uint64_t fragments = 0;
    for (const ResourceUnit& unit : item.units) fragments += unit.fragments.size();
    if (fragments != expected.structure.fragment_count) return fail(kMismatch);
    unit_total += item.units.size();
    fragment_total += fragments;
    for (std::size_t k = 0; k < item.units.size(); ++k) {
      TRY(validate_unit(selection, expected, item, item.units[k], k));
    }
  }
  if (selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst &&
      (unit_total > kCoverageFirstMaxUnits || fragment_total > kCoverageFirstMaxFragments)) {
    return fail("CoverageFirst Resource Workspace exceeds its structural limits");
  }
  return {};
}

}  // namespace orvo::core::resource_workspace
