#pragma once
// Whole files for the shell tests: what the code under test wrote, and a file put in its way.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace hesk::shell {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The file holding exactly `bytes`, its folders made as needed.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace hesk::shell
