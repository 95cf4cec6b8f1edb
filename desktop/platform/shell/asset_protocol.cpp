#include "desktop/platform/shell/asset_protocol.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <vector>

namespace orvo::desktop::platform::shell {
namespace {

struct Extension {
  std::string_view suffix;
  std::string_view type;
};

constexpr std::array<Extension, 16> kTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".wasm", "application/wasm"},
}};

// 16 random bytes as 32 lower-case hex digits.
std::string fresh_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// Replaces each occurrence of `token` with its own fresh nonce; answers the nonces.
std::vector<std::string> replace_with_nonces(std::string& text, std::string_view token) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    nonces.push_back(fresh_nonce());
    text.replace(at, token.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::string sources;  // the rest of the directive, possibly empty
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    std::size_t end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    std::size_t space = part.find(' ');
    Directive directive{std::string(part.substr(0, space)), ""};
    if (space != std::string_view::npos) directive.sources = std::string(part.substr(space + 1));
    directives.push_back(std::move(directive));
  }
  return directives;
}

void append_source(std::string& sources, std::string_view source) {
  if (!sources.empty()) sources.push_back(' ');
  sources.append(source);
}

Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& directive : directives) {
    if (directive.name == name) return directive;
  }
  directives.push_back(Directive{std::string(name), ""});
  return directives.back();
}

void ensure_self(Directive& directive) {
  if (directive.sources.find("'self'") == std::string::npos) append_source(directive.sources, "'self'");
}

}  // namespace

std::string_view content_type_of(std::string_view key) {
  for (const Extension& extension : kTypes) {
    if (key.ends_with(extension.suffix)) return extension.type;
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> AssetProtocol::respond(std::string_view path) const {
  std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  // The shell's own assets are not the page's to fetch.
  auto servable = [this](const std::string& candidate) -> std::optional<std::string> {
    if (candidate.starts_with(kShellOnlyAssetPrefix)) return std::nullopt;
    return m_assets->get(candidate);
  };
  std::optional<std::string> body = servable(key);
  for (std::string_view suffix : {std::string_view(".html"), std::string_view("/index.html")}) {
    if (body) break;
    std::string candidate = key + std::string(suffix);
    body = servable(candidate);
    if (body) key = std::move(candidate);
  }
  if (!body) {
    key = "/index.html";
    body = m_assets->get(key);
    if (!body) return std::nullopt;
  }

  AssetResponse response{key, std::move(*body), std::string(content_type_of(key)), std::nullopt};
  if (!key.ends_with(".html")) return response;

  // The style placeholders still get fresh nonces, but the nonces stay out of
  // style-src: a nonce there makes the engine ignore the configured
  // 'unsafe-inline', which would block the <style> elements and inline style
  // attributes that rendered diagrams carry.
  replace_with_nonces(response.body, kStyleNoncePlaceholder);
  std::vector<std::string> script_nonces = replace_with_nonces(response.body, kScriptNoncePlaceholder);

  std::vector<Directive> directives = split_policy(m_policy);
  Directive& script = directive_named(directives, "script-src");
  ensure_self(script);
  for (const std::string& nonce : script_nonces) append_source(script.sources, "'nonce-" + nonce + "'");
  for (std::string_view hash : m_assets->script_hashes()) append_source(script.sources, hash);
  for (std::string_view hash : m_assets->page_hashes(key)) append_source(script.sources, hash);
  Directive& style = directive_named(directives, "style-src");
  ensure_self(style);

  std::string policy;
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    if (!directive.sources.empty()) policy += " " + directive.sources;
  }
  response.content_security_policy = std::move(policy);
  return response;
}

}  // namespace orvo::desktop::platform::shell
