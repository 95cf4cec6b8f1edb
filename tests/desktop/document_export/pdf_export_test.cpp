// The PDF export operation on an in-process shell: the export window's
// handshake, the time limit and its race with the installation, and a whole
// export whose "printed" page is a PDF drawn here with cairo.

#include "desktop/document_export/pdf_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/platform/shell/in_process_shell.h"
#include "tests/desktop/platform/pdf/drawn_pdf.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_export {
namespace {

namespace fs = std::filesystem;
using platform::shell::InProcessShell;

// A one-page PDF `width` points wide, as the export window prints it.
void draw_printed_page(const fs::path& path, double width) {
  (void)::orvo::testing::drawn_pdf(path, {{width, 842.5}});
}

core::model::Document test_document() {
  core::model::Document document;
  document.id = "doc-1";
  document.workspace_id = "ws-1";
  document.title = "导出";
  document.revision = 3;
  return document;
}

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
  auto operations = state::lock(state.operations, kPdfOperationsLockName);
  for (const auto& [id, operation] : **operations) ids.push_back(id);
  return ids;
}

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

struct HandshakeCase {
  const char* name;
  std::vector<HandshakeStep> steps;
};

class PdfExportHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(PdfExportHandshake, AnswersEachCallInTurn) {
  InProcessShell shell;  // never run
  PdfExportState state;
  {
    auto operations = state::lock(state.operations, kPdfOperationsLockName);
    for (std::string id : {"op-own", "op-other"}) {
      PdfExportOperation operation;
      operation.document = test_document();
      operation.image_data_urls.emplace("img-1", "data:image/png;base64,AA==");
      (*operations)->emplace(id, std::move(operation));
    }
  }
  auto resolve = [](const std::string& name) {
    if (name == "own") return std::string("op-own");
    if (name == "other") return std::string("op-other");
    return name;
  };
  for (const HandshakeStep& step : GetParam().steps) {
    std::string window =
        step.window == "own" || step.window == "other" ? label_of(resolve(step.window)) : step.window;
    std::string operation = resolve(step.operation);
    std::optional<CommandError> error;
    if (step.call == HandshakeStep::Snapshot) {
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
      EXPECT_FALSE(error.has_value()) << error->code();
    } else {
      ASSERT_TRUE(error.has_value()) << step.code;
      EXPECT_EQ(error->code(), step.code);
      EXPECT_EQ(error->message(), step.message);
    }
  }
}

using S = HandshakeStep;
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
  PdfExportRun() {
    m_loop = std::jthread([this] { (void)shell.run(nullptr); });
    shell.wait_until_ready();
  }
  ~PdfExportRun() override {
    shell.request_exit();
    m_loop.join();
  }

  fs::path destination() const { return directory.path() / "Plan.pdf"; }
  fs::path temp() const { return directory.path() / ".Plan.pdf.orvo-export-test.tmp"; }

  std::future<CommandResult<void>> start() {
    return std::async(std::launch::async, [this] {
      DocumentImageAssets images;
      images["img-1"] = ValidatedDocumentImageAsset{"\x89PNG", std::nullopt, "image/png", 1, 1};
      return run_pdf_export(shell, state, test_document(), images, temp(), destination());
    });
  }

  // The id of the one operation, once its window exists.
  std::string registered() {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto ids = operation_ids(state);
      if (ids.size() == 1 && shell.has_window(label_of(ids[0]))) return ids[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no operation registered";
    return {};
  }

  orvo::testing::TempDirectory directory;
  InProcessShell shell;
  PdfExportState state;

 private:
  std::jthread m_loop;
};

TEST_F(PdfExportRun, ThePagePrintsAndThePdfIsInstalled) {
  std::vector<platform::shell::PdfPrintRequest> printed;
  shell.set_printer([&](std::string_view, const platform::shell::PdfPrintRequest& request) {
    printed.push_back(request);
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
  EXPECT_FALSE(spec->visible || spec->resizable || spec->decorations);

  auto snapshot = get_document_export_snapshot(state, label_of(id), id);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(nlohmann::json::parse(*snapshot)["imageDataUrls"]["img-1"], "data:image/png;base64,iVBORw==");
  ASSERT_TRUE(complete_pdf_export(shell, state, label_of(id), id).has_value());
  auto result = export_done.get();
  ASSERT_TRUE(result.has_value()) << result.error().code();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].column_width, 595);
  EXPECT_TRUE(fs::is_regular_file(destination()));
  EXPECT_FALSE(fs::exists(printed[0].path));  // the staging file is gone
  EXPECT_TRUE(leftovers(directory.path()).empty());
  EXPECT_FALSE(shell.has_window(label_of(id)));
  EXPECT_TRUE(operation_ids(state).empty());
}

TEST_F(PdfExportRun, APrintFailureFailsTheExportAndLeavesNothing) {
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
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(leftovers(directory.path()).empty());
  EXPECT_FALSE(shell.has_window(label_of(id)));
}

TEST_F(PdfExportRun, APageThatNeverCompletesTimesOutAndLeavesNothing) {
  state.time_limit = std::chrono::milliseconds(50);
  auto export_done = start();
  std::string id = registered();
  { std::ofstream(temp()) << "partial"; }
  auto result = export_done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PDF_EXPORT_TIMEOUT");
  EXPECT_EQ(result.error().message(), "PDF 导出超时，请重试。");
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
    claim = (*operations)->at(id).install_claim;
  }
  // The installation wins the claim, then takes longer than the limit.
  std::uint8_t free = kClaimFree;
  ASSERT_TRUE(claim->compare_exchange_strong(free, kClaimedByInstall));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(export_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  { std::ofstream(destination()) << "%PDF"; }
  finish_pdf_export(shell, state, id, {});
  auto result = export_done.get();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(claim->load(), kClaimedByInstall);
}

TEST_F(PdfExportRun, APdfFinishedAfterTheLimitClaimedNeverReachesTheDestination) {
  auto claim = std::make_shared<std::atomic<std::uint8_t>>(kClaimedByTimeLimit);
  fs::path printed = directory.path() / "printed.pdf";
  draw_printed_page(printed, 1190);
  std::ifstream in(printed, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto outcome = install_printed_pdf(data, temp(), destination(), claim);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "PDF export operation expired before install");
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(destination()));
  // Unclaimed, the same PDF is installed and the claim records it.
  claim->store(kClaimFree);
  ASSERT_TRUE(install_printed_pdf(data, temp(), destination(), claim).has_value());
  EXPECT_EQ(claim->load(), kClaimedByInstall);
  EXPECT_TRUE(fs::is_regular_file(destination()));
}

TEST_F(PdfExportRun, AWindowThatCannotBeBuiltEndsTheOperation) {
  shell.set_failing_creation(true);
  auto result = start().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PDF_EXPORT_WINDOW_FAILED");
  EXPECT_EQ(result.error().message(), "PDF 导出视图创建失败。");
  EXPECT_TRUE(operation_ids(state).empty());
}

}  // namespace
}  // namespace orvo::desktop::document_export
