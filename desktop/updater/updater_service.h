#pragma once
// The shell's self-updater: checks the configured manifest endpoint for a
// newer version, downloads the offered executable with progress, checks its
// minisign signature against the configured key and installs it over the
// running executable; and the restart into the installed executable. One
// check or installation at a time; the offer of the last check is the one
// installed. The download and the installation may also be asked for apart:
// download() keeps the verified download of the checked offer, install()
// puts it in place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/http_transport.h"

namespace orvo::desktop::updater {

struct UpdaterSettings {
  std::string endpoint;    // the https URL of the update manifest
  std::string public_key;  // the minisign public key, base64-encoded
};

// Environment variables that, under --automation only, replace the compiled
// endpoint and key so that a driven application updates from a test server.
inline constexpr std::string_view kTestEndpointVariable = "ORVO_PLEN_TEST_UPDATER_ENDPOINT";
inline constexpr std::string_view kTestPublicKeyVariable = "ORVO_PLEN_TEST_UPDATER_PUBKEY";

// The compiled settings, or under automation the ones its environment names.
[[nodiscard]] UpdaterSettings effective_updater_settings(UpdaterSettings compiled, bool automation);

enum class UpdaterErrc : std::uint8_t {
  Network,        // the endpoint or the download could not be fetched
  Manifest,       // the manifest is not one we can use
  Signature,      // the download is not signed by the configured key
  Install,        // the download could not be unpacked or put in place
  NoUpdate,       // nothing to install: no check found an update
  Busy,           // an installation is already running
  NotDownloaded,  // install() without a verified download of the checked offer
  NotConfigured,  // the build has no release endpoint: nothing is ever checked
};

struct UpdaterError {
  UpdaterErrc code = UpdaterErrc::Network;
  std::string message;  // for the log and the page; never holds a secret
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// What an installation reports: the download's declared length once known,
// each piece of it, and the end of the download (before the signature check
// and the installation).
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// The largest manifest read, and the largest download.
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull * 1024 * 1024;

class UpdaterState {
 public:
  // `executable` is the running executable's path, read at start-up: once
  // the update is renamed over it, /proc/self/exe names the replaced file.
  UpdaterState(UpdaterSettings settings, std::shared_ptr<http::HttpTransport> transport,
               std::filesystem::path executable, std::string running_version);

  // The offer of a newer version than the running one, or none.
  [[nodiscard]] UpdaterResult<std::optional<UpdateOffer>> check();
  // Whether the build has a release endpoint to check.
  [[nodiscard]] bool configured() const { return !m_settings.endpoint.empty(); }

  // Downloads, checks and installs the last check's offer.
  [[nodiscard]] UpdaterResult<void> download_and_install(const DownloadEvents& events);
  // Downloads the last check's offer and checks its signature; the verified
  // download is kept for install(). A later check that finds another offer
  // drops it. Errors: NoUpdate without an offer, Busy, Network, Signature.
  [[nodiscard]] UpdaterResult<void> download(const DownloadEvents& events);
  // Installs the kept download; the offer is then spent. Errors:
  // NotDownloaded without one, Busy, Install (the download is kept).
  [[nodiscard]] UpdaterResult<void> install();

  [[nodiscard]] const std::filesystem::path& executable() const { return m_executable; }

  // The restart the page asked for, carried out once the shell has stopped.
  void request_restart();
  [[nodiscard]] bool restart_requested() const;

 private:
  UpdaterSettings m_settings;
  std::shared_ptr<http::HttpTransport> m_transport;
  std::filesystem::path m_executable;
  std::string m_running_version;
  mutable std::mutex m_mutex;
  std::optional<UpdateOffer> m_offer;
  // A verified download and the offer it is of.
  struct Download {
    UpdateOffer offer;
    std::shared_ptr<const std::string> bytes;
  };
  std::optional<Download> m_download;
  bool m_installing = false;
  bool m_restart = false;
};

// The running executable's path (the target of /proc/self/exe), or none.
[[nodiscard]] std::optional<std::filesystem::path> running_executable();

// Replaces the process image with `executable`, given `arguments` (the first
// being the program name). Answers only on failure, with why.
[[nodiscard]] std::string relaunch(const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments);

}  // namespace orvo::desktop::updater
