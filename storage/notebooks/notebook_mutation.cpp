#include "storage/notebooks/notebook_mutation.h"

#include <sqlite3.h>

#include <array>
#include <limits>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

namespace json = core::json;

constexpr std::array<std::string_view, 4> kKinds = {"create", "rename", "delete", "moveDocuments"};

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void write_operation(json::JsonWriter& out, const NotebookMutationOperation& operation) {
  out.begin_object();
  std::visit(Overloaded{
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

json::JsonResult<core::model::Notebook> read_carried_notebook(json::ObjectReader& reader) {
  const json::Node* node = TRY(reader.required("notebook"));
  return core::model::read_notebook(*node);
}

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

json::JsonResult<NotebookMutationOperation> read_operation(const json::Node& value) {
  json::ObjectReader reader = TRY(json::ObjectReader::open(
      value, "internally tagged enum NotebookMutationOperation", json::UnknownKeys::Refuse));
  const std::string kind = TRY(reader.required_string("kind"));
  NotebookMutationOperation operation;
  if (kind == "create" || kind == "rename" || kind == "delete") {
    core::model::Notebook notebook = TRY(read_carried_notebook(reader));
    if (kind == "create") {
      operation = NotebookCreated{std::move(notebook)};
    } else if (kind == "rename") {
      operation = NotebookRenamed{std::move(notebook)};
    } else {
      operation = NotebookDeleted{std::move(notebook)};
    }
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
  TRY(reader.finish());
  return operation;
}

}  // namespace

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

json::JsonResult<NotebookMutation> read_notebook_mutation(const json::Node& value) {
  json::ObjectReader reader =
      TRY(json::ObjectReader::open(value, "struct NotebookMutation", json::UnknownKeys::Refuse));
  NotebookMutation mutation;
  const json::Node* version = TRY(reader.required("schemaVersion"));
  const std::uint64_t schema_version = TRY(json::read_u64(*version));
  if (schema_version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        json::JsonError{"invalid value: integer `" + std::to_string(schema_version) + "`, expected u32"});
  }
  mutation.schema_version = static_cast<std::uint32_t>(schema_version);
  mutation.mutation_id = TRY(reader.required_string("mutationId"));
  mutation.workspace_id = TRY(reader.required_string("workspaceId"));
  mutation.device_id = TRY(reader.required_string("deviceId"));
  mutation.created_at = TRY(reader.required_timestamp("createdAt"));
  const json::Node* operation = TRY(reader.required("operation"));
  mutation.operation = TRY(read_operation(*operation));
  TRY(reader.finish());
  return mutation;
}

json::JsonResult<NotebookMutation> parse_notebook_mutation(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_notebook_mutation(node);
}

StorageResult<NotebookMutation> insert_notebook_mutation(Database& db, std::string_view device_id,
                                                         NotebookMutationOperation operation,
                                                         core::Timestamp created_at) {
  std::string workspace_id;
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
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, DocumentsMoved>) {
            return {};
          } else {
            return op.notebook.workspace_id;
          }
        },
        operation);
  }

  NotebookMutation mutation{kNotebookMutationSchemaVersion, core::new_id(), std::move(workspace_id),
                            std::string(device_id),         created_at,     std::move(operation)};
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
