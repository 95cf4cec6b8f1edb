#pragma once
// The application's fixed configuration, compiled in: identity, the two
// configured windows, the content-security policy of every page and the
// self-updater's endpoint and key. Nothing
// here is read from disk and nothing changes while the application runs.

#include <span>
#include <string_view>

#include "desktop/platform/shell/window_definition.h"

namespace orvo::desktop::config {

inline constexpr std::string_view kProductName = "Orvo Plen";
inline constexpr std::string_view kVersion = "0.1.64";
inline constexpr std::string_view kBundleIdentifier = "com.orvo.plen";
inline constexpr std::string_view kDescription = "Local-first desktop client for Orvo Plen";
inline constexpr std::string_view kPackageName = "orvo-plen-desktop";

// Set to "1" in the environment of an application started for an external
// agent: its main window stays hidden until the person activates it.
inline constexpr std::string_view kStartHiddenVariable = "ORVO_PLEN_START_HIDDEN";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kQuickCaptureWindowLabel = "quick-capture";

// The shell's self-updater: the update manifest's address and the minisign
// public key (base64 of the key file) that every download must be signed by.
// Empty until the release channel is published: a build without an endpoint
// never checks for updates and its window shows no update control (the
// updater answers UpdaterErrc::NotConfigured without touching the network).
inline constexpr std::string_view kUpdaterEndpoint = "";
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0NCOTkyRjQyMzQ1MTFDNQpSV1RGRVVVajlKSzVQRzdwcGU4Nzhi"
    "ZUVF"
    "MmEwMDcxODVVMVI0WTdPOVVMZm16RGRHbWRtbnFRYQo=";

// Four directives; the shell adds script hashes and style nonces per page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; "
    "img-src 'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'";

// "main" then "quick-capture".
[[nodiscard]] std::span<const platform::shell::WindowSpec> configured_windows();

// The configured window with that label, or nullptr.
[[nodiscard]] const platform::shell::WindowSpec* find_window(std::string_view label);

}  // namespace orvo::desktop::config
