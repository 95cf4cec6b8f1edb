// The PDF export operation on an in-process shell: the export window's
// handshake, the time limit and its race with the installation, a whole
// export whose "printed" page is a PDF drawn here with cairo, and the reason
// of a failed PDF in the application's log.

#include "desktop/document_export/pdf_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/hash/sha256.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/diagnostics/sink_recorder.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "tests/desktop/platform/pdf/drawn_pdf.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/temp_directory.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::document_export {
namespace {

namespace fs = std::filesystem;
using platform::shell::InProcessShell;

// A one-page PDF `width` points wide, as the export window prints it.
void draw_printed_page(const fs::path& path, double width) {
  (void)::orvo::testing::drawn_pdf(path, {{width, 842.5}});
}

// The id and title are fixed because the snapshot checks compare against them; nothing is stored,
// the document exists in memory alone.
core::model::Document test_document() {
  core::model::Document document;
  document.id = "doc-1";
  document.workspace_id = "ws-1";
  document.title = "导出";
  document.revision = 3;
  return document;
}

// Looks for the marker in the name, which temp() in the fixture below carries as well, so its file
// counts as a leftover.
std::vector<fs::path> leftovers(const fs::path& directory) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().find(".orvo-export-") != std::string::npos)
      found.push_back(entry.path());
  return found;
}

// The operation ids registered now.
std::vector<std::string> operation_ids(PdfExportState& state) {
  std::vector<std::string> ids;
  // The guard has to live through the loop, since the shell's thread may change the map meanwhile.
  // Copying the ids out lets the caller use them after the lock is gone.
  auto operations = state::lock(state.operations, kPdfOperationsLockName);
  for (const auto& [id, operation] : **operations) ids.push_back(id);
  return ids;
}

// The label ties a window to one operation: a call is admitted when its window's label names the
// operation it asks about. For op-gone the table below writes the same form out as
// document-export-op-gone.
std::string label_of(std::string_view id) { return std::string(kExportWindowPrefix) + std::string(id); }

// --- the handshake, on a shell whose loop does not run: a completion's
// posted PDF creation stays queued, so each call sees the state it left.

struct HandshakeStep {
  enum Call : std::uint8_t { Snapshot, Complete };
  Call call;
  std::string window;     // "own", "other" or a label
  std::string operation;  // "own", "other" or an unknown id
  std::string code;       // empty: succeeds
  std::string message;
};

// The steps of a case share one state, so each sees what the earlier ones left. The name becomes
// part of the test's name and may hold only letters, digits and underscores.
struct HandshakeCase {
  const char* name;
  std::vector<HandshakeStep> steps;
};

class PdfExportHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(PdfExportHandshake, AnswersEachCallInTurn) {
  InProcessShell shell;  // never run
  PdfExportState state;
  {
    // The operations are registered by hand, without windows or a running export. The enclosing
    // scope ends the lock before the calls below, which look the operations up themselves.
    auto operations = state::lock(state.operations, kPdfOperationsLockName);
    for (std::string id : {"op-own", "op-other"}) {
      PdfExportOperation operation;
      operation.document = test_document();
      operation.image_data_urls.emplace("img-1", "data:image/png;base64,AA==");
      (*operations)->emplace(id, std::move(operation));
    }
  }
  // Short names stand for the two registered operations; any other text passes through unchanged,
  // which is how a row can use an unknown id.
  auto resolve = [](const std::string& name) {
    if (name == "own") return std::string("op-own");
    if (name == "other") return std::string("op-other");
    return name;
  };
  for (const HandshakeStep& step : GetParam().steps) {
    // Only "own" and "other" are turned into export labels. "main" and a label written out in full
    // are used as they stand.
    std::string window =
        step.window == "own" || step.window == "other" ? label_of(resolve(step.window)) : step.window;
    std::string operation = resolve(step.operation);
    std::optional<CommandError> error;
    if (step.call == HandshakeStep::Snapshot) {
      // The answer is JSON text, and the values compared are those put into both operations above.
      auto answer = get_document_export_snapshot(state, window, operation);
      if (answer) {
        auto json = nlohmann::json::parse(*answer);
        EXPECT_EQ(json["document"]["id"], "doc-1");
        EXPECT_EQ(json["imageDataUrls"]["img-1"], "data:image/png;base64,AA==");
      } else {
        error = answer.error();
      }
    } else if (auto answer = complete_pdf_export(shell, state, window, operation); !answer) {
      error = answer.error();
    }
    if (step.code.empty()) {
      // The streamed part is evaluated only when the expectation fails, and then the error is
      // present, so reading its code is sound.
      EXPECT_FALSE(error.has_value()) << error->code();
    } else {
      ASSERT_TRUE(error.has_value()) << step.code;
      EXPECT_EQ(error->code(), step.code);
      EXPECT_EQ(error->message(), step.message);
    }
  }
}

using S = HandshakeStep;
// The rows spell out the protocol. A snapshot can be read once, a completion needs a snapshot read
// before it and counts once, and a window whose label names another operation gets neither. For an
// unknown operation the label in the row does match the id, so the answer is that the task has
// expired and not that the window is forbidden.
INSTANTIATE_TEST_SUITE_P(
    Table, PdfExportHandshake,
    ::testing::Values(
        HandshakeCase{"snapshot_then_completion",
                      {{S::Snapshot, "own", "own", "", ""}, {S::Complete, "own", "own", "", ""}}},
        HandshakeCase{"snapshot_twice",
                      {{S::Snapshot, "own", "own", "", ""},
                       {S::Snapshot, "own", "own", "PDF_EXPORT_EXPIRED", "PDF 导出内容已读取。"}}},
        HandshakeCase{"completion_before_the_snapshot",
                      {{S::Complete, "own", "own", "PDF_EXPORT_HANDSHAKE_INVALID", "PDF 导出握手无效。"}}},
        HandshakeCase{"completion_twice",
                      {{S::Snapshot, "own", "own", "", ""},
                       {S::Complete, "own", "own", "", ""},
                       {S::Complete, "own", "own", "PDF_EXPORT_HANDSHAKE_INVALID", "PDF 导出握手无效。"}}},
        HandshakeCase{
            "a_label_naming_another_operation",
            {{S::Snapshot, "other", "own", "EXPORT_WINDOW_FORBIDDEN", "当前窗口不能读取导出内容。"},
             {S::Complete, "other", "own", "EXPORT_WINDOW_FORBIDDEN", "当前窗口不能完成导出。"},
             {S::Snapshot, "main", "own", "EXPORT_WINDOW_FORBIDDEN", "当前窗口不能读取导出内容。"}}},
        HandshakeCase{"an_unknown_operation",
                      {{S::Snapshot, "document-export-op-gone", "op-gone", "PDF_EXPORT_EXPIRED",
                        "PDF 导出任务已失效。"},
                       {S::Complete, "document-export-op-gone", "op-gone", "PDF_EXPORT_EXPIRED",
                        "PDF 导出任务已失效。"}}}),
    [](const ::testing::TestParamInfo<HandshakeCase>& row) { return std::string(row.param.name); });

// --- whole operations on a running shell.

class PdfExportRun : public ::testing::Test {
 protected:
  // The shell's loop blocks, so it gets a thread of its own, and the test body starts only when
  // the loop is ready to take work.
  PdfExportRun() {
    m_loop = std::jthread([this] { (void)shell.run(nullptr); });
    shell.wait_until_ready();
  }
  ~PdfExportRun() override {
    // The exit request must come before the join: the loop does not watch the thread's stop token,
    // so joining first would wait for ever.
    shell.request_exit();
    m_loop.join();
  }

  fs::path destination() const { return directory.path() / "Plan.pdf"; }
  // The name is fixed so that a test can create or look for the file itself.
  fs::path temp() const { return directory.path() / ".Plan.pdf.orvo-export-test.tmp"; }

  // The export blocks until it has an outcome, so it runs on another thread while the test plays
  // the part of the page. A future from std::async waits in its destructor, so even a test that
  // returns early does not leave the export running on a destroyed fixture.
  std::future<CommandResult<void>> start() {
    return std::async(std::launch::async, [this] {
      DocumentImageAssets images;
      images["img-1"] = ValidatedDocumentImageAsset{"\x89PNG", std::nullopt, "image/png", 1, 1};
      return run_pdf_export(shell, state, test_document(), images, temp(), destination());
    });
  }

  // The id of the one operation, once its window exists.
  std::string registered() {
    std::string id;
    const bool found = ::orvo::testing::wait_until(
        [&] {
          auto ids = operation_ids(state);
          // The operation alone is not enough: the tests go on to use the window, so the wait
          // covers both. Each round takes the lock anew and does not hold it while waiting.
          if (ids.size() != 1 || !shell.has_window(label_of(ids[0]))) return false;
          id = ids[0];
          return true;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    if (!found) ADD_FAILURE() << "no operation registered";
    return id;
  }

  orvo::testing::TempDirectory directory;
  InProcessShell shell;
  PdfExportState state;

 private:
  // Declared last so that it is destroyed first, before the shell that its loop runs on.
  std::jthread m_loop;
};

TEST_F(PdfExportRun, ThePagePrintsAndThePdfIsInstalled) {
  std::vector<platform::shell::PdfPrintRequest> printed;
  // The list is filled during the export and read only after get() has returned, when the printing
  // is over.
  shell.set_printer([&](std::string_view, const platform::shell::PdfPrintRequest& request) {
    printed.push_back(request);
    // The page is 1190 points wide, two columns of 595, so the installation has a page to cut and
    // not just a file to copy.
    draw_printed_page(request.path, 1190);
    return std::expected<void, std::string>();
  });
  auto export_done = start();
  std::string id = registered();
  auto spec = shell.spec_of(label_of(id));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->url, "index.html?window=document-export&operationId=" + id);
  EXPECT_EQ(spec->title, "Orvo Plen 文档导出");
  EXPECT_EQ(spec->size, (platform::shell::WindowSize{595, 842}));
  EXPECT_TRUE(spec->offscreen);
  // The window exists only to lay out the page, so it must not appear on the person's screen.
  EXPECT_FALSE(spec->visible || spec->resizable || spec->decorations);

  // The test now acts as the page, in the order the handshake demands: read the snapshot, then
  // report completion. Only the completion sets off the printing.
  auto snapshot = get_document_export_snapshot(state, label_of(id), id);
  ASSERT_TRUE(snapshot.has_value());
  // The image's four bytes, 0x89 and "PNG", give iVBORw== in base64, and the media type comes from
  // the asset.
  EXPECT_EQ(nlohmann::json::parse(*snapshot)["imageDataUrls"]["img-1"], "data:image/png;base64,iVBORw==");
  ASSERT_TRUE(complete_pdf_export(shell, state, label_of(id), id).has_value());
  auto result = export_done.get();
  ASSERT_TRUE(result.has_value()) << result.error().code();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].column_width, 595);
  EXPECT_TRUE(fs::is_regular_file(destination()));
  EXPECT_FALSE(fs::exists(printed[0].path));  // the staging file is gone
  EXPECT_TRUE(leftovers(directory.path()).empty());
  // The window and the operation are both gone once the result is out, so nothing stays registered
  // after a finished export.
  EXPECT_FALSE(shell.has_window(label_of(id)));
  EXPECT_TRUE(operation_ids(state).empty());
}

TEST_F(PdfExportRun, APrintFailureFailsTheExportAndLeavesNothing) {
  // Set up before the export starts, so that the record written on another thread finds its
  // recorder in place.
  testing::RecordingDiagnostics diagnostics;
  shell.set_printer([](std::string_view, const platform::shell::PdfPrintRequest&) {
    return std::expected<void, std::string>(std::unexpected(std::string("no printer")));
  });
  auto export_done = start();
  std::string id = registered();
  ASSERT_TRUE(get_document_export_snapshot(state, label_of(id), id).has_value());
  ASSERT_TRUE(complete_pdf_export(shell, state, label_of(id), id).has_value());
  auto result = export_done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PDF_EXPORT_FAILED");
  EXPECT_EQ(result.error().message(), "PDF 文件生成失败。");
  // The person is shown no more than before; the log has the engine's reason.
  EXPECT_FALSE(result.error().diagnostic_id().has_value());
  auto recorded = diagnostics.records();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].category, "document_export");
  EXPECT_EQ(recorded[0].event_code, "pdf_print_failed");
  EXPECT_EQ(recorded[0].source, "native_background");
  EXPECT_EQ(recorded[0].user_facing_code, "PDF_EXPORT_FAILED");
  // The fingerprint is a hash of the whole reason, the fixed prefix included. Changing a word of
  // that message changes the value expected here.
  EXPECT_EQ(recorded[0].facts.fault_fingerprint,
            "sha256:" + core::hash::sha256_hex("WKWebView direct PDF generation failed: no printer"));
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(leftovers(directory.path()).empty());
  EXPECT_FALSE(shell.has_window(label_of(id)));
}

TEST_F(PdfExportRun, APageThatNeverCompletesTimesOutAndLeavesNothing) {
  // Set before the export starts, because the running operation goes by it. No snapshot or
  // completion follows, so the limit is what ends this export.
  state.time_limit = std::chrono::milliseconds(50);
  auto export_done = start();
  std::string id = registered();
  { std::ofstream(temp()) << "partial"; }
  auto result = export_done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PDF_EXPORT_TIMEOUT");
  EXPECT_EQ(result.error().message(), "PDF 导出超时，请重试。");
  // The partial file written by the test stands for an interrupted installation; the timeout has
  // to remove it too.
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(shell.has_window(label_of(id)));
  EXPECT_TRUE(operation_ids(state).empty());
  // A completion after the limit finds nothing.
  EXPECT_EQ(complete_pdf_export(shell, state, label_of(id), id).error().code(), "PDF_EXPORT_EXPIRED");
}

TEST_F(PdfExportRun, AnInstallationThatClaimedFirstIsSavedAfterTheLimit) {
  state.time_limit = std::chrono::milliseconds(50);
  auto export_done = start();
  std::string id = registered();
  InstallClaim claim;
  {
    auto operations = state::lock(state.operations, kPdfOperationsLockName);
    // The claim is shared by pointer, so this copy stays valid after the operation has been taken
    // out of the map. The lock is needed for the lookup alone.
    claim = (*operations)->at(id).install_claim;
  }
  // The installation wins the claim, then takes longer than the limit.
  std::uint8_t free = kClaimFree;
  // The exchange succeeds only if the claim is still free, which is how exactly one side wins. It
  // overwrites its first argument on failure, hence the named variable.
  ASSERT_TRUE(claim->compare_exchange_strong(free, kClaimedByInstall));
  // Three times the limit of 50 ms, so the limit has passed by the time of the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // A wait of zero just asks for the state: the export is still pending, because the limit found
  // the claim taken and must let the installation finish.
  EXPECT_EQ(export_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  { std::ofstream(destination()) << "%PDF"; }
  // The test reports the outcome in place of the installation; the empty value is success, and it
  // is what releases the waiting export.
  finish_pdf_export(shell, state, id, {});
  auto result = export_done.get();
  EXPECT_TRUE(result.has_value());
  // The value is unchanged, so the passing limit did not overwrite the winner's claim.
  EXPECT_EQ(claim->load(), kClaimedByInstall);
}

TEST_F(PdfExportRun, APdfFinishedAfterTheLimitClaimedNeverReachesTheDestination) {
  // The claim starts out as already lost, the state a PDF meets when it is finished too late. The
  // installation is called directly, so no timing is involved.
  auto claim = std::make_shared<std::atomic<std::uint8_t>>(kClaimedByTimeLimit);
  fs::path printed = directory.path() / "printed.pdf";
  draw_printed_page(printed, 1190);
  std::ifstream in(printed, std::ios::binary);
  // The installation takes the PDF as bytes, so the drawn file is read back whole.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto outcome = install_printed_pdf(data, temp(), destination(), claim);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "PDF export operation expired before install");
  // Not even the temporary file may remain, since the export that would have cleaned it up has
  // already given its answer.
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(destination()));
  // Unclaimed, the same PDF is installed and the claim records it.
  claim->store(kClaimFree);
  // With the data and both paths unchanged, success here shows that the claim alone caused the
  // refusal above.
  ASSERT_TRUE(install_printed_pdf(data, temp(), destination(), claim).has_value());
  EXPECT_EQ(claim->load(), kClaimedByInstall);
  EXPECT_TRUE(fs::is_regular_file(destination()));
}

// The reasons the cutting and the installation give, each made for real,
// and the event code the log keeps for each.
struct FailureCase {
  // InThePrint is also the default and prepares nothing extra, so rows that spoil the pages or the
  // temporary name leave it as it is. The other two change the claim or the destination.
  enum Fault : std::uint8_t { InThePrint, ClaimedByTheLimit, DestinationIsAFolder };
  const char* name;
  const char* event;
  // The default page is one that can be installed, so a row has to name only what it spoils. The
  // rows use designated initializers, which must follow the order of these members.
  std::vector<::orvo::testing::DrawnPage> printed = {{595, 842}};  // none: bytes that are no PDF
  std::string temp_name = ".Plan.pdf.tmp";                         // in the test's folder
  Fault fault = InThePrint;
};

class PdfFailureEvent : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PdfFailureEvent, NamesTheReason) {
  const FailureCase& c = GetParam();
  orvo::testing::TempDirectory directory;
  std::string data = c.printed.empty()
                         ? std::string("not a PDF")
                         : ::orvo::testing::drawn_pdf(directory.path() / "printed.pdf", c.printed);
  fs::path destination = directory.path() / "Plan.pdf";
  // A folder in the destination's place lets the cutting and the writing succeed and makes the
  // final step fail.
  if (c.fault == FailureCase::DestinationIsAFolder) fs::create_directory(destination);
  auto claim = std::make_shared<std::atomic<std::uint8_t>>(
      c.fault == FailureCase::ClaimedByTheLimit ? kClaimedByTimeLimit : kClaimFree);
  auto outcome = install_printed_pdf(data, directory.path() / c.temp_name, destination, claim);
  ASSERT_FALSE(outcome.has_value());
  // The event code is derived from the reason's text, so rewording a reason without adapting
  // pdf_failure_event would show up here.
  EXPECT_EQ(pdf_failure_event(outcome.error()), c.event) << outcome.error();
}

using F = FailureCase;
// Each row makes one step fail. A page 2049 columns of 595 wide would be cut into more pages than
// are accepted, and a height of 844 is past what the cut takes. The folder "gone" is never
// created, so the temporary file cannot be opened, and the name with the byte 0xff is not valid
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PdfFailureEvent,
    ::testing::Values(
        F{.name = "no_pdf", .event = "pdf_print_malformed", .printed = {}},
        F{.name = "two_printed_pages",
          .event = "pdf_print_page_count_unexpected",
          .printed = {{1190, 842.9}, {1190, 842.9}}},
        F{.name = "taller_than_the_cut_accepts", .event = "pdf_print_too_high", .printed = {{595, 844}}},
        F{.name = "too_many_columns",
          .event = "pdf_page_count_out_of_range",
          .printed = {{2049 * 595.0, 842}}},
        F{.name = "a_temporary_path_not_utf8", .event = "pdf_temp_path_not_utf8", .temp_name = "bad\xff.tmp"},
        F{.name = "a_temporary_folder_that_is_gone",
          .event = "pdf_write_failed",
          .temp_name = "gone/.Plan.pdf.tmp"},
        F{.name = "claimed_by_the_limit", .event = "pdf_install_expired", .fault = F::ClaimedByTheLimit},
        F{.name = "a_destination_that_is_a_folder",
          .event = "pdf_file_error",
          .fault = F::DestinationIsAFolder}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

// As the application runs: the diagnostic sink feeds client diagnostics,
// whose log in the data folder keeps the reason of a refused print (here
// the empty second page the engine once added).
class PdfExportLog : public PdfExportRun {};

TEST_F(PdfExportLog, ARefusedPrintLeavesItsReasonInTheLogFile) {
  orvo::testing::TempDirectory data;
  // The process starts diagnostics once; a later start changes nothing.
  diagnostics::initialize(data.path());
  auto runtime = diagnostics::runtime();
  ASSERT_NE(runtime, nullptr);
  // The path is asked of the runtime and not built from `data`, because an earlier start in the
  // same process would have put the log elsewhere.
  const fs::path log = runtime->logger().path();
  shell.set_printer([](std::string_view, const platform::shell::PdfPrintRequest& request) {
    (void)::orvo::testing::drawn_pdf(request.path, {{1190, request.height}, {1190, request.height}});
    return std::expected<void, std::string>();
  });
  // Declared outside the scope below so that the result can be checked after the recorder has been
  // taken off; it is optional because it has no value until then.
  std::optional<CommandResult<void>> result;
  {
    // The destructor takes the recorder off on each way out of the scope, so later tests do not
    // write into this log.
    struct Sink {
      Sink() { set_diagnostic_recorder(diagnostics::sink_recorder()); }
      ~Sink() { set_diagnostic_recorder({}); }
    } sink;
    // Declared after the sink and so destroyed before it: the export has ended by the time the
    // recorder goes.
    auto export_done = start();
    std::string id = registered();
    EXPECT_TRUE(get_document_export_snapshot(state, label_of(id), id).has_value());
    EXPECT_TRUE(complete_pdf_export(shell, state, label_of(id), id).has_value());
    result = export_done.get();
  }
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code(), "PDF_EXPORT_FAILED");
  EXPECT_FALSE(result->error().diagnostic_id().has_value());
  EXPECT_FALSE(fs::exists(destination()));
  std::vector<nlohmann::json> exports;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // With exceptions switched off, a line that is not JSON gives a discarded value, which the
    // next line has to test before it asks for a key.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("category", "") == "document_export") exports.push_back(event);
  }
  // The log may hold records of other categories, so the count covers those of the export: one
  // failure leaves one record.
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["eventCode"], "pdf_print_page_count_unexpected");
  EXPECT_EQ(exports[0]["userFacingCode"], "PDF_EXPORT_FAILED");
  EXPECT_EQ(exports[0]["source"], "native_background");
  EXPECT_EQ(exports[0]["severity"], "error");
  EXPECT_EQ(exports[0]["faultFingerprint"],
            "sha256:" + core::hash::sha256_hex("WKWebView returned an unexpected PDF page count"));
}

TEST_F(PdfExportRun, AWindowThatCannotBeBuiltEndsTheOperation) {
  shell.set_failing_creation(true);
  // There is no wait for a registered window here, since none will appear; the failed creation
  // itself has to end the call, without help from the time limit.
  auto result = start().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PDF_EXPORT_WINDOW_FAILED");
  EXPECT_EQ(result.error().message(), "PDF 导出视图创建失败。");
  EXPECT_TRUE(operation_ids(state).empty());
}

}  // namespace
}  // namespace orvo::desktop::document_export
