#pragma once
// What the fuzz targets share: their entry point, a check that aborts (so the engine and the
// replay both see a failure the sanitizers did not), the input as text, and scratch files for
// readers that take a path.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

// A target's entry: the engine's LLVMFuzzerTestOneInput, one executable a target; in the replay,
// which holds every target, one function a target under its name (fuzz/replay_entries.h).
#ifdef TOLVANE_FUZZ_ENGINE
#define FUZZ_ENTRY(name) extern "C" int LLVMFuzzerTestOneInput
#else
#define FUZZ_ENTRY(name) extern "C" int tolvane_fuzz_entry_##name
#endif

#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace tolvane_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Replaces a file of a scratch folder whole, for readers that find their file by name.
inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// Hands `body` to `take` in pieces of `piece` bytes (the last one shorter), as a network would;
// stops early when `take` gives false.
template <typename Take>
void feed_in_pieces(std::string_view body, std::size_t piece, Take take) {
  while (!body.empty()) {
    const std::string_view next = body.substr(0, piece);
    body.remove_prefix(next.size());
    if (!take(next)) return;
  }
}

// A record that reads is written back; the text must read to the same record and write the same
// text again.
template <typename Read, typename Encode>
void check_reads_back(std::string_view text, Read read, Encode encode) {
  auto record = read(text);
  if (!record) return;
  const std::string written = encode(*record);
  auto again = read(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(encode(*again) == written);
}

// A file in memory with a path the readers open like any other (/proc/self/fd/N): no disk
// writes, nothing left behind, and one file reused for every input of a run.
class ScratchFile {
 public:
  ScratchFile() : fd_(memfd_create("tolvane-fuzz", 0)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() { close(fd_); }

  // Replaces the whole content.
  void set(std::string_view bytes) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = pwrite(fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
      FUZZ_CHECK(n > 0);
      written += static_cast<std::size_t>(n);
    }
  }

  std::string content() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
      FUZZ_CHECK(n >= 0);
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// A private folder for readers that take a folder, removed when the run ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/tolvane-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = name;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvane_fuzz
