/*
 * Builds the in-memory inputs that the manifest and selection tests share. Documents and sources
 * are made first, scope_over then freezes their IDs, revisions, versions and hashes, and
 * selections and workspaces are created against that scope. IDs follow from the parent's ID and
 * hashes are fixed filler, so tests can write the expected values by hand. Everything is inline or
 * a template because several test files include this header.
 */
#pragma once
// Documents, source files, scopes and selections for the resource-workspace
// tests. Blocks carry their text verbatim (no Markdown import), so a test
// controls every byte a unit holds.

#include <string>
#include <vector>

#include "core/model/document.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/scope/task_scope.h"
#include "core/source/source_hash.h"
#include "core/source/source_records.h"
#include "core/time/utc_clock.h"

namespace orvo::core::resource_workspace::testing {

inline const Timestamp kT0 = Timestamp::from_unix(1'800'000'000, 500);

// Returns a clock that gives the same time on every call. The time is captured by value, so the
// clock stays usable after this function returns.
inline UtcClock held(Timestamp t = kT0) {
  return [t] { return t; };
}

inline std::string hex64(char c) { return std::string(64, c); }

inline model::Block raw_block(std::string id, std::string text) {
  model::Block b;
  b.id = std::move(id);
  b.content = std::move(text);
  b.version = 1;
  // Filler that does not depend on the text: two blocks with different texts carry the same hash,
  // so a test that needs a hash mismatch must set it itself.
  b.content_hash = hex64('c');
  return b;
}

// A document `id` at revision 3 with the given Blocks.
inline model::Document doc(std::string id, std::vector<model::Block> blocks, std::string title = "Title") {
  model::Document d;
  d.id = std::move(id);
  d.workspace_id = "w";
  d.title = std::move(title);
  d.revision = 3;
  d.blocks = std::move(blocks);
  return d;
}

// A document whose Blocks b0..bn-1 hold the given texts.
inline model::Document doc_of(std::string id, const std::vector<std::string>& texts) {
  std::vector<model::Block> blocks;
  // Gives predictable IDs: doc_of("d", {"alpha", "beta"}) makes d-b0 and d-b1.
  for (std::size_t i = 0; i < texts.size(); ++i)
    blocks.push_back(raw_block(id + "-b" + std::to_string(i), texts[i]));
  // The ID may be moved only now, since the loop above still reads it for every block.
  return doc(std::move(id), std::move(blocks));
}

// A source file with chunks of the given texts (ordinals 0..n-1), ready.
inline LoadedSource source_of(std::string id, const std::vector<std::string>& texts,
                              source::SourceParseStatus status = source::SourceParseStatus::Ready) {
  LoadedSource loaded;
  source::SourceFile& f = loaded.file;
  f.id = id;
  f.workspace_id = "w";
  f.file_name = id + ".md";
  f.media_type = "text/markdown";
  f.format = source::SourceFileFormat::Markdown;
  f.local_path = "sources/" + id + ".source";
  f.content_hash = hex64('a');
  f.parse_status = status;
  // Chunks and the fields that describe them are filled for a Ready file alone. A Failed file gets
  // an error text instead, and with any status other than Ready the given texts are ignored.
  if (status == source::SourceParseStatus::Ready) {
    f.extraction_strategy = source::SourceExtractionStrategy::DirectContext;
    f.chunk_count = static_cast<std::int64_t>(texts.size());
    f.chunk_set_hash = hex64('b');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto chunk =
          source::SourceChunk::create(id, static_cast<std::int64_t>(i), std::nullopt, std::nullopt, texts[i]);
      // Replaces the ID from create with a predictable one, so source_of("s", {"one", "two"})
      // holds s-c0 and s-c1.
      chunk->id = id + "-c" + std::to_string(i);
      loaded.chunks.push_back(*std::move(chunk));
    }
  } else if (status == source::SourceParseStatus::Failed) {
    f.parse_error = "broken";
  }
  return loaded;
}

// A read-only scope over every Block of the documents and over the source
// files, frozen at kT0.
inline scope::TaskScope scope_over(const std::vector<model::Document>& documents,
                                   const std::vector<LoadedSource>& sources = {}) {
  // The write scope stays at its defaults; tests that need write access change the returned copy.
  scope::TaskScope s;
  s.task_id = "t";
  s.instruction = "read";
  s.level = scope::ScopeLevel::Document;
  s.read_scope.mode = scope::ReadMode::FullCoverage;
  s.read_scope.frozen_at = kT0;
  for (const auto& d : documents) {
    s.read_scope.note_ids.push_back(d.id);
    // Each ID list is filled in step with its frozen list, so every listed document, block and
    // source file also has its frozen state.
    s.read_scope.frozen_documents.push_back({d.id, d.revision});
    for (const auto& b : d.blocks) {
      s.read_scope.block_ids.push_back(b.id);
      s.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
  }
  for (const auto& loaded : sources) {
    s.read_scope.source_file_ids.push_back(loaded.file.id);
    s.read_scope.frozen_source_files.push_back(scope::FrozenSourceFile::from_source(loaded.file));
  }
  return s;
}

inline ResourceSelectionReference doc_ref(std::string id,
                                          ResourceRequirement requirement = ResourceRequirement::Optional) {
  return {ResourceObjectRef::document(std::move(id)), requirement};
}
inline ResourceSelectionReference source_ref(
    std::string id, ResourceRequirement requirement = ResourceRequirement::Optional) {
  return {ResourceObjectRef::source_file(std::move(id)), requirement};
}

inline std::optional<CoverageSchemaRef> qa_schema() {
  return CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1};
}

// Folds a result into one string, "ok" or the error message, so a table can hold successes and
// failures in the same column.
template <class T>
std::string error_of(const DomainResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// Adds the prefix these errors share. Messages about the task scope, such as "document q is
// outside the task read scope", come without it.
inline std::string ws(std::string_view message) {
  return "Resource Workspace is invalid: " + std::string(message);
}

}  // namespace orvo::core::resource_workspace::testing
