// orvo-asset-packer: turns the front-end's build output into the embedded
// asset table of the executable. Usage:
//   orvo-asset-packer INPUT_DIR OUTPUT_DIR
// For every file below INPUT_DIR it writes OUTPUT_DIR/blobs/NNNN.br (the
// file's bytes compressed with Brotli), lists them in OUTPUT_DIR/manifest.tsv
// (key, blob, size) and generates OUTPUT_DIR/embedded_asset_table.cpp, which
// pulls the blobs in with `.incbin` and holds the table sorted by key, the
// CSP hash of every script asset (but the shell's own, below /shell/) and of
// every inline script of each page.
// Files are rewritten only when their content changes, so an unchanged
// front-end does not trigger a rebuild.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/sha256.h"
#include "desktop/platform/shell/asset_source.h"

namespace {

namespace fs = std::filesystem;

struct Asset {
  std::string key;
  fs::path source;
  std::string bytes;
  std::string compressed;
  std::vector<std::string> page_hashes;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_if_changed(const fs::path& path, std::string_view content) {
  if (auto existing = read_file(path); existing && *existing == content) return true;
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string csp_hash(std::string_view bytes) {
  orvo::core::hash::Sha256Digest digest = orvo::core::hash::sha256(bytes);
  return "'sha256-" + base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The texts of the inline script elements of a page (those without `src`).
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view attributes = std::string_view(folded).substr(at + 7, tag_end - at - 7);
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t s = attributes.find("src"); s != std::string_view::npos;
         s = attributes.find("src", s + 1)) {
      bool starts_word =
          s == 0 || attributes[s - 1] == ' ' || attributes[s - 1] == '\t' || attributes[s - 1] == '\n';
      std::size_t after = s + 3;
      while (after < attributes.size() && attributes[after] == ' ') ++after;
      if (starts_word && after < attributes.size() && attributes[after] == '=') has_src = true;
    }
    if (!has_src) scripts.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

std::optional<std::string> brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A string literal for the assembler inside a C++ string literal.
std::string asm_path(const fs::path& path) {
  std::string escaped;
  for (char c : path.string()) {
    if (c == '"' || c == '\\') escaped += "\\\\\\";
    escaped.push_back(c);
  }
  return escaped;
}

std::string blob_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%04zu.br", index);
  return name;
}

std::string generate_table(const std::vector<Asset>& assets, const fs::path& blobs, const fs::path& input) {
  std::ostringstream out;
  out << "// Generated by orvo-asset-packer from " << input.filename().string() << ". Do not edit.\n";
  out << "// The content hash of each blob is listed so that a changed blob changes this text.\n";
  out << "#include \"desktop/config/embedded_assets.h\"\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << blob_name(i) << " " << assets[i].key
        << " sha256:" << orvo::core::hash::sha256_hex(assets[i].bytes) << "\n";
  }
  out << "\n__asm__(\n    \".section .rodata.orvo_embedded_assets,\\\"a\\\",@progbits\\n\"\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    \".balign 16\\n\"\n";
    out << "    \".globl orvo_embedded_asset_" << i << "\\n\"\n";
    out << "    \".hidden orvo_embedded_asset_" << i << "\\n\"\n";
    out << "    \"orvo_embedded_asset_" << i << ":\\n\"\n";
    out << "    \".incbin \\\"" << asm_path(blobs / blob_name(i)) << "\\\"\\n\"\n";
  }
  out << "    \".previous\\n\");\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "extern \"C\" const std::uint8_t orvo_embedded_asset_" << i << "[];\n";
  }
  out << "\nnamespace orvo::desktop::config {\nnamespace {\n\n";

  std::vector<std::string> script_hashes;
  std::vector<std::string> page_hashes;
  out << "const EmbeddedAssetRecord kRecords[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& asset = assets[i];
    // The shell's own scripts (the injected bridge) are no page's to load.
    bool page_script = (asset.key.ends_with(".js") || asset.key.ends_with(".mjs")) &&
                       !asset.key.starts_with(orvo::desktop::platform::shell::kShellOnlyAssetPrefix);
    if (page_script) script_hashes.push_back(csp_hash(asset.bytes));
    out << "    {" << cpp_string(asset.key) << ", orvo_embedded_asset_" << i << ", "
        << asset.compressed.size() << ", " << asset.bytes.size() << ", " << page_hashes.size() << ", "
        << asset.page_hashes.size() << "},\n";
    page_hashes.insert(page_hashes.end(), asset.page_hashes.begin(), asset.page_hashes.end());
  }
  if (assets.empty()) out << "    {\"\", nullptr, 0, 0, 0, 0},\n";
  out << "};\n\n";
  auto list = [&](std::string_view name, const std::vector<std::string>& values) {
    out << "const std::string_view " << name << "[] = {\n";
    for (const std::string& value : values) out << "    " << cpp_string(value) << ",\n";
    if (values.empty()) out << "    \"\",\n";
    out << "};\n\n";
  };
  list("kScriptHashes", script_hashes);
  list("kPageHashes", page_hashes);
  out << "}  // namespace\n\n";
  out << "EmbeddedAssetTable compiled_asset_table() {\n";
  out << "  return EmbeddedAssetTable{\n";
  out << "      std::span<const EmbeddedAssetRecord>(kRecords, " << assets.size() << "),\n";
  out << "      std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n";
  out << "      std::span<const std::string_view>(kPageHashes, " << page_hashes.size() << "),\n";
  out << "  };\n}\n\n}  // namespace orvo::desktop::config\n";
  return out.str();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "orvo-asset-packer: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: orvo-asset-packer INPUT_DIR OUTPUT_DIR");
  std::error_code error;
  fs::path input = fs::absolute(argv[1], error);
  fs::path output = fs::absolute(argv[2], error);
  if (!fs::is_directory(input, error)) return fail("input is not a directory: " + input.string());
  fs::path blobs = output / "blobs";
  fs::create_directories(blobs, error);
  if (error) return fail("cannot create " + blobs.string() + ": " + error.message());

  std::vector<Asset> assets;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(input, error)) {
    if (!entry.is_regular_file()) continue;
    Asset asset;
    asset.key = "/" + fs::relative(entry.path(), input).generic_string();
    asset.source = entry.path();
    assets.push_back(std::move(asset));
  }
  if (error) return fail("cannot list " + input.string() + ": " + error.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  std::string manifest;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    Asset& asset = assets[i];
    std::optional<std::string> bytes = read_file(asset.source);
    if (!bytes) return fail("cannot read " + asset.source.string());
    asset.bytes = std::move(*bytes);
    std::optional<std::string> compressed = brotli(asset.bytes);
    if (!compressed) return fail("cannot compress " + asset.source.string());
    asset.compressed = std::move(*compressed);
    if (asset.key.ends_with(".html")) {
      for (const std::string& script : inline_scripts(asset.bytes))
        asset.page_hashes.push_back(csp_hash(script));
    }
    if (!write_if_changed(blobs / blob_name(i), asset.compressed)) return fail("cannot write a blob");
    manifest += asset.key + "\t" + blob_name(i) + "\t" + std::to_string(asset.bytes.size()) + "\n";
  }
  if (!write_if_changed(output / "manifest.tsv", manifest)) return fail("cannot write the manifest");
  if (!write_if_changed(output / "embedded_asset_table.cpp", generate_table(assets, blobs, input))) {
    return fail("cannot write the table");
  }
  return 0;
}
