// Fuzz target for the reader of the paths a second instance forwards over the
// activation socket: any bytes are read or refused, what is read keeps every
// record's rule, and encoding it again gives back exactly the bytes read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/platform/instance/activation_protocol.h"
#include "desktop/platform/instance/forwarded_paths.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "forwarded_paths_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::desktop::platform::instance;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto paths = parse_forwarded_paths(input);
  if (!paths) return 0;
  if (paths->size() > kMaxForwardedPaths) fail("more paths than the limit");
  for (const auto& path : *paths) {
    const std::string& text = path.native();
    if (text.empty() || text.size() > kMaxForwardedPathBytes) fail("a path outside 1 to 4096 bytes");
    if (text.front() != '/') fail("a relative path");
    if (text.find('\0') != std::string::npos) fail("a path with a NUL byte");
  }
  if (encode_forwarded_paths(*paths) != input) fail("encoding the paths read does not give the input back");
  return 0;
}
