/*
 * Builds the inputs the source-store tests share, from a movable clock up to rows that bind a
 * source to a task. Records and chunks are made in memory through the core factories, and a test
 * then hands them to the store; the freeze goes past the store's operations and needs the source
 * stored first. Snapshots of a row are plain text, so a test can compare before and after with one
 * equality.
 */
#pragma once
// Shared set-up of the source-store tests: an in-memory store on a clock the
// test moves, pending sources, valid chunks, and a task that freezes a source
// (rows written straight into tasks and task_source_files).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "core/source/source_records.h"
#include "storage/profile_store/profile_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "tests/storage/first_value.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {

// 2026-01-01T00:00:00 UTC plus nine different fraction digits, so a timestamp cut to milliseconds
// or microseconds compares unequal.
inline const core::Timestamp kSourceEpoch = core::Timestamp::from_unix(1'767'225'600, 123'456'789);

// A clock the test sets; copies share the time.
struct TestClock {
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(kSourceEpoch);
  // The closure holds its own shared pointer, so a store built on it sees each later advance, and
  // it stays usable after the TestClock is gone.
  ChangeClock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::int64_t seconds, std::uint32_t nanos = 0) {
    // Added in 64 bits, then the carry goes to the seconds: .123456789 plus 900,000,000 ns gives
    // 1,023,456,789, so one more second and 23,456,789 ns.
    const std::uint64_t total_nanos = std::uint64_t{now->subsec_nanos()} + nanos;
    *now = core::Timestamp::from_unix(
        now->unix_seconds() + seconds + static_cast<std::int64_t>(total_nanos / 1'000'000'000),
        static_cast<std::uint32_t>(total_nanos % 1'000'000'000));
  }
};

// `now` defaults to the epoch, not to a test's moved clock, so a caller that needs a later
// creation time must pass it.
inline core::source::SourceFile pending_source(
    const ProfileStore& store, std::string name = "notes.txt",
    core::source::SourceLifecycle lifecycle = core::source::SourceLifecycle::Temporary,
    core::Timestamp now = kSourceEpoch) {
  core::source::SourceFile::Import import{
      store.bootstrap_state().workspace_id,      name,      "text/plain",
      core::source::SourceFileFormat::Text,      3,         core::hash::sha256_hex(name),
      core::Timestamp::from_unix(1'700'000'000), lifecycle, "/profile/sources/" + name + ".source"};
  auto file = core::source::SourceFile::new_pending(std::move(import), now);
  if (!file) broken_invariant(file.error().message());
  return *std::move(file);
}

inline std::vector<core::source::SourceChunk> chunks_for(std::string_view source_file_id, int count) {
  std::vector<core::source::SourceChunk> chunks;
  for (int i = 0; i < count; ++i) {
    // Ordinals start at 0 and page numbers at 1: a count of 2 gives ordinal 0 on page 1 and
    // ordinal 1 on page 2.
    auto chunk = core::source::SourceChunk::create(std::string(source_file_id), i, "Part", i + 1,
                                                   fmt::format("chunk {} text", i));
    if (!chunk) broken_invariant(chunk.error().message());
    chunks.push_back(*std::move(chunk));
  }
  return chunks;
}

// A task that freezes `source_file_id` as it stands.
inline void freeze_source(ProfileStore& store, std::string_view task_id, std::string_view source_file_id) {
  Database& db = store_database(store);
  // OR IGNORE lets one task freeze several sources over repeated calls.
  auto task = db.prepare(
      "INSERT OR IGNORE INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
      "created_at, "
      "updated_at) VALUES (?1, ?2, '{}', ?3, 'workspace', 'running', 'now', 'now')");
  ASSERT_OK(task);
  ASSERT_OK(task->bind_all(task_id, store.bootstrap_state().workspace_id, std::string(64, '0')));
  ASSERT_OK(task->run());
  // The ordinal is the number of rows the task already has, so 0 and then 1. An unknown source id
  // selects nothing and inserts nothing, without an error.
  auto entry = db.prepare(
      "INSERT INTO task_source_files (task_id, source_file_id, ordinal, frozen_content_hash, "
      "frozen_chunk_count, "
      "frozen_chunk_set_hash, frozen_parse_status, usage_status, created_at) SELECT ?1, source_file_id, "
      "(SELECT count(*) FROM task_source_files WHERE task_id = ?1), content_hash, chunk_count, "
      "chunk_set_hash, "
      "parse_status, 'available', 'now' FROM source_files WHERE source_file_id = ?2");
  ASSERT_OK(entry);
  ASSERT_OK(entry->bind_all(task_id, source_file_id));
  ASSERT_OK(entry->run());
}

// The columns a transition changes, and the source's chunk ids, as one text.
inline std::string source_row(ProfileStore& store, std::string_view id) {
  auto row = store_database(store).prepare(
      "SELECT json_array(source_file_id, parse_status, extraction_strategy, parse_error, chunk_count, "
      "chunk_set_hash, updated_at, (SELECT group_concat(chunk_id) FROM source_chunks WHERE source_file_id = "
      "?1)) "
      "FROM source_files WHERE source_file_id = ?1");
  if (!row || !row->bind_all(id) || !row->step().value_or(false)) return "<none>";
  return row->column_text(0).value_or("<error>");
}

}  // namespace orvo::storage::testing
