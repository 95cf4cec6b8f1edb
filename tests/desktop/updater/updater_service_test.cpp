// The updater against a loopback HTTPS server: a manifest offering 0.1.65 to
// 0.1.64 and a gzip-compressed executable signed by minisign (both forms).
// The download's events add up to the payload; the installed copy is the
// unpacked payload. A tampered payload, another key or an edited trusted
// comment leave the copy as it was.

#include "desktop/updater/updater_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/http/blocking_http_transport.h"
#include "tests/desktop/updater/updater_test_support.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::updater {
namespace {

namespace fs = std::filesystem;
using orvo::testing::HttpsDouble;
using orvo::testing::ScriptedReply;

// Plays a manifest and a compressed executable from a scripted HTTPS server to an UpdaterState and
// watches the file it installs over. The fixture serves the payload from memory and signs a copy
// of it on disk, so signature and download cover the same bytes unless a case alters one. Cases
// script the replies first, then build a fresh state, call check() and then
// download_and_install(), which spends the offer that the check found. The last test needs no
// server: it asks which settings win when environment variables are set.
constexpr std::string_view kServiceOldExecutable = "#!/bin/sh\necho the running executable\n";
constexpr std::string_view kServiceManifestPath = "/downloads/updater.json";

// The values are pasted in without JSON escaping. That holds for base64 signatures and plain
// versions, but a quote or backslash in an argument would break the manifest.
std::string service_manifest(const HttpsDouble& server, std::string_view version,
                             std::string_view signature) {
  return R"({"version":")" + std::string(version) + R"(","notes":"n","platforms":{"linux-x86_64":{"url":")" +
         server.origin() + R"(/orvo-plen.gz","signature":")" + std::string(signature) + R"("}}})";
}

// Tallies what the download reports. The callbacks capture this, so the object must stay in place
// and outlive the events it hands out.
struct RecordedDownload {
  std::optional<std::uint64_t> started;
  int started_count = 0;
  std::uint64_t progressed = 0;
  int finished = 0;
  DownloadEvents events() {
    return DownloadEvents{
        .started = [this](std::optional<std::uint64_t> length) { started = length, ++started_count; },
        .progress = [this](std::uint64_t chunk) { progressed += chunk; },
        .finished = [this] { ++finished; },
    };
  }
};

class UpdaterService : public ::testing::Test {
 protected:
  UpdaterService() {
    // The members are built before this body runs, so the directory already exists here.
    test::write_test_file(executable(), kServiceOldExecutable);
    ::chmod(executable().c_str(), 0755);
    // Large enough to come in many pieces.
    for (int i = 0; i < 20'000; ++i)
      unpacked += "line " + std::to_string(i * 7919 % 10007) + " of the new build\n";
    // The same bytes are kept twice: payload is what the server sends, payload.gz is what minisign
    // signs.
    payload = test::gzip_test_bytes(directory.file("scratch.gz"), unpacked);
    test::write_test_file(directory.file("payload.gz"), payload);
  }

  fs::path executable() const { return directory.file("orvo-plen"); }

  // The running version is fixed at 0.1.64, so the version in the manifest alone decides whether
  // there is something to offer.
  UpdaterState updater(const std::string& key) {
    return UpdaterState({server.origin() + std::string(kServiceManifestPath), key},
                        http::BlockingHttpTransport::create(), executable(), "0.1.64");
  }

  void serve(std::string_view version, std::string_view signature, std::string body) {
    server.script(std::string(kServiceManifestPath),
                  ScriptedReply::text(200, "application/json", service_manifest(server, version, signature)));
    server.script("/orvo-plen.gz", ScriptedReply::text(200, "application/gzip", std::move(body)));
  }

  orvo::testing::TempDirectory directory;
  // Takes its path from directory, which therefore has to be declared before it.
  test::MinisignSigner signer{directory.path()};
  orvo::testing::TrustTestCa trust;
  HttpsDouble server;
  std::string unpacked;
  std::string payload;
};

TEST_F(UpdaterService, InstallsASignedUpdateAndRefusesEveryChange) {
  std::string key = signer.generate("release");
  std::string other = signer.generate("other");
  // Each fault spoils one thing and leaves the rest valid, so a refusal can be traced to that one
  // check.
  enum class Fault { None, TamperedPayload, OtherKey, EditedComment };
  struct Case {
    const char* name;
    const char* flags;
    Fault fault;
  };
  for (const Case& c :
       {Case{"prehashed", "", Fault::None}, Case{"legacy", "-l", Fault::None},
        Case{"tampered payload", "", Fault::TamperedPayload}, Case{"another key", "", Fault::OtherKey},
        Case{"edited trusted comment", "-l", Fault::EditedComment}}) {
    SCOPED_TRACE(c.name);
    // An earlier case may have installed the new build, so the old bytes are put back; writing
    // over an existing file keeps its mode.
    test::write_test_file(executable(), kServiceOldExecutable);
    // For OtherKey the signature is genuine but made with a key the updater is not given, as it is
    // built with the release key below.
    std::string signature =
        signer.sign(c.fault == Fault::OtherKey ? "other" : "release", directory.file("payload.gz"), c.flags);
    if (c.fault == Fault::EditedComment) {
      std::string file = test::read_test_file(signer.signature_file());
      // The text is the default trusted comment of sign() and 16 characters long, as is its
      // replacement. If that default changes, find() yields npos and replace() throws.
      file.replace(file.find("orvo-plen 0.1.65"), 16, "orvo-plen 0.1.99");
      signature = core::base64_encode(file);
    }
    std::string served = payload;
    // Flipping one bit after signing keeps the length, so the size checks below hold for this case
    // too.
    if (c.fault == Fault::TamperedPayload) served[served.size() / 2] ^= 0x01;
    serve("0.1.65", signature, served);

    UpdaterState state = updater(key);
    auto offer = state.check();
    ASSERT_TRUE(offer.has_value()) << offer.error().message;
    // The outer result says the check worked, the inner optional that it found an update.
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "0.1.65");
    EXPECT_EQ((*offer)->current_version, "0.1.64");

    RecordedDownload download;
    auto installed = state.download_and_install(download.events());
    // These counts are expected of refused downloads as well: the payload arrives whole and
    // finished fires before the signature error is returned.
    EXPECT_EQ(download.started_count, 1);
    // An empty optional equals no number, so a missing length fails here.
    EXPECT_EQ(download.started, served.size());
    EXPECT_EQ(download.progressed, served.size());
    EXPECT_EQ(download.finished, 1);
    if (c.fault == Fault::None) {
      ASSERT_TRUE(installed.has_value()) << installed.error().message;
      EXPECT_EQ(test::read_test_file(executable()), unpacked);
      struct stat info {};
      ASSERT_EQ(::stat(executable().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0755u);
      // The offer is spent.
      EXPECT_EQ(state.download_and_install({}).error().code, UpdaterErrc::NoUpdate);
    } else {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error().code, UpdaterErrc::Signature);
      EXPECT_EQ(test::read_test_file(executable()), kServiceOldExecutable);
    }
  }
}

TEST_F(UpdaterService, ChecksAnswerNothingNewOrTheirFailure) {
  std::string key = signer.generate("release");
  struct Case {
    const char* name;
    ScriptedReply manifest;
    std::optional<UpdaterErrc> error;  // nullopt: no update
  };
  // The signature is genuine, so in the first two cases the version is the sole reason for finding
  // no update.
  std::string signature = signer.sign("release", directory.file("payload.gz"));
  // 0.1.9 is older than 0.1.64 because 9 < 64 as numbers; compared as text it would look newer,
  // since '9' sorts after '6'.
  for (const Case& c : {
           Case{"the same version",
                ScriptedReply::text(200, "application/json", service_manifest(server, "0.1.64", signature)),
                std::nullopt},
           Case{"an older version",
                ScriptedReply::text(200, "application/json", service_manifest(server, "0.1.9", signature)),
                std::nullopt},
           Case{"no content", ScriptedReply::text(204, "text/plain", ""), std::nullopt},
           Case{"a server error", ScriptedReply::text(500, "text/plain", "down"), UpdaterErrc::Network},
           Case{"not a manifest", ScriptedReply::text(200, "application/json", R"({"version":"0.1.65"})"),
                UpdaterErrc::Manifest},
       }) {
    SCOPED_TRACE(c.name);
    server.script(std::string(kServiceManifestPath), c.manifest);
    UpdaterState state = updater(key);
    auto offer = state.check();
    if (c.error) {
      ASSERT_FALSE(offer.has_value());
      EXPECT_EQ(offer.error().code, *c.error);
    } else {
      ASSERT_TRUE(offer.has_value()) << offer.error().message;
      EXPECT_FALSE(offer->has_value());
    }
    // Without an offer from check() there is nothing to install, whether the check failed or found
    // no newer version.
    EXPECT_EQ(state.download_and_install({}).error().code, UpdaterErrc::NoUpdate);
    EXPECT_EQ(test::read_test_file(executable()), kServiceOldExecutable);
  }
}

TEST(UpdaterSettingsOverride, TheEnvironmentReplacesTheCompiledOnesUnderAutomationOnly) {
  orvo::testing::ScopedEnvironment endpoint(std::string(kTestEndpointVariable), "https://127.0.0.1:9/u.json");
  orvo::testing::ScopedEnvironment key(std::string(kTestPublicKeyVariable), "dGVzdA==");
  UpdaterSettings compiled{"https://downloads.orvo.invalid/downloads/updater.json", "Y29tcGlsZWQ="};
  // Both calls see the same environment, so the flag alone accounts for the difference between
  // them.
  UpdaterSettings plain = effective_updater_settings(compiled, false);
  EXPECT_EQ(plain.endpoint, compiled.endpoint);
  EXPECT_EQ(plain.public_key, compiled.public_key);
  UpdaterSettings driven = effective_updater_settings(compiled, true);
  EXPECT_EQ(driven.endpoint, "https://127.0.0.1:9/u.json");
  EXPECT_EQ(driven.public_key, "dGVzdA==");
}

}  // namespace
}  // namespace orvo::desktop::updater
