#pragma once
// For the full-disk tests: a tmpfs of a few pages mounted over a folder of the test's own, so a
// write really fails with "No space left on device" part-way. Mounting needs root (as the tests
// run here and in CI); elsewhere `ok()` is false and `why_not()` says why, for the skip.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace hesk::meeting::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` over `folder`, which is made when missing; a read-only one takes
  // no file at all, whoever asks.
  SmallDisk(std::filesystem::path folder, std::size_t bytes, bool read_only = false) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      why_not_ = "mounting a small tmpfs needs root";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs",
                MS_NOSUID | MS_NODEV | (read_only ? static_cast<unsigned long>(MS_RDONLY) : 0UL),
                options.c_str()) != 0) {
      why_not_ = std::string("could not mount a small tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    // Detached, so a file a test left open does not keep the mount.
    if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Fills the disk with a file of `bytes` (as far as it goes), to be freed later.
  std::filesystem::path ballast(std::size_t bytes, const std::string& name = "ballast.bin") const {
    const std::filesystem::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'b');
    for (std::size_t written = 0; written < bytes && out; written += block.size()) out.write(block.data(), 4096);
    return path;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace hesk::meeting::testing
