/*
 * Rotates by renaming from the oldest file down, so each name is free before the next file takes
 * it.
 */
#include "support/fs/size_rotation.h"

#include <string>
#include <system_error>

namespace support {

namespace fs = std::filesystem;

fs::path rotated_path(const fs::path& path, unsigned n) {
  fs::path rotated = path;
  rotated += "." + std::to_string(n);
  return rotated;
}

bool rotate_file(const fs::path& path, unsigned keep) {
  std::error_code error;
  if (keep == 0) {
    fs::remove(path, error);
    return !error;
  }
  std::error_code ignored;
  fs::remove(rotated_path(path, keep), ignored);
  // With keep 3, ".3" is removed, ".2" becomes ".3" and ".1" becomes ".2". With keep 1 the loop
  // does not run.
  for (unsigned n = keep - 1; n >= 1; --n) fs::rename(rotated_path(path, n), rotated_path(path, n + 1), ignored);
  fs::rename(path, rotated_path(path, 1), error);
  return !error;
}

}  // namespace support
