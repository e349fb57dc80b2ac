#pragma once
// The table generated from tests/fixture_dist by the same generator the program's table uses.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "desktop/config/asset_table.h"

namespace hesk::config {

AssetTable fixture_assets();

namespace testing {

// Every file of a folder by its asset key.
inline std::map<std::string, std::string> files_by_key(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out["/" + entry.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace testing
}  // namespace hesk::config
