/*
 * Reads the update manifest and puts versions in order. JSON text is parsed, its fields are read
 * for one platform, and the result is handed out only if its version parses and its address starts
 * with https. The manifest check and the newer-than question share one version parser, so an
 * accepted manifest can be compared as long as the running version parses too.
 */
#include "desktop/updater/update_manifest.h"

#include <charconv>
#include <vector>

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::desktop::updater {
namespace {

namespace json = core::json;

// The pre-release parts are views into the parsed text, so that text must outlive the Version.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string_view> pre_release;  // empty: a release
};

// A plain decimal number, or nothing: "0" passes, while "01", "1a", "-1" and a value too large for
// 64 bits do not. compare() also relies on this to tell numeric pre-release parts from text ones.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, and empty text gives one empty piece, so callers can see stray dots:
// "1..3" becomes "1", "" and "3".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // This cut comes before the search for a dash because metadata may hold one: "1.2.3+a-b" must
  // not be read as a pre-release.
  text = text.substr(0, text.find('+'));  // build metadata has no order
  Version version;
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = split(text.substr(dash + 1), '.');
    for (std::string_view part : version.pre_release)
      if (part.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// <0, 0, >0 as a is before, equal to or after b.
int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, a release beats a pre-release: 1.2.0 comes after 1.2.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  // The first differing pair decides. For beta.2 and beta.11 the first parts match, and 2 < 11 as
  // numbers gives -1, where text order would have put 11 first.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    auto left = number(a.pre_release[i]);
    auto right = number(b.pre_release[i]);
    if (left && right) {
      if (*left != *right) return *left < *right ? -1 : 1;
    } else if (left || right) {
      return left ? -1 : 1;  // numeric identifiers come first
    } else if (int order = a.pre_release[i].compare(b.pre_release[i]); order != 0) {
      return order < 0 ? -1 : 1;
    }
  }
  // All shared parts match, so the longer list is later: alpha comes before alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

json::JsonResult<UpdateManifest> read_manifest(const json::Node& root) {
  auto manifest_reader =
      TRY(json::ObjectReader::open(root, "struct UpdateManifest", json::UnknownKeys::Ignore));
  UpdateManifest manifest;
  manifest.version = TRY(manifest_reader.required_string("version"));
  manifest.notes = TRY(manifest_reader.optional_string("notes"));
  manifest.pub_date = TRY(manifest_reader.optional_string("pub_date"));
  const json::Node* platforms = TRY(manifest_reader.required("platforms"));
  auto platforms_reader = TRY(json::ObjectReader::open(*platforms, "a map", json::UnknownKeys::Ignore));
  // Only this platform's entry is read, so a manifest without one is refused even if it serves
  // others.
  const json::Node* platform = TRY(platforms_reader.required(kUpdatePlatform));
  auto platform_reader =
      TRY(json::ObjectReader::open(*platform, "struct UpdatePlatform", json::UnknownKeys::Ignore));
  manifest.url = TRY(platform_reader.required_string("url"));
  manifest.signature = TRY(platform_reader.required_string("signature"));
  return manifest;
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error().message);
  auto manifest = read_manifest(*root);
  if (!manifest) return std::unexpected(manifest.error().message);
  if (!parse_version(manifest->version))
    return std::unexpected("the version " + manifest->version + " is not a version");
  if (!manifest->url.starts_with("https://"))
    return std::unexpected(std::string("the download is not served over https"));
  return *std::move(manifest);
}

std::optional<bool> is_newer_version(std::string_view candidate, std::string_view running) {
  auto a = parse_version(candidate);
  auto b = parse_version(running);
  if (!a || !b) return std::nullopt;
  return compare(*a, *b) > 0;
}

}  // namespace orvo::desktop::updater
