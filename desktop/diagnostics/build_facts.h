#pragma once
// Facts about this build that every diagnostic event carries. They are fixed
// when the program is compiled and never looked up at run time.

#include <string_view>

namespace orvo::desktop::diagnostics {

// The version the client reports to the vendor's services.
inline constexpr std::string_view kAppVersion = "0.1.64";
inline constexpr std::string_view kReleaseChannel = "stable";
inline constexpr std::string_view kPlatform = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "aarch64";
#else
#error "unknown target architecture: add its name here"
#endif

}  // namespace orvo::desktop::diagnostics
