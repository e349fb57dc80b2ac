#include "desktop/meeting/model/file_text.h"

#include <fstream>
#include <sstream>

namespace hesk::meeting {

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace hesk::meeting
