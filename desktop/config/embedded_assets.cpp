#include "desktop/config/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "core/result.h"

namespace orvo::desktop::config {

const EmbeddedAssetRecord* EmbeddedAssets::find(std::string_view key) const {
  auto records = m_table.records;
  auto it =
      std::lower_bound(records.begin(), records.end(), key,
                       [](const EmbeddedAssetRecord& record, std::string_view k) { return record.key < k; });
  if (it == records.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const EmbeddedAssetRecord* record = find(key);
  if (record == nullptr) return std::nullopt;
  std::string bytes(record->size, '\0');
  std::size_t decoded = bytes.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(record->compressed_size, record->compressed, &decoded,
                                                       reinterpret_cast<std::uint8_t*>(bytes.data()));
  // The blobs were written by the packer of this very build.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != record->size) {
    broken_invariant("embedded asset does not decompress to its recorded size");
  }
  return bytes;
}

std::span<const std::string_view> EmbeddedAssets::page_hashes(std::string_view key) const {
  const EmbeddedAssetRecord* record = find(key);
  if (record == nullptr || record->page_hash_count == 0) return {};
  return m_table.page_hashes.subspan(record->page_hash_first, record->page_hash_count);
}

}  // namespace orvo::desktop::config
