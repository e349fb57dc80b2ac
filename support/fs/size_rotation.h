#pragma once
// Files that grow for as long as a program runs (its log, its breadcrumbs) are kept to a size:
// once the file is full it becomes "{name}.1", an older "{name}.1" becomes "{name}.2" and so on
// up to the number kept, the oldest is dropped, and writing goes on in a fresh file.

#include <cstdint>
#include <filesystem>

namespace support {

struct SizeRotation {
  std::uintmax_t max_bytes = 0;  // a file this large or larger is full
  unsigned keep = 0;             // rotated files kept beside the live one
};

// "{path}.{n}": the n-th newest rotated file.
std::filesystem::path rotated_path(const std::filesystem::path& path, unsigned n);

// Shifts the rotated files up by one (dropping the one past `keep`) and renames `path` to
// "{path}.1"; with keep 0 `path` is removed. True when `path` is gone afterwards. Errors of the
// shifts are ignored: an older file lost is better than a log that never stops growing.
bool rotate_file(const std::filesystem::path& path, unsigned keep);

}  // namespace support
