/*
 * Builds, checks, hashes and converts the selection value that freezes what a run may read. create
 * fills in a selection, stamps it with compute_hash and passes it to validate, which recomputes
 * that hash and tests the selection against the task's scope. Each record has two outputs: the
 * write_ functions stream the stored text, and the _value functions build the tree that is hashed,
 * so member names must agree in both and in the readers. The readers check shape and spelling
 * only, so a parsed selection still has to go through validate before its IDs, scope or hash can
 * be relied on.
 */
#include "core/resource_workspace/resource_selection.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

#include "core/json/canonical_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/result.h"
#include "core/scope/task_scope.h"
#include "core/text/utf8.h"

namespace orvo::core::resource_workspace {
namespace {

// Each table lists its strings in the declaration order of its enum, and writer and reader share
// it. Reordering either side, or changing a string, alters stored text and every hash computed
// over it.
constexpr std::array<std::string_view, 2> kPolicyNames = {"searchFirst", "coverageFirst"};
constexpr std::array<std::string_view, 3> kSchemaNames = {"team-weekly-v1", "annual-summary-v1",
                                                          "document-qa-v1"};
constexpr std::array<std::string_view, 2> kRequirementNames = {"required", "optional"};
constexpr std::array<std::string_view, 2> kRoleNames = {"target", "reference"};
constexpr std::array<std::string_view, 2> kProviderNames = {"orvo-document", "parsed-file"};
constexpr std::array<std::string_view, 2> kObjectKindNames = {"document", "source-file"};

// The key that holds the ID depends on the kind, so writers and the reader must settle the kind
// before they touch the ID.
std::string_view id_member(ResourceObjectKind kind) {
  return kind == ResourceObjectKind::Document ? "noteId" : "sourceFileId";
}

// The hashed view: everything but `selectionHash`.
nlohmann::json hash_payload(const ResourceSelection& selection) {
  nlohmann::json payload = resource_selection_value(selection);
  // A hash cannot cover itself. Dropping the key instead of blanking it makes the payload the same
  // whether or not the hash has been stored yet, which lets create and validate arrive at the same
  // value.
  payload.erase("selectionHash");
  return payload;
}

// Serves the target and the references alike; the tree counterpart of write_entry.
nlohmann::json target_value(const ResourceObjectRef& object, ResourceRequirement requirement) {
  return {{"object", object_ref_value(object)}, {"requirement", requirement_text(requirement)}};
}

void write_entry(json::JsonWriter& out, const ResourceObjectRef& object, ResourceRequirement requirement) {
  out.begin_object().key("object");
  write_object_ref(out, object);
  out.key("requirement").string(requirement_text(requirement)).end_object();
}

// Entry is either the target or the reference record, which share member names but differ in their
// default requirement. That default never shows here, because a missing requirement is an error.
template <class Entry>
json::JsonResult<Entry> read_entry(const json::Node& node, std::string_view expecting) {
  auto r = TRY(json::ObjectReader::open(node, expecting, json::UnknownKeys::Refuse));
  Entry entry;
  entry.object = TRY(read_required(r, "object", read_object_ref));
  entry.requirement = TRY(read_required(r, "requirement", read_requirement));
  TRY(r.finish());
  return entry;
}

}  // namespace

std::string_view retrieval_policy_text(ResourceRetrievalPolicy value) {
  return enum_text(kPolicyNames, value);
}
std::string_view coverage_schema_id_text(CoverageSchemaId value) { return enum_text(kSchemaNames, value); }
std::string_view requirement_text(ResourceRequirement value) { return enum_text(kRequirementNames, value); }
std::string_view role_text(ResourceRole value) { return enum_text(kRoleNames, value); }
std::string_view provider_kind_text(ResourceProviderKind value) { return enum_text(kProviderNames, value); }
std::string_view object_kind_text(ResourceObjectKind value) { return enum_text(kObjectKindNames, value); }

json::JsonResult<ResourceRetrievalPolicy> read_retrieval_policy(const json::Node& node) {
  return json::read_enum<ResourceRetrievalPolicy>(node, kPolicyNames);
}
json::JsonResult<CoverageSchemaId> read_coverage_schema_id(const json::Node& node) {
  return json::read_enum<CoverageSchemaId>(node, kSchemaNames);
}
json::JsonResult<ResourceRequirement> read_requirement(const json::Node& node) {
  return json::read_enum<ResourceRequirement>(node, kRequirementNames);
}
json::JsonResult<ResourceRole> read_role(const json::Node& node) {
  return json::read_enum<ResourceRole>(node, kRoleNames);
}
json::JsonResult<ResourceProviderKind> read_provider_kind(const json::Node& node) {
  return json::read_enum<ResourceProviderKind>(node, kProviderNames);
}

DomainError invalid_workspace(std::string_view message) {
  return DomainError::make(DomainErrc::InvalidResourceWorkspace, std::string(message));
}

bool valid_local_id(std::string_view text) {
  // The blank test comes first, so empty text is refused before memchr sees its possibly null data
  // pointer. The limit counts bytes, not characters: 85 three-byte characters (255 bytes) fit, 86
  // (258 bytes) do not.
  return !text::is_blank(text) && std::memchr(text.data(), '\0', text.size()) == nullptr &&
         text.size() <= kMaxLocalIdBytes;
}

DomainResult<void> ResourceObjectRef::validate() const {
  if (!valid_local_id(id)) return std::unexpected(invalid_workspace("Resource object ID is invalid"));
  return {};
}

DomainResult<ResourceSelection> ResourceSelection::create(const scope::TaskScope& scope,
                                                          std::string target_note_id,
                                                          ResourceRetrievalPolicy policy,
                                                          std::optional<CoverageSchemaRef> coverage_schema,
                                                          std::vector<ResourceSelectionReference> references,
                                                          const UtcClock& clock) {
  ResourceSelection selection;
  selection.retrieval_policy = policy;
  selection.coverage_schema = coverage_schema;
  selection.target = {ResourceObjectRef::document(std::move(target_note_id)), ResourceRequirement::Required};
  selection.references = std::move(references);
  // The hash has to be stored before validate runs, since validate refuses a selection whose hash
  // is empty or differs from the recomputed one. It is taken last among the assignments because it
  // covers all the other fields.
  selection.selection_hash = TRY(selection.compute_hash());
  TRY(selection.validate(scope, clock));
  return selection;
}

DomainResult<void> ResourceSelection::validate(const scope::TaskScope& scope, const UtcClock& clock) const {
  TRY(scope.validate_task_snapshot(clock()));
  // The count is bounded here, ahead of the pairwise duplicate search and the per-reference scope
  // checks below.
  if (selection_version != 1 || target.requirement != ResourceRequirement::Required ||
      references.size() > kMaxSelectionReferences) {
    return std::unexpected(invalid_workspace("Resource Selection shape is invalid"));
  }
  // Refuses both mismatches with one comparison: searchFirst with a schema gives true == true,
  // coverageFirst without one gives false == false. The two valid pairings compare unequal and
  // pass.
  if ((retrieval_policy == ResourceRetrievalPolicy::SearchFirst) == coverage_schema.has_value()) {
    return std::unexpected(invalid_workspace("retrieval policy and Coverage Schema do not match"));
  }
  if (coverage_schema && coverage_schema->version != 1) {
    return std::unexpected(invalid_workspace("Coverage Schema version is not registered"));
  }
  TRY(target.object.validate());
  if (target.object.kind != ResourceObjectKind::Document) {
    return std::unexpected(invalid_workspace("Resource Selection target must be a document"));
  }
  const std::string& note_id = target.object.id;
  // The write scope decides whether this note may be the target. Exactly one writable note must be
  // the target itself. With no writable notes, the target passes only if the scope also grants no
  // block writes and no draft creation. Two or more writable notes leave the flag false, even when
  // the target is among them.
  const auto& write_ids = scope.write_scope.note_ids;
  bool target_in_scope = false;
  if (write_ids.size() == 1) {
    target_in_scope = write_ids.front() == note_id;
  } else if (write_ids.empty()) {
    target_in_scope = scope.write_scope.block_ids.empty() && !scope.write_scope.allow_create_draft;
  }
  // Write access alone is not enough: the target must also be listed as readable.
  if (target_in_scope) {
    const auto& read_ids = scope.read_scope.note_ids;
    target_in_scope = std::find(read_ids.begin(), read_ids.end(), note_id) != read_ids.end();
  }
  if (!target_in_scope) return std::unexpected(DomainError::make(DomainErrc::DocumentOutOfScope, note_id));

  // Starting with the target means a reference that repeats it is refused too. Kind and ID are
  // compared but not the requirement, so one object listed as both required and optional is a
  // duplicate, while a document and a source file with equal ID text are not. At 16 references
  // this costs at most 1 + 2 + ... + 16 = 136 comparisons.
  std::vector<const ResourceObjectRef*> seen = {&target.object};
  for (const ResourceSelectionReference& reference : references) {
    TRY(reference.object.validate());
    for (const ResourceObjectRef* earlier : seen) {
      if (*earlier == reference.object) {
        return std::unexpected(invalid_workspace("Resource Selection objects must be unique"));
      }
    }
    seen.push_back(&reference.object);
    if (reference.object.kind == ResourceObjectKind::SourceFile) {
      TRY(scope.require_read_source_file(reference.object.id, clock));
    } else {
      TRY(scope.require_read_document(reference.object.id, clock));
    }
  }
  // Tests the form first, so a malformed hash is refused without recomputing. Both failures give
  // the same message.
  if (!canonical_json::is_domain_hash_v1(selection_hash)) {
    return std::unexpected(invalid_workspace("Resource Selection Hash is invalid"));
  }
  if (TRY(compute_hash()) != selection_hash) {
    return std::unexpected(invalid_workspace("Resource Selection Hash is invalid"));
  }
  return {};
}

DomainResult<std::string> ResourceSelection::compute_hash() const {
  // The payload keeps the references as an array, so their order is part of the identity: swapping
  // two references gives a different hash. The stored hash is not consulted, so this may be called
  // before it is set.
  auto hash = canonical_json::domain_hash_v1("orvo-resource-selection-v1", hash_payload(*this));
  if (!hash) return std::unexpected(invalid_workspace("Resource Selection cannot be canonicalized"));
  return *std::move(hash);
}

// The pointers borrow from this selection: they dangle once it is destroyed, and changing
// `references` can invalidate them. Index 0 is the target and reference i sits at i + 1.
std::vector<const ResourceObjectRef*> ResourceSelection::ordered_objects() const {
  std::vector<const ResourceObjectRef*> objects;
  objects.reserve(references.size() + 1);
  objects.push_back(&target.object);
  for (const ResourceSelectionReference& reference : references) objects.push_back(&reference.object);
  return objects;
}

void write_object_ref(json::JsonWriter& out, const ResourceObjectRef& object) {
  // The ID's key follows the kind, as in {"kind":"source-file","sourceFileId":"f1"}.
  out.begin_object().key("kind").string(object_kind_text(object.kind));
  out.key(id_member(object.kind)).string(object.id).end_object();
}

void write_coverage_schema(json::JsonWriter& out, const CoverageSchemaRef& schema) {
  out.begin_object().key("id").string(coverage_schema_id_text(schema.id));
  out.key("version").unsigned_integer(schema.version).end_object();
}

void write_resource_selection(json::JsonWriter& out, const ResourceSelection& selection) {
  out.begin_object();
  out.key("selectionVersion").unsigned_integer(selection.selection_version);
  // Written as stored, not recomputed; a selection edited after create carries its old hash into
  // the text, and validate then refuses it.
  out.key("selectionHash").string(selection.selection_hash);
  out.key("retrievalPolicy").string(retrieval_policy_text(selection.retrieval_policy));
  if (selection.coverage_schema) {
    out.key("coverageSchema");
    write_coverage_schema(out, *selection.coverage_schema);
  }
  out.key("target");
  write_entry(out, selection.target.object, selection.target.requirement);
  out.key("references").begin_array();
  for (const auto& reference : selection.references)
    write_entry(out, reference.object, reference.requirement);
  out.end_array().end_object();
}

std::string resource_selection_json(const ResourceSelection& selection) {
  json::JsonWriter out;
  write_resource_selection(out, selection);
  return out.take();
}

nlohmann::json object_ref_value(const ResourceObjectRef& object) {
  return {{"kind", object_kind_text(object.kind)}, {std::string(id_member(object.kind)), object.id}};
}

nlohmann::json coverage_schema_value(const CoverageSchemaRef& schema) {
  return {{"id", coverage_schema_id_text(schema.id)}, {"version", schema.version}};
}

nlohmann::json resource_selection_value(const ResourceSelection& selection) {
  nlohmann::json value = nlohmann::json::object();
  value["selectionVersion"] = selection.selection_version;
  value["selectionHash"] = selection.selection_hash;
  value["retrievalPolicy"] = retrieval_policy_text(selection.retrieval_policy);
  if (selection.coverage_schema) value["coverageSchema"] = coverage_schema_value(*selection.coverage_schema);
  value["target"] = target_value(selection.target.object, selection.target.requirement);
  // Made an array explicitly so that an empty list is hashed as [], where a default value would be
  // null.
  nlohmann::json references = nlohmann::json::array();
  for (const auto& reference : selection.references) {
    references.push_back(target_value(reference.object, reference.requirement));
  }
  value["references"] = std::move(references);
  return value;
}

void write_selection_policy_members(json::JsonWriter& out, const ResourceSelection& selection) {
  out.key("retrievalPolicy").string(retrieval_policy_text(selection.retrieval_policy));
  // Here the key is present even without a schema, unlike in the stored form.
  out.key("coverageSchema");
  if (selection.coverage_schema) {
    write_coverage_schema(out, *selection.coverage_schema);
  } else {
    out.null();
  }
}

json::JsonResult<ResourceObjectRef> read_object_ref(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceObjectRef", json::UnknownKeys::Refuse));
  const auto kind = TRY(read_required(r, "kind", [](const json::Node& n) {
    return json::read_enum<ResourceObjectKind>(n, kObjectKindNames);
  }));
  // Only the key matching the kind is asked for; the other one counts as unknown, so a "document"
  // carrying `sourceFileId` is refused. The ID's content is left to validate.
  ResourceObjectRef object{kind, TRY(r.required_string(id_member(kind)))};
  TRY(r.finish());
  return object;
}

json::JsonResult<CoverageSchemaRef> read_coverage_schema(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct CoverageSchemaRef", json::UnknownKeys::Ignore));
  CoverageSchemaRef schema;
  schema.id = TRY(read_required(r, "id", read_coverage_schema_id));
  // Any number read_u32 accepts passes here; a version other than 1 is refused later by validate.
  schema.version = TRY(read_required(r, "version", read_u32));
  TRY(r.finish());
  return schema;
}

json::JsonResult<ResourceSelection> read_resource_selection(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResourceSelection", json::UnknownKeys::Refuse));
  ResourceSelection selection;
  selection.selection_version = TRY(read_required(r, "selectionVersion", read_u32));
  selection.selection_hash = TRY(r.required_string("selectionHash"));
  selection.retrieval_policy = TRY(read_required(r, "retrievalPolicy", read_retrieval_policy));
  // The schema is read without regard to the policy just parsed, so a mismatched pair parses and
  // fails only in validate.
  if (const json::Node* schema = TRY(r.optional("coverageSchema"))) {
    selection.coverage_schema = TRY(read_coverage_schema(*schema));
  }
  selection.target = TRY(read_required(r, "target", [](const json::Node& n) {
    return read_entry<ResourceSelectionTarget>(n, "struct ResourceSelectionTarget");
  }));
  selection.references = TRY(read_required(r, "references", [](const json::Node& n) {
    return json::read_list(n, [](const json::Node& element) {
      return read_entry<ResourceSelectionReference>(element, "struct ResourceSelectionReference");
    });
  }));
  TRY(r.finish());
  return selection;
}

json::JsonResult<ResourceSelection> parse_resource_selection(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_resource_selection(node);
}

json::JsonResult<ResourceRetrievalPolicy> read_retrieval_policy_argument(const json::Node* node) {
  // Only an absent argument gets this message; a JSON null is a present node and goes on to the
  // enum reader.
  if (node == nullptr) return std::unexpected(json::JsonError{"missing field `retrievalPolicy`"});
  return read_retrieval_policy(*node);
}

json::JsonResult<std::optional<CoverageSchemaRef>> read_coverage_schema_argument(const json::Node* node) {
  // Absence is accepted for either policy, since this function does not see the policy argument;
  // validate later refuses coverageFirst without a schema.
  if (node == nullptr || node->is_null()) return std::optional<CoverageSchemaRef>{};
  return std::optional<CoverageSchemaRef>{TRY(read_coverage_schema(*node))};
}

}  // namespace orvo::core::resource_workspace
