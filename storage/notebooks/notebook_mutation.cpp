/*
 * Turns notebook mutations into JSON and back, and stores new ones as rows. Recording a change
 * works out its workspace, fills a NotebookMutation, serializes it and inserts that text beside
 * columns taken from the same struct. Reading goes from text to a parsed node, then through the
 * mutation, its operation and the notebook it carries. Each of these levels picks the object or
 * the array form by the type of its own node, so the two forms may be nested in one another. The
 * first failure ends the read and goes to the caller as an error.
 */
#include "storage/notebooks/notebook_mutation.h"

#include <sqlite3.h>

#include <array>
#include <limits>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/overloaded.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

namespace json = core::json;

// Used for the unknown-kind error only. The same spellings stand as literals in write_operation
// and in both operation readers, so a new kind has to be added in all of them.
constexpr std::array<std::string_view, 4> kKinds = {"create", "rename", "delete", "moveDocuments"};

// Has one lambda for each alternative and no generic fallback, so a new alternative in the variant
// stops the build here until it has a written form.
void write_operation(json::JsonWriter& out, const NotebookMutationOperation& operation) {
  out.begin_object();
  std::visit(core::Overloaded{
                 [&](const NotebookCreated& op) {
                   out.key("kind").string("create");
                   out.key("notebook");
                   core::model::write_notebook(out, op.notebook);
                 },
                 [&](const NotebookRenamed& op) {
                   out.key("kind").string("rename");
                   out.key("notebook");
                   core::model::write_notebook(out, op.notebook);
                 },
                 [&](const NotebookDeleted& op) {
                   out.key("kind").string("delete");
                   out.key("notebook");
                   core::model::write_notebook(out, op.notebook);
                 },
                 [&](const DocumentsMoved& op) {
                   out.key("kind").string("moveDocuments");
                   out.key("documentIds").begin_array();
                   for (const std::string& id : op.document_ids) out.string(id);
                   out.end_array();
                   out.key("notebookId");
                   // A move out of all notebooks is written as an explicit null, so the key is
                   // present in each payload written here even though the reader also accepts its
                   // absence.
                   if (op.notebook_id) {
                     out.string(*op.notebook_id);
                   } else {
                     out.null();
                   }
                   out.key("movedAt").string(op.moved_at.to_rfc3339());
                 },
             },
             operation);
  out.end_object();
}

// The positional forms: a record as the array of its field values in
// declared order, a tagged operation as its kind followed by the variant's
// values. No writer produces them; the reader takes them as it takes objects.
json::JsonResult<void> require_length(const json::Node& array, std::size_t min, std::size_t max,
                                      std::string_view expecting) {
  // The error names the bound that was missed: for a range of 5 to 6, an array of 4 reports "with
  // 5 elements" and one of 7 reports "with 6 elements".
  const std::size_t count = array.elements.size();
  if (count >= min && count <= max) return {};
  const std::size_t wanted = count < min ? min : max;
  return std::unexpected(json::JsonError{"invalid length " + std::to_string(count) + ", expected " +
                                         std::string(expecting) + " with " + std::to_string(wanted) +
                                         (wanted == 1 ? " element" : " elements")});
}

// A notebook in either form: [id, workspaceId, name, createdAt, updatedAt]
// with deletedAt as an optional sixth value.
json::JsonResult<core::model::Notebook> read_any_notebook(const json::Node& node) {
  if (node.type != json::NodeType::Array) return core::model::read_notebook(node);
  // Must come before the indexing below, which reads values[0] to values[4] without a check of its
  // own.
  TRY(require_length(node, 5, 6, "struct Notebook"));
  const std::vector<json::Node>& values = node.elements;
  core::model::Notebook notebook;
  notebook.id = TRY(json::read_string(values[0]));
  notebook.workspace_id = TRY(json::read_string(values[1]));
  notebook.name = TRY(json::read_string(values[2]));
  notebook.created_at = TRY(json::read_timestamp(values[3]));
  notebook.updated_at = TRY(json::read_timestamp(values[4]));
  // Five values, or a null in sixth place, leave deleted_at empty, which means an active notebook.
  if (values.size() == 6 && !values[5].is_null()) notebook.deleted_at = TRY(json::read_timestamp(values[5]));
  return notebook;
}

// Goes through read_any_notebook rather than the model's reader directly, so an operation in
// object form can still carry its notebook as an array.
json::JsonResult<core::model::Notebook> read_carried_notebook(json::ObjectReader& reader) {
  const json::Node* node = TRY(reader.required("notebook"));
  return read_any_notebook(*node);
}

// One element that is not a string fails the whole list. An empty array is accepted and gives an
// empty vector; the demand for at least one document is made in insert_notebook_mutation, not on
// reading.
json::JsonResult<std::vector<std::string>> read_string_array(const json::Node& node) {
  if (node.type != json::NodeType::Array) return std::unexpected(json::invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(node.elements.size());
  for (const json::Node& element : node.elements) {
    std::string text = TRY(json::read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

// Serves the positional form, where the slot has to be present and null stands for no notebook.
// The object form uses optional_string instead.
json::JsonResult<std::optional<std::string>> read_optional_string_node(const json::Node& node) {
  if (node.is_null()) return std::nullopt;
  std::string text = TRY(json::read_string(node));
  return text;
}

// Expects one of the three kinds that carry a notebook. Whatever is neither "create" nor "rename"
// becomes a NotebookDeleted, so both callers compare the kind before calling.
NotebookMutationOperation carried(std::string_view kind, core::model::Notebook notebook) {
  if (kind == "create") return NotebookCreated{std::move(notebook)};
  if (kind == "rename") return NotebookRenamed{std::move(notebook)};
  return NotebookDeleted{std::move(notebook)};
}

// ["create" | "rename" | "delete", notebook] or
// ["moveDocuments", documentIds, notebookId or null, movedAt].
json::JsonResult<NotebookMutationOperation> read_positional_operation(const json::Node& value) {
  constexpr std::string_view kExpecting = "internally tagged enum NotebookMutationOperation";
  // For an empty array this check cannot succeed, so TRY returns "invalid length 0" here and
  // values[0] below is read only when it exists.
  if (value.elements.empty()) TRY(require_length(value, 1, 1, kExpecting));
  const std::vector<json::Node>& values = value.elements;
  const std::string kind = TRY(json::read_string(values[0]));
  if (kind == "create" || kind == "rename" || kind == "delete") {
    // The length counts the kind itself: ["rename", notebook] has 2 elements, and a move has 4.
    TRY(require_length(value, 2, 2, "struct variant NotebookMutationOperation::" + kind));
    core::model::Notebook notebook = TRY(read_any_notebook(values[1]));
    return carried(kind, std::move(notebook));
  }
  if (kind == "moveDocuments") {
    TRY(require_length(value, 4, 4, "struct variant NotebookMutationOperation::moveDocuments"));
    DocumentsMoved moved;
    moved.document_ids = TRY(read_string_array(values[1]));
    moved.notebook_id = TRY(read_optional_string_node(values[2]));
    moved.moved_at = TRY(json::read_timestamp(values[3]));
    return moved;
  }
  return std::unexpected(json::unknown_variant(kind, kKinds));
}

// Both forms yield the same variant, so callers cannot tell which one was read. The kind is read
// first because it decides which other keys belong to the object.
json::JsonResult<NotebookMutationOperation> read_operation(const json::Node& value) {
  if (value.type == json::NodeType::Array) return read_positional_operation(value);
  json::ObjectReader reader = TRY(json::ObjectReader::open(
      value, "internally tagged enum NotebookMutationOperation", json::UnknownKeys::Refuse));
  const std::string kind = TRY(reader.required_string("kind"));
  NotebookMutationOperation operation;
  if (kind == "create" || kind == "rename" || kind == "delete") {
    core::model::Notebook notebook = TRY(read_carried_notebook(reader));
    operation = carried(kind, std::move(notebook));
  } else if (kind == "moveDocuments") {
    DocumentsMoved moved;
    const json::Node* ids = TRY(reader.required("documentIds"));
    moved.document_ids = TRY(read_string_array(*ids));
    moved.notebook_id = TRY(reader.optional_string("notebookId"));
    moved.moved_at = TRY(reader.required_timestamp("movedAt"));
    operation = std::move(moved);
  } else {
    return std::unexpected(json::unknown_variant(kind, kKinds));
  }
  // Runs after the branch has asked for its keys, since the set of permitted keys depends on the
  // kind. A rename that also has "documentIds" is refused.
  TRY(reader.finish());
  return operation;
}

}  // namespace

// Writes into a writer the caller owns, so a mutation can be placed inside a larger document. The
// version comes from the struct and not from the constant, so a mutation read with another version
// keeps it when written again.
void write_notebook_mutation(json::JsonWriter& out, const NotebookMutation& mutation) {
  out.begin_object();
  out.key("schemaVersion").unsigned_integer(mutation.schema_version);
  out.key("mutationId").string(mutation.mutation_id);
  out.key("workspaceId").string(mutation.workspace_id);
  out.key("deviceId").string(mutation.device_id);
  out.key("createdAt").string(mutation.created_at.to_rfc3339());
  out.key("operation");
  write_operation(out, mutation.operation);
  out.end_object();
}

std::string notebook_mutation_json(const NotebookMutation& mutation) {
  json::JsonWriter out;
  write_notebook_mutation(out, mutation);
  return out.take();
}

namespace {

// Reads 64 bits first so that a number too large for the field is reported. A direct cast would
// turn 4294967296 into 0.
json::JsonResult<std::uint32_t> read_schema_version(const json::Node& version) {
  const std::uint64_t schema_version = TRY(json::read_u64(version));
  if (schema_version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        json::JsonError{"invalid value: integer `" + std::to_string(schema_version) + "`, expected u32"});
  }
  return static_cast<std::uint32_t>(schema_version);
}

// [schemaVersion, mutationId, workspaceId, deviceId, createdAt, operation].
json::JsonResult<NotebookMutation> read_positional_mutation(const json::Node& value) {
  // All six values are required, and the exact length makes the fixed indexes below valid.
  TRY(require_length(value, 6, 6, "struct NotebookMutation"));
  const std::vector<json::Node>& values = value.elements;
  NotebookMutation mutation;
  mutation.schema_version = TRY(read_schema_version(values[0]));
  mutation.mutation_id = TRY(json::read_string(values[1]));
  mutation.workspace_id = TRY(json::read_string(values[2]));
  mutation.device_id = TRY(json::read_string(values[3]));
  mutation.created_at = TRY(json::read_timestamp(values[4]));
  mutation.operation = TRY(read_operation(values[5]));
  return mutation;
}

}  // namespace

// Entry point for a node that is already parsed. The order of the reads fixes which error is
// reported when several fields are wrong: the version first, the operation last, then keys that do
// not belong.
json::JsonResult<NotebookMutation> read_notebook_mutation(const json::Node& value) {
  if (value.type == json::NodeType::Array) return read_positional_mutation(value);
  json::ObjectReader reader =
      TRY(json::ObjectReader::open(value, "struct NotebookMutation", json::UnknownKeys::Refuse));
  NotebookMutation mutation;
  const json::Node* version = TRY(reader.required("schemaVersion"));
  mutation.schema_version = TRY(read_schema_version(*version));
  mutation.mutation_id = TRY(reader.required_string("mutationId"));
  mutation.workspace_id = TRY(reader.required_string("workspaceId"));
  mutation.device_id = TRY(reader.required_string("deviceId"));
  mutation.created_at = TRY(reader.required_timestamp("createdAt"));
  const json::Node* operation = TRY(reader.required("operation"));
  mutation.operation = TRY(read_operation(*operation));
  TRY(reader.finish());
  return mutation;
}

// The parsed node lives only for this call; the mutation holds its own strings, so it can outlive
// both the node and the text.
json::JsonResult<NotebookMutation> parse_notebook_mutation(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_notebook_mutation(node);
}

// Opens no transaction, so the caller must already be inside the one that makes the change;
// otherwise the change and its record could be committed separately.
StorageResult<NotebookMutation> insert_notebook_mutation(Database& db, std::string_view device_id,
                                                         NotebookMutationOperation operation,
                                                         core::Timestamp created_at) {
  std::string workspace_id;
  // A move carries ids but no notebook, so its workspace has to be looked up. Only the first
  // document is consulted; that all of them share its workspace is for the caller to ensure, as
  // move_documents_to_notebook does.
  if (const auto* moved = std::get_if<DocumentsMoved>(&operation)) {
    if (moved->document_ids.empty())
      return std::unexpected(StorageError::invalid_data("at least one document is required"));
    Statement query = TRY(db.prepare("SELECT workspace_id FROM documents WHERE id = ?1"));
    TRY(query.bind_all(moved->document_ids.front()));
    const bool found = TRY(query.step());
    if (!found)
      return std::unexpected(StorageError::sqlite({SQLITE_ERROR, SQLITE_ERROR, "query returned no rows"}));
    workspace_id = TRY(query.column_text(0));
  } else {
    workspace_id = std::visit(
        [](const auto& op) -> std::string {
          // Moves were handled above and do not reach this branch at run time. It is there because
          // the visitor must compile for every alternative, and DocumentsMoved has no notebook
          // member.
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, DocumentsMoved>) {
            return {};
          } else {
            return op.notebook.workspace_id;
          }
        },
        operation);
  }

  // Aggregate initialization goes by position, so these values must follow the declared order of
  // the fields. The operation is moved here, which ends the use of the pointer taken from it
  // above.
  NotebookMutation mutation{kNotebookMutationSchemaVersion, core::new_id(), std::move(workspace_id),
                            std::string(device_id),         created_at,     std::move(operation)};
  // The payload repeats the id, workspace, device and time that also go into columns. Taking both
  // from one struct keeps the row and its JSON in agreement.
  const std::string payload = notebook_mutation_json(mutation);
  Statement insert =
      TRY(db.prepare("INSERT INTO notebook_mutations (mutation_id, workspace_id, device_id, payload_json, "
                     "sync_status, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, 'local', ?5)"));
  TRY(insert.bind_all(mutation.mutation_id, mutation.workspace_id, mutation.device_id, payload,
                      format_timestamp(created_at)));
  TRY(insert.run());
  return mutation;
}

}  // namespace orvo::storage
