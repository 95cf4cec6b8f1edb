/*
 * Serves assets from an in-memory map so that code taking an AssetSource can be tested without
 * built files.
 */
#pragma once
// An AssetSource over files held in memory, with fixed script hashes and the
// page hashes of "/index.html".

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/shell/asset_source.h"

namespace orvo::desktop::testing {

class FakeAssets final : public platform::shell::AssetSource {
 public:
  using Files = std::map<std::string, std::string, std::less<>>;

  // The hash lists hold views, so the text they point to must outlive this object; string literals
  // do.
  explicit FakeAssets(Files files, std::vector<std::string_view> script_hashes = {},
                      std::vector<std::string_view> index_page_hashes = {})
      : m_files(std::move(files)),
        m_scripts(std::move(script_hashes)),
        m_page(std::move(index_page_hashes)) {}

  // An unknown key answers nullopt, while a file stored empty answers an empty string. The map's
  // transparent comparison looks up the view without building a string.
  std::optional<std::string> get(std::string_view key) const override {
    auto it = m_files.find(key);
    if (it == m_files.end()) return std::nullopt;
    return it->second;
  }
  std::span<const std::string_view> script_hashes() const override { return m_scripts; }
  // The span points into m_page, so it is valid only while this object lives.
  std::span<const std::string_view> page_hashes(std::string_view key) const override {
    return key == "/index.html" ? std::span<const std::string_view>(m_page)
                                : std::span<const std::string_view>();
  }

 private:
  Files m_files;
  std::vector<std::string_view> m_scripts;
  std::vector<std::string_view> m_page;
};

}  // namespace orvo::desktop::testing
