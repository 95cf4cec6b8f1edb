#pragma once
// A real store file with a held clock for the sync bookkeeping tests. Every
// test ends with the file checked: PRAGMA integrity_check says ok and every
// queued payload reads as JSON.

#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.h"
#include "storage/sqlite/database.h"
#include "tests/storage/repository/change_log_fixture.h"

namespace orvo::storage::testing {

// 2025-03-01T08:30:00.250Z
inline const core::Timestamp kSyncNow = core::Timestamp::from_unix(1740817800, 250'000'000);

class SyncTest : public ChangeLogTest {
 protected:
  ManualClock m_clock{kSyncNow};
  ChangeClock clock() { return m_clock.clock(); }

  void TearDown() override {
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    auto query = db().prepare("SELECT payload_json FROM sync_outbox");
    ASSERT_TRUE(query.has_value());
    while (true) {
      auto row = query->step();
      ASSERT_TRUE(row.has_value());
      if (!*row) break;
      auto text = query->column_text(0);
      ASSERT_TRUE(text.has_value());
      EXPECT_TRUE(core::json::parse(*text).has_value()) << *text;
    }
  }
};

// The display text of a failed result, "" when it succeeded.
template <class Result>
std::string error_of(const Result& result) {
  return result.has_value() ? std::string() : result.error().message();
}

}  // namespace orvo::storage::testing
