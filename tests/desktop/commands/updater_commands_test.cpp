// The self-updater's facilities called as the main window's page calls them,
// over a transport that serves a manifest and a signed download in pieces:
// the offer's answer, the download's events to the caller (pieces gathered,
// adding up to the download), the installed executable, the restart request,
// and the refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "desktop/commands/updater/updater_commands.h"
#include "desktop/updater/updater_service.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/desktop/updater/updater_test_support.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace service = desktop::updater;
using platform::shell::IpcAnswer;

constexpr std::string_view kCommandsEndpoint = "https://updates.test/downloads/updater.json";
constexpr std::string_view kCommandsDownload = "https://updates.test/orvo-plen.gz";
constexpr std::size_t kCommandsPiece = 100 * 1024;

// Answers the manifest and the download; the download's body is told in pieces of 100 KiB.
class ScriptedUpdateTransport final : public http::HttpTransport {
 public:
  std::string manifest;
  std::string download;
  int requests = 0;

  http::HttpResult execute(const http::PreparedHttpRequest& request) override {
    ++requests;
    http::HttpResponse response;
    response.status = 200;
    std::string url = request.url.href();
    if (url == kCommandsEndpoint)
      response.body = core::SecretText(std::string(manifest));
    else if (url == kCommandsDownload)
      response.body = core::SecretText(std::string(download));
    else
      response.status = 404;
    return response;
  }
  http::HttpResult execute_stream(const http::PreparedHttpRequest& request, const http::BodySink&) override {
    return execute(request);
  }
  http::HttpResult execute_observed(const http::PreparedHttpRequest& request,
                                    const http::DownloadObserver& observer) override {
    http::HttpResult result = execute(request);
    observer.started(result->body.size());
    for (std::size_t at = 0; at < result->body.size(); at += kCommandsPiece)
      observer.received(std::min(kCommandsPiece, result->body.size() - at));
    return result;
  }
};

class UpdaterCommands : public ::testing::Test {
 protected:
  UpdaterCommands() {
    service::test::write_test_file(executable(), "the running executable");
    ::chmod(executable().c_str(), 0755);
    std::string key = signer.generate("release");
    // Incompressible enough to make a download of several pieces.
    for (int i = 0; i < 60'000; ++i) unpacked += std::to_string(i * 2654435761u) + "\n";
    transport->download = service::test::gzip_test_bytes(directory.file("scratch.gz"), unpacked);
    service::test::write_test_file(directory.file("payload.gz"), transport->download);
    std::string signature = signer.sign("release", directory.file("payload.gz"));
    transport->manifest = R"({"version":"0.1.65","platforms":{"linux-x86_64":{"url":")" +
                          std::string(kCommandsDownload) + R"(","signature":")" + signature + R"("}}})";
    updater = std::make_shared<service::UpdaterState>(
        service::UpdaterSettings{std::string(kCommandsEndpoint), key}, transport, executable(), "0.1.64");
  }

  fs::path executable() const { return directory.file("orvo-plen"); }

  orvo::testing::TempDirectory directory;
  service::test::MinisignSigner signer{directory.path()};
  std::shared_ptr<ScriptedUpdateTransport> transport = std::make_shared<ScriptedUpdateTransport>();
  std::shared_ptr<service::UpdaterState> updater;
  std::string unpacked;
};

std::unique_ptr<testing::CommandShell> updater_shell(std::shared_ptr<service::UpdaterState> state) {
  auto app = std::make_unique<testing::CommandShell>(
      std::vector<ipc::CommandDefinition>{}, [state](platform::shell::Shell& shell) { shell.manage(state); });
  for (const char* label : {"main", "quick-capture"}) {
    platform::shell::WindowSpec spec;
    spec.label = label;
    EXPECT_TRUE(app->shell.create_window(spec).has_value());
  }
  return app;
}

TEST_F(UpdaterCommands, ChecksInstallsWithEventsAndRequestsTheRestart) {
  auto app = updater_shell(updater);
  EXPECT_EQ(app->call("plugin:updater|download_and_install", "{}"),
            (IpcAnswer{false, R"({"code":"UPDATER_NO_UPDATE","message":"no update to install"})"}));
  EXPECT_EQ(
      app->call("plugin:updater|check", "{}"),
      (IpcAnswer{true, R"({"version":"0.1.65","currentVersion":"0.1.64","notes":null,"pubDate":null})"}));
  EXPECT_EQ(app->call("plugin:updater|download_and_install", "{}"), (IpcAnswer{true, "null"}));
  EXPECT_EQ(service::test::read_test_file(executable()), unpacked);

  std::vector<nlohmann::json> events;
  for (const auto& event : app->shell.events_of("main"))
    if (event.name == updater::kUpdaterDownloadEvent)
      events.push_back(nlohmann::json::parse(event.payload_json));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"},
                                            {"data", {{"contentLength", transport->download.size()}}}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, transport->download.size());
  // Pieces are gathered: fewer events than pieces.
  EXPECT_LT(events.size() - 2, (transport->download.size() + kCommandsPiece - 1) / kCommandsPiece);
  EXPECT_TRUE(app->shell.events_of("quick-capture").empty());

  EXPECT_FALSE(updater->restart_requested());
  EXPECT_EQ(app->call("plugin:process|restart", "{}"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(updater->restart_requested());
}

// A build without a release endpoint answers its own code at once, so the page
// shows no update control and stops asking; nothing goes to the network.
TEST_F(UpdaterCommands, ABuildWithoutAnEndpointNeverChecks) {
  auto unconfigured = std::make_shared<service::UpdaterState>(service::UpdaterSettings{"", "key"}, transport,
                                                              executable(), "0.1.64");
  EXPECT_FALSE(unconfigured->configured());
  EXPECT_TRUE(updater->configured());
  auto app = updater_shell(unconfigured);
  IpcAnswer answer = app->call("plugin:updater|check", "{}");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(nlohmann::json::parse(answer.json).at("code"), "UPDATER_NOT_CONFIGURED") << answer.json;
  EXPECT_EQ(transport->requests, 0);
}

TEST_F(UpdaterCommands, OnlyTheMainWindowMayUpdate) {
  auto app = updater_shell(updater);
  for (const char* command :
       {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:updater|download",
        "plugin:updater|install", "plugin:process|restart"}) {
    EXPECT_EQ(app->call(command, "{}", "quick-capture"),
              (IpcAnswer{false, "\"Command " + std::string(command) + " not allowed by ACL\""}))
        << command;
  }
  EXPECT_FALSE(updater->restart_requested());
}

TEST_F(UpdaterCommands, AFailedSignatureCheckLeavesTheExecutable) {
  transport->download[transport->download.size() / 2] ^= 0x01;
  auto app = updater_shell(updater);
  ASSERT_TRUE(app->call("plugin:updater|check", "{}").ok);
  EXPECT_EQ(app->call("plugin:updater|download_and_install", "{}"),
            (IpcAnswer{false, R"({"code":"UPDATER_SIGNATURE","message":"the signature does not match"})"}));
  EXPECT_EQ(service::test::read_test_file(executable()), "the running executable");
}

// The two steps apart: each refuses with a code until what it acts on exists
// (a checked offer, a verified download); the download tells the same
// events; the install puts the download in place and spends the offer.
TEST_F(UpdaterCommands, DownloadThenInstallActOnTheCheckedUpdateAndRefuseWithoutOne) {
  auto app = updater_shell(updater);
  auto error_code = [&](const char* command) {
    IpcAnswer answer = app->call(command, "{}");
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
    return nlohmann::json::parse(answer.json).value("code", std::string("(none)"));
  };
  EXPECT_EQ(error_code("plugin:updater|download"), "UPDATER_NO_UPDATE");
  EXPECT_EQ(error_code("plugin:updater|install"), "UPDATER_NOT_DOWNLOADED");
  ASSERT_TRUE(app->call("plugin:updater|check", "{}").ok);
  EXPECT_EQ(error_code("plugin:updater|install"), "UPDATER_NOT_DOWNLOADED");

  EXPECT_EQ(app->call("plugin:updater|download", "{}"), (IpcAnswer{true, "null"}));
  EXPECT_EQ(service::test::read_test_file(executable()), "the running executable")
      << "downloaded, not installed";
  std::vector<std::string> kinds;
  for (const auto& event : app->shell.events_of("main"))
    if (event.name == updater::kUpdaterDownloadEvent)
      kinds.push_back(nlohmann::json::parse(event.payload_json)["event"].get<std::string>());
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");

  EXPECT_EQ(app->call("plugin:updater|install", "{}"), (IpcAnswer{true, "null"}));
  EXPECT_EQ(service::test::read_test_file(executable()), unpacked);
  // Spent: nothing is left to download or install.
  EXPECT_EQ(error_code("plugin:updater|install"), "UPDATER_NOT_DOWNLOADED");
  EXPECT_EQ(error_code("plugin:updater|download"), "UPDATER_NO_UPDATE");
}

TEST_F(UpdaterCommands, ADownloadThatFailsItsSignatureIsRefusedWithItsCodeAndNotKept) {
  transport->download[transport->download.size() / 2] ^= 0x01;
  auto app = updater_shell(updater);
  ASSERT_TRUE(app->call("plugin:updater|check", "{}").ok);
  IpcAnswer answer = app->call("plugin:updater|download", "{}");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(nlohmann::json::parse(answer.json),
            (nlohmann::json{{"code", "UPDATER_SIGNATURE"}, {"message", "the signature does not match"}}));
  EXPECT_EQ(nlohmann::json::parse(app->call("plugin:updater|install", "{}").json)["code"],
            "UPDATER_NOT_DOWNLOADED");
  EXPECT_EQ(service::test::read_test_file(executable()), "the running executable");
}

// A check that no longer finds the downloaded offer drops the download.
TEST_F(UpdaterCommands, ACheckWithoutTheOfferDropsItsDownload) {
  auto app = updater_shell(updater);
  ASSERT_TRUE(app->call("plugin:updater|check", "{}").ok);
  ASSERT_TRUE(app->call("plugin:updater|download", "{}").ok);
  // The running version again: no update.
  transport->manifest.replace(transport->manifest.find("0.1.65"), 6, "0.1.64");
  IpcAnswer check = app->call("plugin:updater|check", "{}");
  ASSERT_TRUE(check.ok) << check.json;
  EXPECT_EQ(nlohmann::json::parse(app->call("plugin:updater|install", "{}").json)["code"],
            "UPDATER_NOT_DOWNLOADED");
  EXPECT_EQ(service::test::read_test_file(executable()), "the running executable");
}

}  // namespace
}  // namespace orvo::desktop::commands
