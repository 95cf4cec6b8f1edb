#pragma once
// The front-end files compiled into the executable: Brotli blobs pulled in by
// the build-time packer (tools/asset_packer) with `.incbin`, listed in a table
// sorted by key, with the script hashes the content-security policy needs.
// Read-only; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/platform/shell/asset_source.h"

namespace orvo::desktop::config {

struct EmbeddedAssetRecord {
  std::string_view key;  // "/index.html", "/assets/<name>"
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t size;  // uncompressed
  std::size_t page_hash_first;
  std::size_t page_hash_count;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAssetRecord> records;  // sorted by key, bytewise
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> page_hashes;  // indexed by the records
};

// The table the packer generated for this build.
[[nodiscard]] EmbeddedAssetTable compiled_asset_table();

class EmbeddedAssets final : public platform::shell::AssetSource {
 public:
  explicit EmbeddedAssets(EmbeddedAssetTable table) : m_table(table) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view key) const override;
  [[nodiscard]] std::span<const std::string_view> script_hashes() const override {
    return m_table.script_hashes;
  }
  [[nodiscard]] std::span<const std::string_view> page_hashes(std::string_view key) const override;

  [[nodiscard]] std::size_t size() const { return m_table.records.size(); }

 private:
  [[nodiscard]] const EmbeddedAssetRecord* find(std::string_view key) const;

  EmbeddedAssetTable m_table;
};

}  // namespace orvo::desktop::config
