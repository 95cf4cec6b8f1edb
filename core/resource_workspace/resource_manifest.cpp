/*
 * Converts resource manifests and evidence spans between structs and JSON, and checks a manifest
 * against the selection it belongs to. There are two ways out: streaming writers that emit text in
 * a fixed key order, and builders of generic JSON values, from which the manifest hash is
 * computed. The readers go the other way and refuse unknown keys, so a new field has to be added
 * to writer, value builder and reader together. Reading checks only the shape of the JSON;
 * validate then compares the items with the selection and recomputes the hash.
 */
#include "core/resource_workspace/resource_manifest.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

#include "core/hash/content_hash.h"
#include "core/json/canonical_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::resource_workspace {
namespace {

// The names must stand in the order of the enumerators, because enum_text uses the enumerator's
// value as an index. The readers use the same tables, so moving a name changes both directions. A
// value beyond the end of its table ends in broken_invariant.
constexpr std::array<std::string_view, 6> kMediaTypeNames = {"document", "pdf",  "docx",
                                                             "pptx",     "text", "markdown"};
constexpr std::array<std::string_view, 5> kParseStateNames = {"pending", "parsing", "ready", "failed",
                                                              "stale"};
constexpr std::array<std::string_view, 6> kUnitKindNames = {"block", "blockBatch", "page",
                                                            "slide", "section",    "chunk"};

// nlohmann makes an object of a braced list only if every entry is a two-element list starting
// with a string; one entry of another shape would turn the whole into an array.
nlohmann::json fragmentation_value(const ResourceFragmentation& fragmentation) {
  return {{"algorithmVersion", fragmentation.algorithm_version},
          {"canonicalEncoding", fragmentation.canonical_encoding},
          {"maxFragmentUtf8Bytes", fragmentation.max_fragment_utf8_bytes},
          {"maxFragmentCanonicalBytes", fragmentation.max_fragment_canonical_bytes}};
}

// Has to hold the same keys and values as write_manifest_item, though the order differs: nlohmann
// objects sort their keys, while the writer keeps call order. The hash is computed from this
// value, so a field left out here could change without changing the hash.
nlohmann::json item_value(const ResourceManifestItem& item) {
  nlohmann::json value = nlohmann::json::object();
  value["resourceId"] = item.resource_id;
  value["scopeObjectRef"] = object_ref_value(item.scope_object_ref);
  value["provider"] = provider_kind_text(item.provider);
  value["providerVersion"] = item.provider_version;
  value["parserVersion"] = item.parser_version;
  value["role"] = role_text(item.role);
  value["requirement"] = requirement_text(item.requirement);
  value["mediaType"] = media_type_text(item.media_type);
  value["title"] = item.title;
  value["version"] = item.version;
  value["contentHashAlgorithm"] = item.content_hash_algorithm;
  value["contentHash"] = item.content_hash;
  value["parseState"] = parse_state_text(item.parse_state);
  value["structure"] = {{"unit", unit_kind_text(item.structure.unit)},
                        {"unitCount", item.structure.unit_count},
                        {"fragmentCount", item.structure.fragment_count},
                        {"outlineAvailable", item.structure.outline_available}};
  return value;
}

DomainError manifest_error(std::string_view message) { return invalid_workspace(message); }

// The first member that fails ends the read with its error, and the half-filled struct is dropped.
// The limits are accepted as they come and are compared with the defaults only in validate.
json::JsonResult<ResourceFragmentation> read_fragmentation(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceFragmentation", json::UnknownKeys::Refuse));
  ResourceFragmentation fragmentation;
  fragmentation.algorithm_version = TRY(r.required_string("algorithmVersion"));
  fragmentation.canonical_encoding = TRY(r.required_string("canonicalEncoding"));
  fragmentation.max_fragment_utf8_bytes = TRY(read_required(r, "maxFragmentUtf8Bytes", json::read_u64));
  fragmentation.max_fragment_canonical_bytes =
      TRY(read_required(r, "maxFragmentCanonicalBytes", json::read_u64));
  TRY(r.finish());
  return fragmentation;
}

json::JsonResult<ResourceStructure> read_structure(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceStructure", json::UnknownKeys::Refuse));
  ResourceStructure structure;
  structure.unit = TRY(read_required(r, "unit", read_unit_kind));
  structure.unit_count = TRY(read_required(r, "unitCount", json::read_u64));
  structure.fragment_count = TRY(read_required(r, "fragmentCount", json::read_u64));
  structure.outline_available = TRY(r.required_bool("outlineAvailable"));
  TRY(r.finish());
  return structure;
}

// Strings are taken as they are; the rules for tokens, titles and hashes are applied later by
// ResourceManifest::validate.
json::JsonResult<ResourceManifestItem> read_item(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceManifestItem", json::UnknownKeys::Refuse));
  ResourceManifestItem item;
  item.resource_id = TRY(r.required_string("resourceId"));
  item.scope_object_ref = TRY(read_required(r, "scopeObjectRef", read_object_ref));
  item.provider = TRY(read_required(r, "provider", read_provider_kind));
  item.provider_version = TRY(r.required_string("providerVersion"));
  item.parser_version = TRY(r.required_string("parserVersion"));
  item.role = TRY(read_required(r, "role", read_role));
  item.requirement = TRY(read_required(r, "requirement", read_requirement));
  item.media_type = TRY(read_required(r, "mediaType", read_media_type));
  item.title = TRY(r.required_string("title"));
  item.version = TRY(r.required_string("version"));
  item.content_hash_algorithm = TRY(r.required_string("contentHashAlgorithm"));
  item.content_hash = TRY(r.required_string("contentHash"));
  item.parse_state = TRY(read_required(r, "parseState", read_parse_state));
  item.structure = TRY(read_required(r, "structure", read_structure));
  TRY(r.finish());
  return item;
}

}  // namespace

// The returned views point to string literals, so they stay valid for the whole run.
std::string_view media_type_text(ResourceMediaType value) { return enum_text(kMediaTypeNames, value); }
std::string_view parse_state_text(ResourceParseState value) { return enum_text(kParseStateNames, value); }
std::string_view unit_kind_text(ResourceUnitKind value) { return enum_text(kUnitKindNames, value); }

json::JsonResult<ResourceMediaType> read_media_type(const json::Node& node) {
  return json::read_enum<ResourceMediaType>(node, kMediaTypeNames);
}
json::JsonResult<ResourceParseState> read_parse_state(const json::Node& node) {
  return json::read_enum<ResourceParseState>(node, kParseStateNames);
}
json::JsonResult<ResourceUnitKind> read_unit_kind(const json::Node& node) {
  return json::read_enum<ResourceUnitKind>(node, kUnitKindNames);
}

// Returns the name with its JSON quotes around it, not the bare word.
std::string unit_kind_json(ResourceUnitKind value) {
  std::string out;
  json::append_json_string(out, unit_kind_text(value));
  return out;
}

// The inverse of unit_kind_json: the text has to be a JSON string with its quotes. The bare word
// blockBatch is not JSON and fails in the parse step.
json::JsonResult<ResourceUnitKind> parse_unit_kind(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_unit_kind(node);
}

// Filled by position, so the values must follow the struct's member order. validate demands
// equality with them, so changing one makes manifests written with the old value fail the shape
// check.
ResourceFragmentation ResourceFragmentation::defaults() {
  return {"coverage-fragment-v1", "orvo-canonical-json-v1", 4096, 5120};
}

// A hash cannot cover itself, so manifestHash is taken out first and its stored value has no
// effect on the result. Covered are the version, the selection hash, the fragmentation and the
// resources in their order, so these have to be final before the hash is set.
DomainResult<std::string> ResourceManifest::compute_hash() const {
  nlohmann::json payload = resource_manifest_value(*this);
  payload.erase("manifestHash");
  auto hash = canonical_json::domain_hash_v1("orvo-resource-manifest-v1", payload);
  if (!hash) return std::unexpected(manifest_error("Resource Manifest cannot be canonicalized"));
  return *std::move(hash);
}

// Goes from shape to items to hash and returns the first failure. The shape check has to come
// first: its size test is what keeps references[i - 1] in range inside the loop.
DomainResult<void> ResourceManifest::validate(const ResourceSelection& selection) const {
  // The target takes one place besides the references. With 2 references there must be exactly 3
  // resources: resources[0] is the target and resources[2] stands for references[1].
  if (manifest_version != 1 || selection_hash != selection.selection_hash ||
      fragmentation != ResourceFragmentation::defaults() ||
      resources.size() != selection.references.size() + 1 || resources.size() > kMaxManifestResources) {
    return std::unexpected(manifest_error("Resource Manifest shape is invalid"));
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const ResourceManifestItem& item = resources[i];
    const bool is_target = i == 0;
    // Items are matched to the selection by position, not looked up, so two different references
    // that have swapped places are refused.
    const ResourceObjectRef& expected_object =
        is_target ? selection.target.object : selection.references[i - 1].object;
    // The target counts as Required by rule; a reference brings its own requirement from the
    // selection.
    const ResourceRequirement expected_requirement =
        is_target ? ResourceRequirement::Required : selection.references[i - 1].requirement;
    const ResourceRole expected_role = is_target ? ResourceRole::Target : ResourceRole::Reference;
    // For the content hash only the algorithm name and the form are tested. The content itself is
    // not at hand here, so that hash is not recomputed.
    if (item.scope_object_ref != expected_object || item.requirement != expected_requirement ||
        item.role != expected_role || !valid_token(item.resource_id) || !valid_token(item.provider_version) ||
        !valid_token(item.parser_version) || !validate_title(item.title) ||
        item.content_hash_algorithm != kContentHashAlgorithm ||
        !canonical_json::is_domain_hash_v1(item.content_hash)) {
      return std::unexpected(manifest_error("Resource Manifest item is invalid"));
    }
    if (is_target) {
      // Ready is the only state accepted for a target, which is stricter than the rule for
      // references below.
      if (item.parse_state != ResourceParseState::Ready) {
        return std::unexpected(manifest_error("target Resource must be ready"));
      }
      continue;
    }
    // A Stale reference is refused whatever its requirement. A required one may be Ready or
    // Failed, but not Pending or Parsing; one that is not required may be in those two states as
    // well. So a required reference whose parsing has failed still passes, while one still being
    // parsed does not.
    const bool unavailable =
        item.parse_state == ResourceParseState::Stale ||
        (item.requirement == ResourceRequirement::Required && item.parse_state != ResourceParseState::Ready &&
         item.parse_state != ResourceParseState::Failed);
    if (unavailable) return std::unexpected(manifest_error("required Resource is unavailable for this Run"));
  }
  // The form is tested first, so a malformed value is turned down without building and hashing the
  // payload.
  if (!canonical_json::is_domain_hash_v1(manifest_hash)) {
    return std::unexpected(manifest_error("Resource Manifest Hash is invalid"));
  }
  // Recomputing from the present fields also catches changes in those the loop does not look at,
  // such as version and structure. If the hash cannot be computed, that error is returned instead.
  if (TRY(compute_hash()) != manifest_hash) {
    return std::unexpected(manifest_error("Resource Manifest Hash is invalid"));
  }
  return {};
}

// Accepts 1 to 64 bytes of ASCII letters, digits and four punctuation marks. "pdf:1.2" passes; "a
// b", "a/b" and the empty string do not. Bytes of multi-byte UTF-8 characters fall outside the
// ranges, so accented letters are refused too.
bool valid_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The limit counts bytes, not characters. The NUL search goes by the view's length, because a
// string_view can hold a NUL in the middle.
DomainResult<void> validate_title(std::string_view title) {
  if (text::is_blank(title) || std::memchr(title.data(), '\0', title.size()) != nullptr ||
      title.size() > kMaxLocalIdBytes) {
    return std::unexpected(invalid_workspace("Resource title is invalid"));
  }
  return {};
}

// Brings a title within the byte limit of validate_title, but does not mend a blank title or one
// with a NUL, which are still refused there. The result is a view into the argument, so the
// caller's string has to outlive it.
std::string_view manifest_title(std::string_view title) {
  if (title.size() <= kMaxLocalIdBytes) return title;
  // Steps back from the limit to the start of a character. If the limit falls after the second
  // byte of a three-byte character, end drops by 2 and that character is left out whole.
  std::size_t end = kMaxLocalIdBytes;
  while (end > 0 && !text::is_char_boundary(title, end)) --end;
  return title.substr(0, end);
}

// Writes one complete object, so it can be called straight after a key to supply that key's value.
void write_fragmentation(json::JsonWriter& out, const ResourceFragmentation& fragmentation) {
  out.begin_object();
  out.key("algorithmVersion").string(fragmentation.algorithm_version);
  out.key("canonicalEncoding").string(fragmentation.canonical_encoding);
  out.key("maxFragmentUtf8Bytes").unsigned_integer(fragmentation.max_fragment_utf8_bytes);
  out.key("maxFragmentCanonicalBytes").unsigned_integer(fragmentation.max_fragment_canonical_bytes);
  out.end_object();
}

void write_manifest_item(json::JsonWriter& out, const ResourceManifestItem& item) {
  out.begin_object();
  out.key("resourceId").string(item.resource_id);
  // The key is left open here; write_object_ref has to supply its value before the next key.
  out.key("scopeObjectRef");
  write_object_ref(out, item.scope_object_ref);
  out.key("provider").string(provider_kind_text(item.provider));
  out.key("providerVersion").string(item.provider_version);
  out.key("parserVersion").string(item.parser_version);
  out.key("role").string(role_text(item.role));
  out.key("requirement").string(requirement_text(item.requirement));
  out.key("mediaType").string(media_type_text(item.media_type));
  out.key("title").string(item.title);
  out.key("version").string(item.version);
  out.key("contentHashAlgorithm").string(item.content_hash_algorithm);
  out.key("contentHash").string(item.content_hash);
  out.key("parseState").string(parse_state_text(item.parse_state));
  out.key("structure").begin_object();
  out.key("unit").string(unit_kind_text(item.structure.unit));
  out.key("unitCount").unsigned_integer(item.structure.unit_count);
  out.key("fragmentCount").unsigned_integer(item.structure.fragment_count);
  out.key("outlineAvailable").boolean(item.structure.outline_available);
  // The first call closes "structure", the second the item itself.
  out.end_object().end_object();
}

// The hash is written as stored, not recomputed. After a change to other fields it has to be set
// again from compute_hash, or validate will refuse the manifest.
void write_resource_manifest(json::JsonWriter& out, const ResourceManifest& manifest) {
  out.begin_object();
  out.key("manifestVersion").unsigned_integer(manifest.manifest_version);
  out.key("manifestHash").string(manifest.manifest_hash);
  out.key("selectionHash").string(manifest.selection_hash);
  out.key("fragmentation");
  write_fragmentation(out, manifest.fragmentation);
  out.key("resources").begin_array();
  for (const auto& item : manifest.resources) write_manifest_item(out, item);
  out.end_array().end_object();
}

// The keys must match those in read_evidence_span, which refuses unknown ones and requires each of
// these.
void write_evidence_span(json::JsonWriter& out, const ResourceBlockEvidenceSpan& span) {
  out.begin_object();
  out.key("blockId").string(span.block_id);
  out.key("blockOrdinal").unsigned_integer(span.block_ordinal);
  out.key("contentHash").string(span.content_hash);
  out.key("unitByteStart").unsigned_integer(span.unit_byte_start);
  out.key("unitByteEnd").unsigned_integer(span.unit_byte_end);
  out.key("blockByteStart").unsigned_integer(span.block_byte_start);
  out.key("blockByteEnd").unsigned_integer(span.block_byte_end);
  out.end_object();
}

std::string resource_manifest_json(const ResourceManifest& manifest) {
  json::JsonWriter out;
  write_resource_manifest(out, manifest);
  return out.take();
}

// The starting point of compute_hash: adding, renaming or dropping a key here changes the hash, so
// manifests hashed before no longer validate.
nlohmann::json resource_manifest_value(const ResourceManifest& manifest) {
  nlohmann::json value = nlohmann::json::object();
  value["manifestVersion"] = manifest.manifest_version;
  value["manifestHash"] = manifest.manifest_hash;
  value["selectionHash"] = manifest.selection_hash;
  value["fragmentation"] = fragmentation_value(manifest.fragmentation);
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& item : manifest.resources) resources.push_back(item_value(item));
  value["resources"] = std::move(resources);
  return value;
}

// Holds the same seven keys as write_evidence_span, so the two have to change together.
nlohmann::json evidence_span_value(const ResourceBlockEvidenceSpan& span) {
  return {{"blockId", span.block_id},           {"blockOrdinal", span.block_ordinal},
          {"contentHash", span.content_hash},   {"unitByteStart", span.unit_byte_start},
          {"unitByteEnd", span.unit_byte_end},  {"blockByteStart", span.block_byte_start},
          {"blockByteEnd", span.block_byte_end}};
}

// The result is well formed but not yet checked: validate has to be called with the selection,
// which is not known here.
json::JsonResult<ResourceManifest> read_resource_manifest(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceManifest", json::UnknownKeys::Refuse));
  ResourceManifest manifest;
  // read_u32 refuses numbers above 4294967295 instead of cutting them. 4294967297 cut to 32 bits
  // would be 1 and would pass the version test in validate.
  manifest.manifest_version = TRY(read_required(r, "manifestVersion", read_u32));
  manifest.manifest_hash = TRY(r.required_string("manifestHash"));
  manifest.selection_hash = TRY(r.required_string("selectionHash"));
  manifest.fragmentation = TRY(read_required(r, "fragmentation", read_fragmentation));
  // No limit on the number of resources is applied here; validate compares it with the selection
  // and the maximum.
  manifest.resources =
      TRY(read_required(r, "resources", [](const json::Node& n) { return json::read_list(n, read_item); }));
  TRY(r.finish());
  return manifest;
}

// A syntax error and a bad member come back through the same result type, so a caller handles both
// in one place.
json::JsonResult<ResourceManifest> parse_resource_manifest(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_resource_manifest(node);
}

// The ordinal and the offsets are read as plain unsigned 64-bit numbers; how start and end relate
// is not looked at here.
json::JsonResult<ResourceBlockEvidenceSpan> read_evidence_span(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceBlockEvidenceSpan", json::UnknownKeys::Refuse));
  ResourceBlockEvidenceSpan span;
  span.block_id = TRY(r.required_string("blockId"));
  span.block_ordinal = TRY(read_required(r, "blockOrdinal", json::read_u64));
  span.content_hash = TRY(r.required_string("contentHash"));
  span.unit_byte_start = TRY(read_required(r, "unitByteStart", json::read_u64));
  span.unit_byte_end = TRY(read_required(r, "unitByteEnd", json::read_u64));
  span.block_byte_start = TRY(read_required(r, "blockByteStart", json::read_u64));
  span.block_byte_end = TRY(read_required(r, "blockByteEnd", json::read_u64));
  TRY(r.finish());
  return span;
}

}  // namespace orvo::core::resource_workspace
