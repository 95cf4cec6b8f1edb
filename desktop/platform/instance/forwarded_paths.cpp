#include "desktop/platform/instance/forwarded_paths.h"

#include "desktop/platform/instance/activation_protocol.h"

namespace orvo::desktop::platform::instance {

std::optional<std::vector<std::filesystem::path>> parse_forwarded_paths(std::string_view bytes) {
  std::vector<std::filesystem::path> paths;
  while (!bytes.empty()) {
    if (bytes.size() < 4 || paths.size() >= kMaxForwardedPaths) return std::nullopt;
    std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 24) |
                         (static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 16) |
                         (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8) |
                         static_cast<std::size_t>(static_cast<unsigned char>(bytes[3]));
    bytes.remove_prefix(4);
    if (length == 0 || length > kMaxForwardedPathBytes || length > bytes.size()) return std::nullopt;
    std::string_view path = bytes.substr(0, length);
    if (path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    paths.emplace_back(std::string(path));
    bytes.remove_prefix(length);
  }
  return paths;
}

std::string encode_forwarded_paths(const std::vector<std::filesystem::path>& paths) {
  std::string bytes;
  for (const std::filesystem::path& path : paths) {
    const std::string& text = path.native();
    std::size_t length = text.size();
    bytes.push_back(static_cast<char>((length >> 24) & 0xff));
    bytes.push_back(static_cast<char>((length >> 16) & 0xff));
    bytes.push_back(static_cast<char>((length >> 8) & 0xff));
    bytes.push_back(static_cast<char>(length & 0xff));
    bytes += text;
  }
  return bytes;
}

}  // namespace orvo::desktop::platform::instance
