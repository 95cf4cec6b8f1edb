// `store source ...` and `store mirror ...` (store_source_verbs.h).

#include <filesystem>
#include <vector>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/source/source_chunking.h"
#include "core/source/source_hash.h"
#include "core/source/source_records.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_store.h"
#include "tools/devtool/store_source_verbs.h"

namespace orvo::devtool {
namespace {

namespace source = core::source;
using Args = std::span<const std::string_view>;

// Shared ending of the source and mirror operations: an error becomes its message, a value is
// rendered by write into a fresh writer. The writer callback decides the JSON shape, so it must
// produce exactly one complete value.
template <class T, class Write>
VerbResult answer(const storage::StorageResult<T>& result, std::string& out, Write write) {
  if (!result) return std::unexpected(result.error().message());
  core::json::JsonWriter json;
  write(json, *result);
  out = json.take() + "\n";
  return {};
}

VerbResult answer_file(const storage::StorageResult<source::SourceFile>& result, std::string& out) {
  return answer(result, out, source::write_source_file);
}

VerbResult answer_mirror(const storage::StorageResult<storage::SourceCloudMirror>& result, std::string& out) {
  return answer(result, out, storage::write_source_cloud_mirror);
}

// Compares with the core library's own text for each lifecycle, so the spelling is defined in one
// place. A lifecycle missing from this list is rejected.
std::expected<source::SourceLifecycle, std::string> parse_lifecycle(std::string_view text) {
  for (const auto lifecycle :
       {source::SourceLifecycle::Temporary, source::SourceLifecycle::WorkspaceKnowledge}) {
    if (source::source_lifecycle_text(lifecycle) == text) return lifecycle;
  }
  return std::unexpected("unknown source lifecycle " + std::string(text));
}

// Registers a pending source file from the bytes on standard input. Only their length and hash
// enter the record; this function does not write the bytes to the path it records.
VerbResult create(storage::ProfileStore& store, std::string_view name, std::string_view lifecycle_text,
                  std::string_view bytes, std::string& out) {
  const auto lifecycle = parse_lifecycle(lifecycle_text);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  // Filled by position, so the order must match the fields of Import. The path contains a new ID
  // on each call, so importing the same name and bytes twice yields two different paths. The
  // format is fixed to text whatever the name's extension.
  source::SourceFile::Import import{store.bootstrap_state().workspace_id,
                                    std::string(name),
                                    "text/plain",
                                    source::SourceFileFormat::Text,
                                    static_cast<std::int64_t>(bytes.size()),
                                    source::canonical_source_file_hash(bytes),
                                    store.clock()(),
                                    *lifecycle,
                                    "sources/" + core::new_id() + ".source"};
  // The clock is read a second time here, so the creation time may be slightly later than the
  // import time above. import is moved from and must not be used after this line.
  auto file = source::SourceFile::new_pending(std::move(import), store.clock()());
  if (!file) return std::unexpected(file.error().message());
  return answer_file(store.sources().create_source_file(*file), out);
}

// Treats the whole input as one section with neither heading nor page number, cuts it into chunks
// and replaces the file's stored chunks with them.
VerbResult store_chunks(storage::ProfileStore& store, std::string_view id, std::string_view text,
                        std::string& out) {
  const std::vector<source::SourceSection> sections = {{std::nullopt, std::nullopt, std::string(text)}};
  std::vector<source::SourceChunk> chunks;
  for (const source::ExtractedChunk& extracted : source::chunk_sections(sections)) {
    // The number of chunks collected so far serves as the position of the next one, so three
    // chunks get 0, 1 and 2 without gaps.
    auto chunk = source::SourceChunk::create(std::string(id), static_cast<std::int64_t>(chunks.size()),
                                             extracted.heading, extracted.page_number, extracted.text);
    // One chunk that fails its checks ends the command before the store is called, so the chunks
    // already stored stay as they are.
    if (!chunk) return std::unexpected(chunk.error().message());
    chunks.push_back(*std::move(chunk));
  }
  return answer_file(
      store.sources().replace_source_chunks(id, chunks, source::SourceExtractionStrategy::ChunkedRetrieval),
      out);
}

// Renders claimed work, or null when there was none to claim, so an empty queue is a normal answer
// and not an error.
void write_work(core::json::JsonWriter& json, const std::optional<storage::CloudMirrorWork>& work) {
  if (!work) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("outboxId").string(work->outbox_id);
  json.key("operation").string(storage::cloud_mirror_operation_text(work->operation));
  // The source file is optional within the work; its key is omitted when there is none, while the
  // mirror is always written.
  if (work->source_file) {
    json.key("sourceFile");
    source::write_source_file(json, *work->source_file);
  }
  json.key("mirror");
  storage::write_source_cloud_mirror(json, work->mirror);
  json.end_object();
}

}  // namespace

// Each branch tests the operation's name together with its exact argument count, so a known
// operation with a wrong count falls through to the usage text at the end. Standard input is used
// only by create and store-chunks.
VerbResult store_source_verb(storage::ProfileStore& store, Args args, std::string_view input,
                             std::string& out) {
  constexpr std::string_view kUsage =
      "source takes PATH OPERATION: create NAME LIFECYCLE (bytes on stdin), get ID, list [LIFECYCLE], begin "
      "ID, "
      "store-chunks ID (text on stdin), fail ID MESSAGE, chunks ID, recover";
  if (args.empty()) return std::unexpected(std::string(kUsage));
  const std::string_view operation = args[0];
  storage::SourceStore sources = store.sources();
  const std::string workspace = store.bootstrap_state().workspace_id;
  if (operation == "create" && args.size() == 3) return create(store, args[1], args[2], input, out);
  if (operation == "get" && args.size() == 2) return answer_file(sources.get_source_file(args[1]), out);
  if (operation == "begin" && args.size() == 2)
    return answer_file(sources.begin_source_parsing(workspace, args[1]), out);
  if (operation == "store-chunks" && args.size() == 2) return store_chunks(store, args[1], input, out);
  if (operation == "fail" && args.size() == 3)
    return answer_file(sources.mark_source_file_failed(args[1], args[2]), out);
  if (operation == "list" && args.size() <= 2) {
    // Stays empty when no LIFECYCLE is given, and is passed to the store in that state.
    std::optional<source::SourceLifecycle> lifecycle;
    if (args.size() == 2) {
      const auto parsed = parse_lifecycle(args[1]);
      // An unknown lifecycle gets its own error instead of being treated as if none had been
      // given.
      if (!parsed) return std::unexpected(parsed.error());
      lifecycle = *parsed;
    }
    return answer(sources.list_source_files(workspace, lifecycle), out,
                  [](core::json::JsonWriter& json, const std::vector<source::SourceFile>& files) {
                    json.begin_array();
                    for (const auto& file : files) source::write_source_file(json, file);
                    json.end_array();
                  });
  }
  if (operation == "chunks" && args.size() == 2) {
    return answer(sources.list_source_chunks(args[1]), out,
                  [](core::json::JsonWriter& json, const std::vector<source::SourceChunk>& chunks) {
                    json.begin_array();
                    for (const auto& chunk : chunks) source::write_source_chunk(json, chunk);
                    json.end_array();
                  });
  }
  if (operation == "recover" && args.size() == 1) {
    // The answer is a bare JSON number, the count returned by the recovery. Since open_store
    // already asks for recovery when it opens the database, this call runs after that one.
    return answer(sources.recover_interrupted_source_parses(), out,
                  [](core::json::JsonWriter& json, std::int64_t count) { json.integer(count); });
  }
  return std::unexpected(std::string(kUsage));
}

// Follows the same name-and-count matching as store_source_verb, over the mirror queue. None of
// its operations reads standard input.
VerbResult store_mirror_verb(storage::ProfileStore& store, Args args, std::string_view, std::string& out) {
  constexpr std::string_view kUsage =
      "mirror takes PATH OPERATION: queue ID TENANT, claim, complete-upload OUTBOX_ID ID DOCUMENT_ID "
      "VERSION, "
      "fail-claimed CODE MESSAGE, get ID, list";
  if (args.empty()) return std::unexpected(std::string(kUsage));
  const std::string_view operation = args[0];
  storage::CloudMirrorStore mirrors = store.cloud_mirrors();
  if (operation == "queue" && args.size() == 3)
    return answer_mirror(mirrors.queue_source_cloud_mirror(args[1], args[2]), out);
  // Goes through write_work, which prints null when nothing could be claimed.
  if (operation == "claim" && args.size() == 1)
    return answer(mirrors.claim_next_cloud_mirror_work(), out, write_work);
  if (operation == "complete-upload" && args.size() == 5) {
    // Parsed before the store is called, so a malformed version leaves the queue entry untouched.
    const auto version = parse_decimal<std::int64_t>(args[4]);
    if (!version)
      return std::unexpected("VERSION must be a decimal 64-bit integer, got " + std::string(args[4]));
    return answer_mirror(mirrors.complete_cloud_mirror_upload(args[1], args[2], args[3], *version), out);
  }
  if (operation == "fail-claimed" && args.size() == 3) {
    // Claims and fails in one command, because fail_cloud_mirror_work takes the whole work object
    // and not an ID that could be typed in a shell. The caller therefore cannot choose the entry:
    // it is whichever one the store hands out next.
    const auto work = mirrors.claim_next_cloud_mirror_work();
    if (!work) return std::unexpected(work.error().message());
    // The result has two layers: the outer one reports a storage failure, the inner one is empty
    // when no work was available. Both must be checked before the double dereference below.
    if (!*work) return std::unexpected(std::string("nothing to claim"));
    return answer_mirror(mirrors.fail_cloud_mirror_work(**work, args[1], args[2]), out);
  }
  if (operation == "get" && args.size() == 2) {
    return answer(mirrors.get_source_cloud_mirror(args[1]), out,
                  [](core::json::JsonWriter& json, const std::optional<storage::SourceCloudMirror>& mirror) {
                    // A source without a mirror record prints null and the command still succeeds;
                    // only a storage failure is an error.
                    if (mirror) {
                      storage::write_source_cloud_mirror(json, *mirror);
                    } else {
                      json.null();
                    }
                  });
  }
  if (operation == "list" && args.size() == 1) {
    return answer(mirrors.list_source_cloud_mirrors(), out,
                  [](core::json::JsonWriter& json, const std::vector<storage::SourceCloudMirror>& list) {
                    // With no mirrors the loop writes nothing between the brackets, so the answer
                    // is an empty array, where get would print null.
                    json.begin_array();
                    for (const auto& mirror : list) storage::write_source_cloud_mirror(json, mirror);
                    json.end_array();
                  });
  }
  return std::unexpected(std::string(kUsage));
}

}  // namespace orvo::devtool
