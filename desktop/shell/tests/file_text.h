#pragma once
// The whole content of a file the code under test wrote, for the shell tests to compare.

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

}  // namespace hesk::shell
