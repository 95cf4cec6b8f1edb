/*
 * Tests crash reporting first inside this process and then through a separate probe program. The
 * direct tests build events from a location text, write them as last-client-crash.json and check
 * that interrupted, earlier or simultaneous writers do not damage the result. The CrashProbeTest
 * cases let the probe fail in a temporary directory, read the report it left, and run it again in
 * "notice" mode on the same directory as the next start. A report that is to be offered has to be
 * read by that start before another crash run removes it.
 */
#include "desktop/diagnostics/crash_capture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/fatal_signal_capture.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::diagnostics {
namespace {

using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// lists.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The fingerprint depends on the location text alone, so the same text gives the same one twice,
// while each event gets a new diagnostic_id.
TEST(CrashEvent, IsFatalWithOnlyTheFingerprintOfTheLocation) {
  const DiagnosticEvent event = crash_event_for("desktop/app/state.cpp:12:7");
  EXPECT_EQ(event.category, "native_panic");
  EXPECT_EQ(event.event_code, "rust_panic");
  EXPECT_EQ(event.source, DiagnosticSource::NativePanic);
  EXPECT_EQ(event.severity, DiagnosticSeverity::Fatal);
  EXPECT_EQ(event.fault_fingerprint, fingerprint_of("desktop/app/state.cpp:12:7"));
  EXPECT_FALSE(event.user_facing_code || event.remote_service || event.remote_request_id ||
               event.client_request_id || event.http_status);
  const DiagnosticEvent again = crash_event_for("desktop/app/state.cpp:12:7");
  EXPECT_EQ(again.fault_fingerprint, event.fault_fingerprint);
  EXPECT_NE(again.diagnostic_id, event.diagnostic_id);
}

TEST(CrashEvent, PanicCarriesTheReportOfItsSiteAndNoMessage) {
  try {
    panic("secret detail");
  } catch (const Panic& failure) {
    EXPECT_TRUE(failure.location_text().starts_with("tests/desktop/diagnostics/crash_capture_test.cpp:"))
        << failure.location_text();
    EXPECT_EQ(failure.crash_event().fault_fingerprint, fingerprint_of(failure.location_text()));
    EXPECT_EQ(to_json(failure.crash_event()).find("secret"), std::string::npos);
    return;
  }
  ADD_FAILURE() << "panic returned";
}

TEST(PersistCrashEvent, WritesOneCompactEventWithoutAFinalLineFeed) {
  TempDir dir;
  const auto crash = dir / "last-client-crash.json";
  // A half-written file left by another writer. Both calls below must succeed beside it without
  // using or deleting it.
  testing::write_file(dir / "last-client-crash.pending", "{\"interrupted");
  const DiagnosticEvent first = crash_event_for("a.cpp:1:1");
  const DiagnosticEvent second = crash_event_for("a.cpp:1:1");
  ASSERT_OK(persist_crash_event(crash, first));
  ASSERT_OK(persist_crash_event(crash, second));
  EXPECT_EQ(read_file(crash), to_json(second));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"last-client-crash.json", "last-client-crash.pending"}))
      << "this writer's own pending file is gone; another's is left for recovery";
}

// A run that fails before its deferred recovery has read the previous run's
// report writes a report of its own: the earlier one has moved aside whole,
// under a name the recovery reads, and is never replaced.
TEST(PersistCrashEvent, APreviousReportKeptAsideOutlivesTheNextRunsReport) {
  TempDir dir;
  const auto crash = dir / "last-client-crash.json";
  const DiagnosticEvent previous = crash_event_for("a.cpp:1:1");
  ASSERT_OK(persist_crash_event(crash, previous));
  ASSERT_TRUE(keep_previous_crash_file(crash));
  ASSERT_OK(persist_crash_event(crash, crash_event_for("b.cpp:2:2")));
  const std::string kept = fmt::format("last-client-crash.{}-0.pending", ::getpid());
  // The kept name is built from this process's id and sorts first because a digit comes before the
  // j of "json".
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{kept, "last-client-crash.json"}));
  EXPECT_TRUE(is_pending_crash_file(crash, kept));
  EXPECT_EQ(read_file(dir / kept), to_json(previous));
  EXPECT_TRUE(keep_previous_crash_file(dir / "no-report-here.json")) << "nothing to keep is no failure";
}

// Writers failing at the same time each use their own pending file, so the
// installed report is always one whole event.
TEST(PersistCrashEvent, ConcurrentWritersNeverInstallATruncatedReport) {
  TempDir dir;
  const auto crash = dir / "last-client-crash.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 50;
  // Each thread appends to its own slot, so no lock is needed, and the jthreads join at the end of
  // the inner scope, before the main thread reads the slots.
  std::vector<std::string> written[kWriters];
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          DiagnosticEvent event = crash_event_for(fmt::format("writer.cpp:{}:{}", w, r));
          // Each writer has its own length, from 4096 bytes for writer 0 to 32768 for writer 7, so
          // a short report written over a long one, or one cut short, would match none of the
          // recorded texts.
          event.os_version = std::string(static_cast<std::size_t>(4096 * (w + 1)), 'o');
          if (persist_crash_event(crash, event)) written[w].push_back(to_json(event));
        }
      });
    }
  }
  const std::string installed = read_file(crash);
  bool known = false;
  for (const auto& texts : written)
    known = known || std::find(texts.begin(), texts.end(), installed) != texts.end();
  EXPECT_TRUE(known) << "installed report is not one of the written events (" << installed.size()
                     << " bytes)";
  EXPECT_TRUE(read_diagnostic_event(installed).has_value());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"last-client-crash.json"});
}

// The real program path: a probe process installs crash capture, starts
// diagnostics and fails; the next start offers the report once.
class CrashProbeTest : public ::testing::Test {
 protected:
  // Core dumps are turned off, and exec puts the probe in place of the subshell, with its standard
  // error sent to a file the tests can read. A probe killed by a signal comes back as status 128
  // plus the signal number, which crash_by relies on. The variable is set even without a crash
  // site, then to empty text.
  testing::CommandOutput probe(std::string_view mode, std::string_view crash_site = "") {
    return run_command(fmt::format("ulimit -c 0; (ORVO_PLEN_TEST_CRASH_AT={} exec {} {} {} 2>{})",
                                   shell_quote(std::string(crash_site)), ORVO_CRASH_PROBE, mode,
                                   shell_quote(m_dir.path().string()),
                                   shell_quote((m_dir / "stderr.txt").string())));
  }

  // The probe ends by `mode` (and `crash_site`) with `signal`, leaving one
  // fatal report and nothing on standard error; answers the report.
  DiagnosticEvent crash_by(int signal, std::string_view mode, std::string_view crash_site = "") {
    // An old report is removed first, so the one read below must come from this run.
    std::filesystem::remove(crash_file());
    const auto failed = probe(mode, crash_site);
    EXPECT_EQ(failed.exit_code, 128 + signal) << mode << " " << crash_site;
    EXPECT_EQ(read_file(m_dir / "stderr.txt"), "") << "nothing is printed";
    for (const auto& name : names_in(m_dir.path())) EXPECT_FALSE(name.ends_with(".pending")) << name;
    const std::string report = read_file(crash_file());
    EXPECT_EQ(report.find('\n'), std::string::npos);
    auto event = read_diagnostic_event(report);
    // Googletest's ASSERT macros need a function returning void, so a report that cannot be read
    // is recorded as a failure and an empty event goes back; the caller's later checks then run on
    // that.
    if (!event) {
      ADD_FAILURE() << mode << ": " << event.error().message << " in " << report;
      return {};
    }
    EXPECT_TRUE(valid_event(*event)) << report;
    EXPECT_EQ(event->category, "native_panic");
    EXPECT_EQ(event->event_code, "rust_panic");
    EXPECT_EQ(event->source, DiagnosticSource::NativePanic);
    EXPECT_EQ(event->severity, DiagnosticSeverity::Fatal);
    EXPECT_TRUE(event->fault_fingerprint && has_fingerprint_form(*event->fault_fingerprint)) << report;
    EXPECT_FALSE(event->user_facing_code || event->remote_service || event->remote_request_id ||
                 event->client_request_id || event->http_status);
    return *event;
  }

  // The next start: the notice offers `event` once and the outbox holds it,
  // read with the sqlite3 command-line shell.
  void expect_next_start_reports(const DiagnosticEvent& event) {
    // Taking does not use the report up: both takes give the same id. The first acknowledge
    // answers 1 and ends the offer, so the next take finds none and a second acknowledge answers
    // 0.
    EXPECT_EQ(
        probe("notice").out,
        fmt::format("take={0}\ntake={0}\nacknowledge=1\ntake=none\nacknowledge=0\n", event.diagnostic_id));
    const std::string outbox = shell_quote((m_dir / "client-diagnostics.sqlite3").string());
    const std::string id = shell_quote(event.diagnostic_id);
    // The SQL sits in double quotes for the shell; these close before the id, which shell_quote
    // quotes by itself, and reopen for the last single quote. SQLite thus receives the id between
    // single quotes. The database is opened read-only so that the check cannot change it.
    EXPECT_EQ(run_command(fmt::format("sqlite3 -readonly {} \"SELECT severity FROM diagnostic_outbox WHERE "
                                      "diagnostic_id = '\"{}\"'\"",
                                      outbox, id))
                  .out,
              "fatal\n");
    EXPECT_EQ(
        run_command(fmt::format("sqlite3 -readonly {} \"SELECT COUNT(*) FROM diagnostic_crash_recoveries "
                                "WHERE diagnostic_id = '\"{}\"'\"",
                                outbox, id))
            .out,
        "1\n");
  }

  // The location text of the probe's failure site, found from its source.
  static std::string expected_site_prefix() {
    const std::string file = "tests/desktop/diagnostics/crash_probe.cpp";
    std::ifstream source(std::string(ORVO_SOURCE_DIR) + "/" + file);
    int number = 0;
    for (std::string line; std::getline(source, line);) {
      ++number;
      if (line.find("// CRASH-PROBE-"
                    "SITE") != std::string::npos)
        return fmt::format("{}:{}:", file, number);
    }
    return "site marker not found";
  }

  static std::string expected_invariant_prefix() {
    const std::string file = "tests/desktop/diagnostics/crash_probe.cpp";
    std::ifstream source(std::string(ORVO_SOURCE_DIR) + "/" + file);
    int number = 0;
    for (std::string line; std::getline(source, line);) {
      ++number;
      if (line.find("// INVARIANT-PROBE-"
                    "SITE") != std::string::npos)
        return fmt::format("{}:{}:", file, number);
    }
    return "site marker not found";
  }

  std::filesystem::path crash_file() const { return m_dir / "last-client-crash.json"; }
  // Googletest builds a new fixture for each test, so runs within one test share the report and
  // the database, while separate tests do not.
  TempDir m_dir;
};

TEST_F(CrashProbeTest, AFailureLeavesAReportThatTheNextStartOffersOnce) {
  // The second mode runs in the directory the first one used, so its report must be offered
  // although an earlier one has already been acknowledged there.
  for (const std::string_view mode : {"fail", "fail-thread"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(crash_file());
    const auto failed = probe(mode);
    EXPECT_NE(failed.exit_code, 0);
    const std::string site = failed.out.substr(0, failed.out.find('\n'));
    EXPECT_TRUE(site.starts_with(expected_site_prefix())) << site;
    EXPECT_EQ(read_file(m_dir / "stderr.txt"), "") << "nothing is printed";

    const std::string report = read_file(crash_file());
    EXPECT_EQ(report.find('\n'), std::string::npos);
    const DiagnosticEvent event = VALUE_OR_FAIL(read_diagnostic_event(report));
    EXPECT_EQ(event.category, "native_panic");
    EXPECT_EQ(event.severity, DiagnosticSeverity::Fatal);
    // The probe's first output line is the location, hashed here by an outside tool as a check on
    // the fingerprint. printf %s adds no line feed, which would change the hash, and taking 64
    // characters leaves out the file name that sha256sum prints after it.
    const auto sum = run_command("printf %s " + shell_quote(site) + " | sha256sum");
    EXPECT_EQ(event.fault_fingerprint, "sha256:" + sum.out.substr(0, 64));
    EXPECT_EQ(report.find("never recorded"), std::string::npos);
    for (const auto& name : names_in(m_dir.path())) EXPECT_FALSE(name.ends_with(".pending")) << name;

    const auto first_start = probe("notice");
    EXPECT_EQ(first_start.out, fmt::format("take={0}\ntake={0}\nacknowledge=1\ntake=none\nacknowledge=0\n",
                                           event.diagnostic_id));
    const auto second_start = probe("notice");
    EXPECT_EQ(second_start.out, "take=none\ntake=none\nacknowledge=0\ntake=none\nacknowledge=0\n");
    EXPECT_FALSE(std::filesystem::exists(crash_file()))
        << "an acknowledged report is deleted at the next start";
  }
}

TEST_F(CrashProbeTest, ACaughtFailureLeavesNoReport) {
  const auto recovered = probe("recover");
  EXPECT_EQ(recovered.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(crash_file()));
  EXPECT_EQ(probe("notice").out, "take=none\ntake=none\nacknowledge=0\ntake=none\nacknowledge=0\n");
}

TEST_F(CrashProbeTest, AFailureBeforeStartUpWritesAndPrintsNothing) {
  const auto early = probe("early");
  EXPECT_NE(early.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(crash_file()));
  EXPECT_EQ(read_file(m_dir / "stderr.txt"), "");
}

TEST_F(CrashProbeTest, AnOrdinaryExceptionThatEndsTheProcessIsReported) {
  const auto escaped = probe("escape");
  EXPECT_NE(escaped.exit_code, 0);
  const DiagnosticEvent event = VALUE_OR_FAIL(read_diagnostic_event(read_file(crash_file())));
  EXPECT_EQ(event.event_code, "rust_panic");
  EXPECT_TRUE(event.fault_fingerprint.has_value());
  EXPECT_EQ(read_file(m_dir / "stderr.txt"), "");
}

TEST(SignalSafeSha256, AgreesWithOpenSslAcrossBlockBoundaries) {
  // SHA-256 pads a message with at least one marker byte and eight length bytes to fill 64-byte
  // blocks. 55 + 9 = 64 just fits one block and 56 needs a second; 119 + 9 = 128 and 120 repeat
  // this for the next block.
  for (const std::size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    // 32 hash bytes make 64 hex characters with no room for a terminator, so the string below is
    // built with an explicit length.
    char hex[64];
    signal_safe_sha256_hex(bytes, hex);
    EXPECT_EQ("sha256:" + std::string(hex, sizeof hex), fingerprint_of(bytes)) << size << " bytes";
  }
}

// A process killed by SIGSEGV: each site has a fingerprint of its own, the
// same site in another process (another address-space layout) the same one.
TEST_F(CrashProbeTest, ASegmentationFaultIsReportedWithAFingerprintOfItsSite) {
  const DiagnosticEvent first = crash_by(SIGSEGV, "sites", "first");
  // The first report has to be offered now, because the next crash_by deletes the file.
  expect_next_start_reports(first);
  const DiagnosticEvent second = crash_by(SIGSEGV, "sites", "second");
  const DiagnosticEvent first_again = crash_by(SIGSEGV, "sites", "first");
  EXPECT_NE(first.fault_fingerprint, second.fault_fingerprint);
  EXPECT_EQ(first.fault_fingerprint, first_again.fault_fingerprint);
  EXPECT_NE(first.diagnostic_id, first_again.diagnostic_id);
  expect_next_start_reports(first_again);
  // Without a site named, the sites pass.
  std::filesystem::remove(crash_file());
  EXPECT_EQ(probe("sites", "elsewhere").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(crash_file()));
}

TEST_F(CrashProbeTest, EveryFatalSignalIsReportedAndOfferedAtTheNextStart) {
  struct Case {
    std::string_view mode;
    int signal;
  };
  const Case cases[] = {{"SIGBUS", SIGBUS}, {"SIGFPE", SIGFPE}, {"SIGILL", SIGILL}, {"SIGABRT", SIGABRT}};
  // A set drops duplicates, so its size equals the number of cases only when each signal gave a
  // different fingerprint. Missing fingerprints would merge too, as empty text.
  std::set<std::string> fingerprints;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const DiagnosticEvent event = crash_by(c.signal, c.mode);
    fingerprints.insert(event.fault_fingerprint.value_or(""));
    expect_next_start_reports(event);
  }
  EXPECT_EQ(fingerprints.size(), std::size(cases));
}

// A broken invariant that ends the process is reported at its own location,
// not at the terminate handler's; so is one raised at a test crash site.
TEST_F(CrashProbeTest, ABrokenInvariantIsReportedAtItsOwnLocation) {
  std::filesystem::remove(crash_file());
  const auto failed = probe("invariant");
  EXPECT_NE(failed.exit_code, 0);
  const std::string site = failed.out.substr(0, failed.out.find('\n'));
  EXPECT_TRUE(site.starts_with(expected_invariant_prefix())) << site;
  const DiagnosticEvent event = VALUE_OR_FAIL(read_diagnostic_event(read_file(crash_file())));
  const auto sum = run_command("printf %s " + shell_quote(site) + " | sha256sum");
  EXPECT_EQ(event.fault_fingerprint, "sha256:" + sum.out.substr(0, 64));
  EXPECT_EQ(read_file(crash_file()).find("never recorded"), std::string::npos);
  expect_next_start_reports(event);

  // With ":invariant" added, the named site ends the probe by SIGABRT, where the plain name ends
  // it by SIGSEGV in the segmentation fault test.
  const DiagnosticEvent first = crash_by(SIGABRT, "sites", "first:invariant");
  const DiagnosticEvent second = crash_by(SIGABRT, "sites", "second:invariant");
  EXPECT_NE(first.fault_fingerprint, second.fault_fingerprint);
  EXPECT_NE(first.fault_fingerprint, event.fault_fingerprint);
}

// An ordinary exception that ends the process is reported at the site that
// threw it: two sites differ, one site gives the same fingerprint each time.
TEST_F(CrashProbeTest, OrdinaryExceptionsAreToldApartByTheSiteThatThrewThem) {
  const DiagnosticEvent here = crash_by(SIGABRT, "escape");
  const DiagnosticEvent there = crash_by(SIGABRT, "escape-there");
  // Running the first site again after the other shows that the fingerprint belongs to the site
  // and not to the order of runs. Each crash_by deletes the report before it, so this last one is
  // what the next start offers.
  const DiagnosticEvent here_again = crash_by(SIGABRT, "escape");
  EXPECT_NE(here.fault_fingerprint, there.fault_fingerprint);
  EXPECT_EQ(here.fault_fingerprint, here_again.fault_fingerprint);
  expect_next_start_reports(here_again);
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
