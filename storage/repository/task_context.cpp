/*
 * Builds SQL over a list of document ids, measures the selection with it, and loads documents only
 * after the measurement. One statement counts rows, stored bytes and structural problems; a second
 * parses payloads and runs once the first has found the selection within bounds. Both start from
 * the same head and take the workspace id as ?1 and the ids from ?2 on, so one binder serves them.
 * The preflight applies the measurement to a task's scope level, and the two loaders put
 * measurement and loading in one read transaction so that both see the same rows.
 */
#include "storage/repository/task_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/result.h"
#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"
#include "storage/sqlite/read_transaction.h"

namespace orvo::storage {
namespace {

using core::model::Document;

constexpr std::string_view kForeignDocuments =
    "workspace context contains missing, inactive, foreign, empty, or malformed documents";

// "WITH selected(document_id) AS (VALUES (?2), (?3), ...), selected_documents
// AS (...), selected_blocks AS (...)": the head both statements share, made
// for the number of ids at hand.
std::string selection_head(std::size_t count, std::string_view selected_documents) {
  // Three ids give "(?2), (?3), (?4)"; ?1 stays free for the workspace id. The ids themselves
  // never enter the SQL text. A count of 0 would leave VALUES empty, which is a syntax error, so
  // callers refuse an empty selection first.
  std::string values;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) values += ", ";
    values += fmt::format("(?{})", i + 2);
  }
  return fmt::format(
      "WITH selected(document_id) AS (VALUES {}), selected_documents AS ( {} ), selected_blocks AS ( SELECT "
      "blocks.* FROM blocks INNER JOIN selected ON selected.document_id = blocks.document_id ) ",
      values, selected_documents);
}

// The cast to BLOB makes length() count bytes instead of characters, so "é" counts 2. Without
// COALESCE one NULL column would turn the row's whole sum into NULL, and SUM would then skip that
// row.
constexpr std::string_view kDocumentBytes =
    "COALESCE(length(CAST(id AS BLOB)), 0) + COALESCE(length(CAST(workspace_id AS BLOB)), 0) + "
    "COALESCE(length(CAST(parent_document_id AS BLOB)), 0) + COALESCE(length(CAST(title AS BLOB)), 0) + "
    "COALESCE(length(CAST(status_json AS BLOB)), 0) + COALESCE(length(CAST(created_at AS BLOB)), 0) + "
    "COALESCE(length(CAST(updated_at AS BLOB)), 0)";
constexpr std::string_view kBlockBytes =
    "COALESCE(length(CAST(id AS BLOB)), 0) + COALESCE(length(CAST(document_id AS BLOB)), 0) + "
    "COALESCE(length(CAST(kind_json AS BLOB)), 0) + COALESCE(length(CAST(content AS BLOB)), 0) + "
    "COALESCE(length(CAST(properties_json AS BLOB)), 0) + COALESCE(length(CAST(content_hash AS BLOB)), 0) + "
    "COALESCE(length(CAST(original_markdown AS BLOB)), 0) + COALESCE(length(CAST(markdown_source AS BLOB)), "
    "0) "
    "+ COALESCE(length(CAST(body_json AS BLOB)), 0)";

// The stored status text of "active" is bound as the parameter after the ids.
std::string measuring_statement(std::size_t count) {
  // IS NOT treats NULL as an ordinary value, so a NULL workspace or status counts as a problem,
  // where <> would yield NULL and let the row through. An id with no document has a NULL id from
  // the LEFT JOIN and is caught by the same test. {0} becomes the number of the status parameter.
  const std::string bad_document =
      "requested_id IS NOT NULL AND (id IS NULL OR workspace_id IS NOT ?1 OR status_json IS NOT ?{0} OR "
      "typeof(id) <> 'text' OR typeof(workspace_id) <> 'text' OR typeof(title) <> 'text' OR "
      "typeof(status_json) <> 'text' OR typeof(created_at) <> 'text' OR typeof(updated_at) <> 'text' OR "
      "(parent_document_id IS NOT NULL AND typeof(parent_document_id) <> 'text') OR "
      "typeof(revision) <> 'integer' OR revision < 0 OR typeof(is_favorite) <> 'integer' OR is_favorite NOT "
      "IN (0, 1))";
  // Of the JSON columns only body_json is parsed here; kind_json and properties_json are checked
  // for their type and left to the payload statement. Versions start at 1, positions at 0.
  const std::string bad_block =
      "typeof(id) <> 'text' OR typeof(document_id) <> 'text' OR typeof(kind_json) <> 'text' OR "
      "typeof(content) <> 'text' OR typeof(properties_json) <> 'text' OR typeof(content_hash) <> 'text' OR "
      "typeof(version) <> 'integer' OR version <= 0 OR typeof(position) <> 'integer' OR position < 0 OR "
      "(original_markdown IS NOT NULL AND typeof(original_markdown) <> 'text') OR (markdown_source IS NOT "
      "NULL AND typeof(markdown_source) <> 'text') OR (body_json IS NOT NULL AND (typeof(body_json) <> "
      "'text' "
      "OR json_valid(body_json) = 0)) OR length(content_hash) <> 64";
  // Three ids take ?2 to ?4, so the status is ?5. The caller binds it at the same computed index.
  const std::size_t status_parameter = count + 2;
  // The LEFT JOIN keeps one row for each requested id, and COUNT(id) skips those without a
  // document. The six result columns are existing documents, Blocks, bytes, bad documents,
  // documents without a Block and bad Blocks. The caller reads them by position, so the order here
  // and there must change together.
  return selection_head(count,
                        "SELECT selected.document_id AS requested_id, documents.* FROM selected LEFT JOIN "
                        "documents ON documents.id = selected.document_id") +
         fmt::format(
             "SELECT (SELECT COUNT(id) FROM selected_documents), (SELECT COUNT(*) FROM selected_blocks), "
             "(SELECT COALESCE(SUM({0}), 0) FROM selected_documents) + (SELECT COALESCE(SUM({1}), 0) FROM "
             "selected_blocks), (SELECT COUNT(*) FROM selected_documents WHERE {2}), (SELECT COUNT(*) FROM "
             "selected_documents d WHERE d.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM selected_blocks b "
             "WHERE "
             "b.document_id = d.id)), (SELECT COUNT(*) FROM selected_blocks WHERE {3})",
             kDocumentBytes, kBlockBytes, fmt::format(fmt::runtime(bad_document), status_parameter),
             bad_block);
}

std::string payload_statement(std::size_t count) {
  // An INNER JOIN is enough, as the measurement has already found a document for each id. The GLOB
  // matches a character outside 0-9 and a-f, so an uppercase hash counts as malformed. The text
  // does not use ?1, yet binding it works because SQLite numbers parameters up to the largest one
  // used.
  return selection_head(count,
                        "SELECT documents.* FROM documents INNER JOIN selected ON selected.document_id = "
                        "documents.id") +
         "SELECT (SELECT COUNT(*) FROM selected_documents WHERE trim(title) = ''), (SELECT COUNT(*) FROM "
         "selected_blocks WHERE content_hash GLOB '*[^0-9a-f]*' OR json_valid(kind_json) = 0 OR "
         "json_valid(properties_json) = 0)";
}

StorageResult<void> bind_selection(Statement& statement, std::string_view workspace_id,
                                   std::span<const std::string> ids) {
  TRY(statement.bind_text(1, workspace_id));
  for (std::size_t i = 0; i < ids.size(); ++i) TRY(statement.bind_text(static_cast<int>(i) + 2, ids[i]));
  return {};
}

// Loads one document at a time, so the result follows the order of the ids; the first failure ends
// the load and drops what was read.
StorageResult<std::vector<Document>> load_in_order(Database& db, std::span<const std::string> ids) {
  std::vector<Document> documents;
  documents.reserve(ids.size());
  for (const std::string& id : ids) documents.push_back(TRY(load_existing_document(db, id)));
  return documents;
}

}  // namespace

// Opens no transaction of its own: the two statements agree on one state of the store only if the
// caller holds one.
StorageResult<DocumentContextStats> workspace_document_context_stats(
    Database& db, std::string_view workspace_id, std::span<const std::string> document_ids) {
  if (document_ids.empty() || document_ids.size() > kMaxContextDocuments) {
    return std::unexpected(StorageError::invalid_data("workspace context must select 1 to 16 documents"));
  }
  // The set holds views into the caller's strings, which outlive it. A repeated id would join
  // twice and count its Blocks and bytes double.
  std::set<std::string_view> seen;
  for (const std::string& id : document_ids) {
    if (core::text::is_blank(id) || !seen.insert(id).second) {
      return std::unexpected(
          StorageError::invalid_data("workspace context document IDs must be non-empty and unique"));
    }
  }
  // Asked first, because the measuring statement would report an unknown workspace merely as
  // foreign documents.
  TRY(ensure_exists(db, "workspaces", workspace_id));
  const std::string active = core::model::document_status_json(core::model::DocumentStatus::Active);
  DocumentContextStats stats;
  {
    Statement measure = TRY(db.prepare(measuring_statement(document_ids.size())));
    TRY(bind_selection(measure, workspace_id, document_ids));
    TRY(measure.bind_text(static_cast<int>(document_ids.size()) + 2, active));
    TRY(measure.step());
    const std::int64_t existing = TRY(measure.column_int64(0));
    stats.blocks = TRY(measure.column_int64(1));
    stats.bytes = TRY(measure.column_int64(2));
    // The three counts may overlap, which does not matter: the selection is refused as soon as
    // their sum is not 0.
    const std::int64_t problems =
        TRY(measure.column_int64(3)) + TRY(measure.column_int64(4)) + TRY(measure.column_int64(5));
    if (existing != static_cast<std::int64_t>(document_ids.size()) || problems != 0) {
      return std::unexpected(StorageError::invalid_data(std::string(kForeignDocuments)));
    }
  }
  if (stats.blocks < 0) return std::unexpected(StorageError::invalid_data("workspace Block count overflow"));
  if (stats.bytes < 0)
    return std::unexpected(StorageError::invalid_data("workspace context byte count overflow"));
  stats.documents = static_cast<std::int64_t>(document_ids.size());
  // Being over a bound is a result here, not an error, so callers must ask within_bounds().
  // Returning now also keeps the JSON parsing below to at most 512 Blocks.
  if (!stats.within_bounds()) return stats;
  Statement payload = TRY(db.prepare(payload_statement(document_ids.size())));
  TRY(bind_selection(payload, workspace_id, document_ids));
  TRY(payload.step());
  if (TRY(payload.column_int64(0)) != 0 || TRY(payload.column_int64(1)) != 0) {
    return std::unexpected(
        StorageError::invalid_data("workspace context contains malformed document or Block payloads"));
  }
  return stats;
}

StorageResult<void> preflight_task_documents(Database& db, const core::task::AgentTask& task) {
  const auto& ids = task.scope.read_scope.note_ids;
  const auto& primary = task.primary_document_id;
  switch (task.scope.level) {
    case core::scope::ScopeLevel::Blocks:
    case core::scope::ScopeLevel::Collection: return {};
    case core::scope::ScopeLevel::Document: {
      if (ids.size() != 1 || !primary || ids.front() != *primary) {
        return std::unexpected(
            StorageError::invalid_data("document task must read exactly its primary document"));
      }
      const DocumentContextStats stats = TRY(workspace_document_context_stats(db, task.workspace_id, ids));
      if (!stats.within_bounds()) return std::unexpected(StorageError::task_context_too_large("document"));
      return {};
    }
    case core::scope::ScopeLevel::Workspace: {
      if (!primary) {
        return std::unexpected(StorageError::invalid_data("workspace task is missing its output document"));
      }
      // With the read ids S1, P, S2 and the output P, the sources S1 and S2 are measured together
      // and P by itself. P listed twice, or not at all, is refused.
      if (std::ranges::count(ids, *primary) != 1) {
        return std::unexpected(
            StorageError::invalid_data("workspace task must read its output document exactly once"));
      }
      std::vector<std::string> sources;
      std::ranges::copy_if(ids, std::back_inserter(sources),
                           [&](const std::string& id) { return id != *primary; });
      // A task that reads nothing but its output has no sources left, and the measurement refuses
      // the empty selection. Counting the output apart, a task may read up to 17 documents.
      const DocumentContextStats source_stats =
          TRY(workspace_document_context_stats(db, task.workspace_id, sources));
      if (source_stats.within_bounds()) {
        const DocumentContextStats output =
            TRY(workspace_document_context_stats(db, task.workspace_id, std::span(&*primary, 1)));
        // The output must hold exactly one Block. Its bytes have the full bound to themselves and
        // are not added to those of the sources.
        if (output.blocks == 1 && output.bytes <= kMaxContextBytes) return {};
      }
      return std::unexpected(StorageError::task_context_too_large("workspace"));
    }
  }
  return {};
}

StorageResult<std::vector<Document>> load_workspace_task_documents(Database& db,
                                                                   const core::task::AgentTask& task) {
  // Sharing one transaction means the documents loaded are the ones measured; a write between the
  // two steps cannot slip in a larger text.
  return in_read_transaction(db, [&]() -> StorageResult<std::vector<Document>> {
    TRY(preflight_task_documents(db, task));
    // The output document is loaded too, at its place among the ids. Tasks at the Blocks and
    // Collection levels reach this line unmeasured.
    return load_in_order(db, task.scope.read_scope.note_ids);
  });
}

StorageResult<std::optional<std::vector<Document>>> load_bounded_workspace_documents(
    Database& db, std::string_view workspace_id, std::span<const std::string> document_ids) {
  return in_read_transaction(db, [&]() -> StorageResult<std::optional<std::vector<Document>>> {
    const DocumentContextStats stats = TRY(workspace_document_context_stats(db, workspace_id, document_ids));
    if (!stats.within_bounds()) return std::optional<std::vector<Document>>();
    return std::optional<std::vector<Document>>(TRY(load_in_order(db, document_ids)));
  });
}

}  // namespace orvo::storage
