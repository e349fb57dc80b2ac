#pragma once

#include <cstdio>
#include <memory>

namespace transcribe {

// A C stream that closes itself, so every early return of a read or a write lets go of it.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace transcribe
