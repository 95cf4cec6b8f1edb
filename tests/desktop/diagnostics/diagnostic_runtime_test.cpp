/*
 * Drives diagnostic start-up, recording, log import and crash recovery in temporary directories,
 * then checks what is left in the SQLite outbox, the JSON-lines log and the crash files. A start
 * is made in one call with start_diagnostics, or split into begin_diagnostics and a later
 * finish_diagnostics_start. Recorded events, imported log lines and recovered crashes end up in
 * the same outbox under their diagnostic id, so a second start over the same directory must not
 * add rows. A recovered crash is offered through a CrashNotice, whose acknowledgement goes to the
 * outbox and takes effect on the crash file at the next start.
 */
#include "desktop/diagnostics/diagnostic_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/time/timestamp.h"
#include "desktop/diagnostics/crash_capture.h"
#include "desktop/diagnostics/crash_notice.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/diagnostic_outbox.h"
#include "desktop/diagnostics/log_line_reader.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

using testing::OutboxReader;
using testing::read_file;
using testing::read_lines;
using testing::sample_event;
using testing::TempDir;
using testing::write_file;

std::int64_t outbox_rows(const TempDir& dir) {
  return OutboxReader(dir / "client-diagnostics.sqlite3").number("SELECT COUNT(*) FROM diagnostic_outbox");
}

// Rows come back ordered by id, not by insertion, so a test that expects several rows has to look
// for each payload or count them.
std::vector<std::string> outbox_payloads(const TempDir& dir) {
  return OutboxReader(dir / "client-diagnostics.sqlite3")
      .column("SELECT CAST(payload AS TEXT) FROM diagnostic_outbox ORDER BY diagnostic_id");
}

// Only the instant is replaced; the id is the one crash_event_for gave. The recovery tests tell
// two crashes apart by that id, so two calls must yield different ids.
DiagnosticEvent crash_event_at(std::string_view occurred_at) {
  DiagnosticEvent event = crash_event_for("desktop/app/example.cpp:10:5");
  event.occurred_at = occurred_at;
  return event;
}

TEST(DiagnosticRuntime, StartingInAnEmptyDirectoryPreparesTheOutboxAndOffersNoCrash) {
  TempDir dir;
  const DiagnosticsStart start = start_diagnostics(dir.path());
  ASSERT_NE(start.runtime, nullptr);
  EXPECT_FALSE(start.crash_notice);
  EXPECT_EQ(outbox_rows(dir), 0);
  EXPECT_EQ(start.runtime->outbox_path(), dir / "client-diagnostics.sqlite3");
  EXPECT_EQ(start.runtime->logger().path(), dir / "diagnostics.jsonl");
}

TEST(DiagnosticRuntime, RecordingStoresOneRowAndOneLineWithTheSameTextAndWakesOnce) {
  TempDir dir;
  const auto runtime = start_diagnostics(dir.path()).runtime;
  const DiagnosticEvent event = sample_event();
  runtime->record(event);
  // The row and the log line are both compared with to_json(event), so a difference of one byte
  // between the two stores fails the test.
  EXPECT_EQ(outbox_payloads(dir), std::vector<std::string>{to_json(event)});
  EXPECT_EQ(read_lines(dir / "diagnostics.jsonl"), std::vector<std::string>{to_json(event)});
  EXPECT_EQ(runtime->uploader_wake().pending(), 1u);
}

TEST(DiagnosticRuntime, RecordingStillLogsWhenTheOutboxIsUnusable) {
  TempDir dir;
  // A directory under the database's name cannot be opened as a SQLite file, which makes the
  // outbox unusable while the log beside it still works.
  std::filesystem::create_directory(dir / "client-diagnostics.sqlite3");
  const auto runtime = start_diagnostics(dir.path()).runtime;
  const DiagnosticEvent event = sample_event();
  runtime->record(event);
  EXPECT_EQ(read_lines(dir / "diagnostics.jsonl"), std::vector<std::string>{to_json(event)});
  // The wake is sent although no row could be stored.
  EXPECT_EQ(runtime->uploader_wake().pending(), 1u);
}

// Each test begins with a runtime started on an empty directory, so the outbox tables exist before
// a test imports a file or writes a row by hand.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { m_runtime = start_diagnostics(m_dir.path()).runtime; }
  TempDir m_dir;
  std::shared_ptr<DiagnosticRuntime> m_runtime;
};

TEST_F(ImportTest, AMissingFileImportsNothing) {
  ASSERT_OK(m_runtime->import_file(m_dir / "absent.jsonl"));
  EXPECT_EQ(outbox_rows(m_dir), 0);
}

TEST_F(ImportTest, LegacyLinesAreQueuedWithDefaults) {
  const std::string id = "0190f5e0-0000-7000-8000-00000000000a";
  const std::string occurred = core::Timestamp::now().to_rfc3339();
  // The doubled braces are fmt escapes for single ones. The line ends in CR LF, so the import also
  // has to cope with a carriage return before the line feed.
  write_file(
      m_dir / "log.jsonl",
      fmt::format(R"({{"diagnosticId":"{}","timestamp":"{}","category":"sync","detail":"push_failed"}})"
                  "\r\n",
                  id, occurred));
  ASSERT_OK(m_runtime->import_file(m_dir / "log.jsonl"));
  const auto payloads = outbox_payloads(m_dir);
  ASSERT_EQ(payloads.size(), 1u);
  // The old keys are mapped: "timestamp" becomes occurred_at and "detail" becomes event_code. The
  // line names neither source nor severity, so LegacyImport and Error are filled in.
  const DiagnosticEvent event = VALUE_OR_FAIL(read_diagnostic_event(payloads[0]));
  EXPECT_EQ(event.diagnostic_id, id);
  EXPECT_EQ(event.occurred_at, occurred);
  EXPECT_EQ(event.event_code, "push_failed");
  EXPECT_EQ(event.source, DiagnosticSource::LegacyImport);
  EXPECT_EQ(event.severity, DiagnosticSeverity::Error);
}

TEST_F(ImportTest, BadLinesAreSkippedAndTheRestImported) {
  const DiagnosticEvent first = sample_event("first");
  const DiagnosticEvent last = sample_event("last");
  DiagnosticEvent not_uuid = sample_event("not_uuid");
  not_uuid.diagnostic_id = "not-a-uuid";
  // Six lines: a valid event, an empty line, cut-off JSON, an event whose id is no UUID, 71,680
  // bytes of "x", and a valid event. The first and last give the two rows, and the last also shows
  // that the end of the file closes a line just as a line feed does.
  const std::string lines = to_json(first) + "\n" + "\n" + "{\"broken\":\n" + to_json(not_uuid) + "\n" +
                            std::string(70 * 1024, 'x') + "\n" + to_json(last);  // no final LF
  write_file(m_dir / "log.jsonl", lines);
  ASSERT_OK(m_runtime->import_file(m_dir / "log.jsonl"));
  EXPECT_EQ(outbox_rows(m_dir), 2);
  ASSERT_OK(m_runtime->import_file(m_dir / "log.jsonl"));
  EXPECT_EQ(outbox_rows(m_dir), 2) << "importing twice changes nothing";
}

TEST_F(ImportTest, AnOversizedValidLineIsSkipped) {
  DiagnosticEvent huge = sample_event("huge");
  // The padding alone is as long as the limit, so the JSON around it pushes the line over. The
  // line is still well-formed JSON, and the reader must find the start of the next line after
  // skipping it.
  huge.os_version = std::string(kMaxLogLineBytes, 'v');
  const DiagnosticEvent after = sample_event("after");
  write_file(m_dir / "log.jsonl", to_json(huge) + "\n" + to_json(after) + "\n");
  ASSERT_OK(m_runtime->import_file(m_dir / "log.jsonl"));
  EXPECT_EQ(outbox_payloads(m_dir), std::vector<std::string>{to_json(after)});
}

TEST_F(ImportTest, ALineThatIsNotUtf8EndsTheImportQuietly) {
  const DiagnosticEvent a = sample_event("a");
  const DiagnosticEvent b = sample_event("b");
  const DiagnosticEvent c = sample_event("c");
  // The bytes FF and FE never occur in UTF-8. Unlike a line of broken JSON, which is skipped, this
  // one stops the reading: a and b are stored, c behind it is not, and import_file still reports
  // success.
  write_file(m_dir / "log.jsonl", to_json(a) + "\n" + to_json(b) + "\n\xff\xfe\n" + to_json(c) + "\n");
  ASSERT_OK(m_runtime->import_file(m_dir / "log.jsonl"));
  EXPECT_EQ(outbox_rows(m_dir), 2);
}

TEST_F(ImportTest, DeliveredEventsAreNotQueuedAgainAtStart) {
  const DiagnosticEvent delivered = sample_event("delivered");
  // Appending through the logger writes the log line without an outbox row. With the receipt
  // inserted below, the directory looks as it would after a delivery, and the next start reads the
  // line but must not queue it.
  ASSERT_OK(m_runtime->logger().append(delivered));
  OutboxReader(m_dir / "client-diagnostics.sqlite3")
      .exec(fmt::format("INSERT INTO diagnostic_receipts VALUES ('{}', {})", delivered.diagnostic_id,
                        unix_seconds_now()));
  (void)start_diagnostics(m_dir.path());
  EXPECT_EQ(outbox_rows(m_dir), 0);
}

TEST_F(ImportTest, StartImportsTheRotatedLogAndTheCurrentOne) {
  const DiagnosticEvent older = sample_event("older");
  const DiagnosticEvent newer = sample_event("newer");
  write_file(m_dir / "diagnostics.previous.jsonl", to_json(older) + "\n");
  // The older event stands in both logs, so the start reads three lines but only two distinct ids,
  // hence two rows.
  write_file(m_dir / "diagnostics.jsonl", to_json(newer) + "\n" + to_json(older) + "\n");
  (void)start_diagnostics(m_dir.path());
  EXPECT_EQ(outbox_rows(m_dir), 2);
}

// No runtime is started here, because the crash files must be in place before the start that is to
// find them.
class CrashRecoveryTest : public ::testing::Test {
 protected:
  std::filesystem::path crash_file() const { return m_dir / "last-client-crash.json"; }
  std::filesystem::path pending_file() const { return m_dir / "last-client-crash.pending"; }
  TempDir m_dir;
};

TEST_F(CrashRecoveryTest, AnUnacknowledgedCrashIsQueuedLoggedAndOfferedAtEveryStart) {
  const DiagnosticEvent crash = crash_event_for("desktop/app/example.cpp:10:5");
  ASSERT_OK(persist_crash_event(crash_file(), crash));
  // The crash file survives the first pass, so the second reads the same report again. It must
  // offer the crash once more without adding a second row or a second log line.
  for (int start = 0; start < 2; ++start) {
    const DiagnosticsStart started = start_diagnostics(m_dir.path());
    EXPECT_EQ(started.crash_notice, crash.diagnostic_id);
    EXPECT_EQ(outbox_payloads(m_dir), std::vector<std::string>{to_json(crash)});
    EXPECT_EQ(read_lines(m_dir / "diagnostics.jsonl"), std::vector<std::string>{to_json(crash)});
    EXPECT_TRUE(std::filesystem::exists(crash_file()));
  }
}

TEST_F(CrashRecoveryTest, AnAcknowledgedCrashIsDeletedAtTheNextStart) {
  const DiagnosticEvent crash = crash_event_for("desktop/app/example.cpp:10:5");
  ASSERT_OK(persist_crash_event(crash_file(), crash));
  const DiagnosticsStart first = start_diagnostics(m_dir.path());
  CrashNotice notice(first.crash_notice);
  // The second start gets nothing but the directory, so it can learn of the acknowledgement only
  // from what was written there through the outbox path.
  ASSERT_TRUE(notice.acknowledge(first.runtime->outbox_path(), crash.diagnostic_id));
  const DiagnosticsStart second = start_diagnostics(m_dir.path());
  EXPECT_FALSE(second.crash_notice);
  EXPECT_FALSE(std::filesystem::exists(crash_file()));
}

TEST_F(CrashRecoveryTest, UnreadableOrInvalidCrashFilesAreDeleted) {
  DiagnosticEvent invalid = crash_event_for("x:1:1");
  invalid.category = "a/b";
  // The three contents are cut-off JSON, a well-formed event with an invalid category, and an
  // empty file. Each is deleted without leaving a row, which lets one directory serve the whole
  // loop.
  for (const std::string& bytes : {std::string("{\"truncated\":"), to_json(invalid), std::string()}) {
    write_file(crash_file(), bytes);
    const DiagnosticsStart started = start_diagnostics(m_dir.path());
    EXPECT_FALSE(started.crash_notice) << bytes;
    EXPECT_FALSE(std::filesystem::exists(crash_file())) << bytes;
    EXPECT_EQ(outbox_rows(m_dir), 0);
  }
}

TEST_F(CrashRecoveryTest, BothFilesAreQueuedAndTheLaterCrashIsOffered) {
  const DiagnosticEvent earlier = crash_event_at("2026-01-01T10:00:00.000Z");
  // Later as an instant, although its text sorts first.
  const DiagnosticEvent later = crash_event_at("2026-01-01T09:30:00.000-01:00");
  write_file(crash_file(), to_json(earlier));
  write_file(pending_file(), to_json(later));
  const DiagnosticsStart started = start_diagnostics(m_dir.path());
  // 09:30 at offset -01:00 is 10:30 UTC, half an hour after the crash at 10:00 UTC. Comparing the
  // strings would pick the wrong one, since "09" sorts before "10".
  EXPECT_EQ(started.crash_notice, later.diagnostic_id);
  EXPECT_EQ(read_lines(m_dir / "diagnostics.jsonl").size(), 2u);
  // The offered crash is not acknowledged yet, so its file has to stay, here under the pending
  // name.
  EXPECT_TRUE(std::filesystem::exists(pending_file()));
}

TEST_F(CrashRecoveryTest, AnOlderPendingReportIsStoredAndRemoved) {
  const DiagnosticEvent newer = crash_event_at("2026-01-02T00:00:00.000Z");
  const DiagnosticEvent older = crash_event_at("2026-01-01T00:00:00.000Z");
  write_file(crash_file(), to_json(newer));
  // A pending name with digits in the middle is found as well as the plain one.
  write_file(m_dir / "last-client-crash.123-456.pending", to_json(older));
  const DiagnosticsStart started = start_diagnostics(m_dir.path());
  EXPECT_EQ(started.crash_notice, newer.diagnostic_id);
  // The older report is not the one offered, so its file does not wait for an acknowledgement,
  // while the newer one stays.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "last-client-crash.123-456.pending"));
  EXPECT_TRUE(std::filesystem::exists(crash_file()));
}

TEST_F(CrashRecoveryTest, WithoutAUsableOutboxNoCrashIsOfferedAndTheFileStays) {
  // With the database name taken by a directory the crash cannot be queued. Its file must
  // therefore stay, so that a later start can still recover it.
  std::filesystem::create_directory(m_dir / "client-diagnostics.sqlite3");
  ASSERT_OK(persist_crash_event(crash_file(), crash_event_for("x:1:1")));
  const DiagnosticsStart started = start_diagnostics(m_dir.path());
  EXPECT_NE(started.runtime, nullptr);
  EXPECT_FALSE(started.crash_notice);
  EXPECT_TRUE(std::filesystem::exists(crash_file()));
}

// What stands under a crash file's name may be anything: start-up never hangs
// or ends on it, moves it aside whole (never deleting a directory's content)
// and records which name it stood under.
TEST_F(CrashRecoveryTest, WhatIsNotARegularFileIsSetAsideAndReported) {
  // A name to occupy and the event code expected for it. The plain crash file has its own code,
  // and both pending forms share another.
  struct Case {
    std::string name;
    std::string event_code;
  };
  const Case names[] = {{"last-client-crash.json", "crash_file_not_regular"},
                        {"last-client-crash.pending", "pending_crash_file_not_regular"},
                        {"last-client-crash.77-88.pending", "pending_crash_file_not_regular"}};
  // The trace message prints the kind as a number in this order: 0 for a directory, 1 for a FIFO,
  // 2 for a symlink.
  enum class Odd { Directory, Fifo, Symlink };
  for (const Case& c : names) {
    for (const Odd odd : {Odd::Directory, Odd::Fifo, Odd::Symlink}) {
      TempDir dir;
      const std::filesystem::path path = dir / c.name;
      switch (odd) {
        case Odd::Directory:
          std::filesystem::create_directory(path);
          write_file(path / "kept.txt", "content");
          break;
        // Opening a FIFO for reading blocks until a writer appears, and none does here, so a plain
        // open during start-up would hang the test.
        case Odd::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Odd::Symlink:
          // The link leads to a valid crash report. A start that followed it would offer that
          // crash, so the missing notice below shows that the link itself was judged.
          write_file(dir / "elsewhere.json", to_json(crash_event_for("x:1:1")));
          std::filesystem::create_symlink(dir / "elsewhere.json", path);
          break;
      }
      SCOPED_TRACE(c.name + " as kind " + std::to_string(static_cast<int>(odd)));
      const DiagnosticsStart started = start_diagnostics(dir.path());
      EXPECT_FALSE(started.crash_notice);
      // symlink_status looks at the name without following a link, so this fails if the link is
      // still there, even a dangling one.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
      std::vector<std::string> aside;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // What follows the prefix is not fixed, so the moved entry is searched for by its
        // beginning, and exactly one must exist.
        if (name.starts_with(c.name + ".unusable-")) aside.push_back(name);
      }
      ASSERT_EQ(aside.size(), 1u);
      if (odd == Odd::Directory) {
        EXPECT_EQ(read_file(dir / aside[0] / "kept.txt"), "content");
      }
      const std::vector<std::string> lines = read_lines(dir / "diagnostics.jsonl");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"category\":\"startup_diagnostics\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("\"eventCode\":\"" + c.event_code + "\""), std::string::npos) << lines[0];
      EXPECT_EQ(outbox_rows(dir), 1);
    }
  }
}

TEST_F(CrashRecoveryTest, AnOversizedCrashFileIsDeletedAsDamaged) {
  // Leading spaces are legal in JSON and the report behind them is valid, so the size, one byte
  // over 64 KiB before the report even begins, is what makes the file count as damaged.
  write_file(crash_file(), std::string(64 * 1024 + 1, ' ') + to_json(crash_event_for("x:1:1")));
  const DiagnosticsStart started = start_diagnostics(m_dir.path());
  EXPECT_FALSE(started.crash_notice);
  EXPECT_FALSE(std::filesystem::exists(crash_file()));
  EXPECT_EQ(outbox_rows(m_dir), 0);
}

// Logs under odd names: start-up neither hangs nor ends, and recording goes on.
TEST(DiagnosticRuntime, LogsThatAreNotRegularFilesDoNotStopStartUp) {
  TempDir dir;
  // Opening a FIFO that has no reader for writing blocks too, so both reading the old log and
  // appending to it could hang. The event recorded below must still reach the outbox.
  ASSERT_EQ(::mkfifo((dir / "diagnostics.jsonl").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "diagnostics.previous.jsonl");
  const DiagnosticsStart started = start_diagnostics(dir.path());
  ASSERT_NE(started.runtime, nullptr);
  started.runtime->record(sample_event());
  EXPECT_EQ(outbox_rows(dir), 1);
}

TEST(CrashNotice, TakeAndAcknowledge) {
  TempDir dir;
  ASSERT_OK(prepare_outbox(dir / "client-diagnostics.sqlite3"));
  const auto outbox = dir / "client-diagnostics.sqlite3";

  // Built from nullopt, the notice already knows that there is no crash. A default-constructed one
  // does not know yet and waits for settle.
  CrashNotice empty(std::nullopt);
  EXPECT_FALSE(empty.take());
  EXPECT_FALSE(empty.acknowledge(outbox, "any"));

  CrashNotice notice(std::string("crash-id"));
  // Taking does not use the notice up; it stays until an acknowledgement succeeds.
  EXPECT_EQ(notice.take(), "crash-id");
  EXPECT_EQ(notice.take(), "crash-id");
  EXPECT_FALSE(notice.acknowledge(outbox, "other-id"));
  // The id is right, but SQLite does not create missing directories, so storing the
  // acknowledgement fails.
  EXPECT_FALSE(notice.acknowledge(dir / "missing-dir" / "outbox.sqlite3", "crash-id"));
  EXPECT_EQ(notice.take(), "crash-id") << "a failed acknowledgement keeps the notice";
  EXPECT_TRUE(notice.acknowledge(outbox, "crash-id"));
  EXPECT_FALSE(notice.take());
  EXPECT_FALSE(notice.acknowledge(outbox, "crash-id"));
}

// The half of the start that runs before the window shows content touches
// neither the outbox nor the logs' reading; what is recorded meanwhile reaches
// the log at once and the outbox, once, when the other half has run.
TEST(DiagnosticRuntime, ABegunStartTouchesNoOutboxAndTheFinishQueuesWhatWasRecordedMeanwhile) {
  TempDir dir;
  const DiagnosticEvent logged_earlier = sample_event("from_an_earlier_run");
  write_file(dir / "diagnostics.jsonl", to_json(logged_earlier) + "\n");
  const auto runtime = begin_diagnostics(dir.path());
  const DiagnosticEvent meanwhile = sample_event("while_starting");
  EXPECT_EQ(runtime->record(meanwhile), meanwhile.diagnostic_id);
  EXPECT_FALSE(std::filesystem::exists(dir / "client-diagnostics.sqlite3"));
  EXPECT_EQ(read_lines(dir / "diagnostics.jsonl"),
            (std::vector<std::string>{to_json(logged_earlier), to_json(meanwhile)}));
  // No wake is sent while the event is only in the log, as there is no outbox row to upload yet.
  EXPECT_EQ(runtime->uploader_wake().pending(), 0u);

  EXPECT_FALSE(finish_diagnostics_start(*runtime));
  const auto payloads = outbox_payloads(dir);
  // The event recorded meanwhile stands in the log that the finish reads and was also recorded by
  // this runtime, yet it must give one row. With the line from the earlier run that makes two.
  EXPECT_EQ(payloads.size(), 2u);
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), to_json(meanwhile)), payloads.end());
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), to_json(logged_earlier)), payloads.end());
  runtime->record(sample_event("after_the_start"));
  EXPECT_EQ(outbox_rows(dir), 3);
}

// Asked before crash recovery has run, the notice waits for it.
TEST(CrashNotice, AnUnsettledNoticeWaitsForRecovery) {
  CrashNotice notice;
  // Running out of time gives an empty result and leaves the notice unsettled, so the later settle
  // still counts.
  EXPECT_FALSE(notice.take(std::chrono::milliseconds(1)));
  // Declared after the notice, the thread is joined before the notice is destroyed, so it never
  // uses a dead object.
  std::jthread recovery([&] { notice.settle(std::string("crash-id")); });
  // Five minutes is only the upper bound; the call returns once the other thread has settled the
  // notice.
  EXPECT_EQ(notice.take(std::chrono::minutes(5)), "crash-id");
  // The first settlement stands, and a later one with another id changes nothing.
  notice.settle(std::string("other-id"));
  EXPECT_EQ(notice.take(), "crash-id");
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
