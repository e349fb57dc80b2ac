#pragma once
// An icon reader for tests: images by path, a count of every call, and a switch that makes it
// throw as a broken system reader might.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/icons/icon_reader.h"

namespace hesk::platform {

class FakeIconReader final : public IconReader {
 public:
  support::Result<std::string> read_icon_png(const std::filesystem::path& executable) override;

  // `executable` answers `image` from now on; any other path fails as a missing file.
  void put(std::string executable, std::string image);
  // Every later call throws std::runtime_error.
  void throw_on_read(bool on);

  std::size_t calls() const;
  std::vector<std::string> paths_read() const;  // in call order

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> images_;
  std::vector<std::string> paths_;
  bool throws_ = false;
};

}  // namespace hesk::platform
