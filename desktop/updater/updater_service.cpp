/*
 * Carries an update from the manifest check to the installed file and the restart. check() sets
 * the current offer, download() turns that offer into verified bytes, and install() writes those
 * bytes over the executable, so each later step needs the result of the one before. The mutex
 * guards the offer, the kept download and the two flags, but is not held during network or disk
 * work; a busy flag keeps downloads and installations from overlapping instead. The restart is
 * only noted as a flag, and relaunch() is a separate call.
 */
#include "desktop/updater/updater_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/url/url.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/update_install.h"
#include "desktop/updater/update_manifest.h"

namespace orvo::desktop::updater {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kManifestTimeout = 30s;
constexpr std::chrono::milliseconds kDownloadTimeout = 15min;

UpdaterError error_of(UpdaterErrc code, std::string message) {
  return UpdaterError{code, std::move(message)};
}

// Shared by the manifest check and the download, which differ in time and size limits. The
// response's status is not looked at here, so each caller must do that.
UpdaterResult<http::HttpResponse> fetch(http::HttpTransport& transport, std::string_view address,
                                        std::chrono::milliseconds timeout, std::uint64_t limit,
                                        const http::DownloadObserver* observer) {
  auto url = core::url::parse(address);
  if (!url || !http::validate_service_url(*url, false, true))
    return std::unexpected(error_of(UpdaterErrc::Network, "the address is not an https URL"));
  http::PreparedHttpRequest request;
  request.url = *std::move(url);
  request.timeout = timeout;
  request.max_response_bytes = limit;
  request.allow_query = true;
  auto response = observer ? transport.execute_observed(request, *observer) : transport.execute(request);
  if (!response)
    return std::unexpected(
        error_of(UpdaterErrc::Network,
                 "the request failed (" + std::string(http::error_name(response.error())) + ")"));
  return *std::move(response);
}

}  // namespace

// Outside automation the environment is not even read. Under it, each variable replaces its own
// setting alone, and an unset or empty one leaves the compiled value in place.
UpdaterSettings effective_updater_settings(UpdaterSettings compiled, bool automation) {
  if (!automation) return compiled;
  if (const char* endpoint = std::getenv(std::string(kTestEndpointVariable).c_str()); endpoint && *endpoint)
    compiled.endpoint = endpoint;
  if (const char* key = std::getenv(std::string(kTestPublicKeyVariable).c_str()); key && *key)
    compiled.public_key = key;
  return compiled;
}

UpdaterState::UpdaterState(UpdaterSettings settings, std::shared_ptr<http::HttpTransport> transport,
                           std::filesystem::path executable, std::string running_version)
    : m_settings(std::move(settings)),
      m_transport(std::move(transport)),
      m_executable(std::move(executable)),
      m_running_version(std::move(running_version)) {}

UpdaterResult<std::optional<UpdateOffer>> UpdaterState::check() {
  if (!configured())
    return std::unexpected(error_of(UpdaterErrc::NotConfigured, "this build has no update endpoint"));
  if (!m_transport) return std::unexpected(error_of(UpdaterErrc::Network, "no HTTP transport"));
  auto response = fetch(*m_transport, m_settings.endpoint, kManifestTimeout, kMaxManifestBytes, nullptr);
  if (!response) return std::unexpected(std::move(response).error());
  // Stays empty for status 204 and for a version that is not newer; both are successful answers,
  // and both clear an earlier offer below.
  std::optional<UpdateOffer> offer;
  if (response->status == 204) {
    // The endpoint has nothing to offer.
  } else if (response->status != 200) {
    return std::unexpected(
        error_of(UpdaterErrc::Network, "the endpoint answered status " + std::to_string(response->status)));
  } else {
    auto manifest = parse_update_manifest(response->body.view());
    if (!manifest) return std::unexpected(error_of(UpdaterErrc::Manifest, manifest.error()));
    std::optional<bool> newer = is_newer_version(manifest->version, m_running_version);
    // The manifest's version has already parsed once, so a failure here comes from the running
    // version.
    if (!newer) return std::unexpected(error_of(UpdaterErrc::Manifest, "the versions cannot be compared"));
    if (*newer) {
      offer = UpdateOffer{manifest->version,  m_running_version, manifest->notes,
                          manifest->pub_date, manifest->url,     manifest->signature};
    }
  }
  // The error returns are all behind this point, so a failed check leaves the previous offer and
  // download as they were.
  std::lock_guard lock(m_mutex);
  m_offer = offer;
  // A download is of the offer it was made for.
  if (m_download &&
      (!offer || offer->url != m_download->offer.url || offer->signature != m_download->offer.signature))
    m_download.reset();
  return offer;
}

UpdaterResult<void> UpdaterState::download_and_install(const DownloadEvents& events) {
  if (auto downloaded = download(events); !downloaded) return downloaded;
  return install();
}

UpdaterResult<void> UpdaterState::download(const DownloadEvents& events) {
  UpdateOffer offer;
  {
    std::lock_guard lock(m_mutex);
    if (m_installing)
      return std::unexpected(error_of(UpdaterErrc::Busy, "an update is already being installed"));
    if (!m_offer) return std::unexpected(error_of(UpdaterErrc::NoUpdate, "no update to install"));
    if (!m_transport) return std::unexpected(error_of(UpdaterErrc::Network, "no HTTP transport"));
    // A copy, so the transfer sticks to one offer even if check() replaces m_offer meanwhile.
    offer = *m_offer;
    // Claims the updater before the lock is released; a second download or install now gets Busy
    // until this is cleared.
    m_installing = true;
  }
  // Wrapped in a lambda so that its several error returns all lead to the one place that clears
  // m_installing.
  auto fetch_verified = [&]() -> UpdaterResult<std::shared_ptr<const std::string>> {
    http::DownloadObserver observer{
        .started =
            [&](std::optional<std::uint64_t> length) {
              // An unset callback is skipped, since calling an empty std::function throws.
              if (events.started) events.started(length);
            },
        .received =
            [&](std::size_t bytes) {
              if (events.progress) events.progress(bytes);
            },
    };
    auto response = fetch(*m_transport, offer.url, kDownloadTimeout, kMaxDownloadBytes, &observer);
    if (!response) return std::unexpected(std::move(response).error());
    if (response->status != 200)
      return std::unexpected(
          error_of(UpdaterErrc::Network, "the download answered status " + std::to_string(response->status)));
    if (events.finished) events.finished();
    if (auto verified = verify_minisign(response->body.view(), offer.signature, m_settings.public_key);
        !verified)
      return std::unexpected(error_of(UpdaterErrc::Signature, verified.error()));
    // The buffer that was just verified is itself moved into the result, so what install() later
    // writes is what the signature covered.
    return std::make_shared<const std::string>(std::move(response->body.buffer()));
  };
  auto fetched = fetch_verified();
  std::lock_guard lock(m_mutex);
  m_installing = false;
  if (!fetched) return std::unexpected(std::move(fetched).error());
  // Replaced only on success: after a failed download, an earlier kept one is still there.
  m_download = Download{std::move(offer), *std::move(fetched)};
  return {};
}

UpdaterResult<void> UpdaterState::install() {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(m_mutex);
    if (m_installing)
      return std::unexpected(error_of(UpdaterErrc::Busy, "an update is already being installed"));
    if (!m_download)
      return std::unexpected(error_of(UpdaterErrc::NotDownloaded, "no downloaded update to install"));
    // Sharing the pointer keeps the bytes alive while the lock is released, even if check() drops
    // m_download during the installation.
    bytes = m_download->bytes;
    m_installing = true;
  }
  auto installed = install_update(*bytes, m_executable);
  std::lock_guard lock(m_mutex);
  m_installing = false;
  // m_download is left alone here, so install() can be tried again without another transfer.
  if (!installed) return std::unexpected(error_of(UpdaterErrc::Install, installed.error()));
  // An installed offer is spent: installing it again would download it again for nothing.
  m_download.reset();
  m_offer.reset();
  return {};
}

void UpdaterState::request_restart() {
  std::lock_guard lock(m_mutex);
  m_restart = true;
}

bool UpdaterState::restart_requested() const {
  std::lock_guard lock(m_mutex);
  return m_restart;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::string relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow from the caller's strings, which outlive this call; execv's parameter type
  // lacks const although it does not change them.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // By convention the first entry is the program name, so an empty list gets the executable's
  // path.
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::string("exec failed: ") + std::strerror(errno);
}

}  // namespace orvo::desktop::updater
