/*
 * Answers icon reads from a map that put() fills, keyed by the path's exact string, and logs the
 * path of each read. One mutex guards the map, the log and the throw switch.
 */
#include "platform/icons/fake/fake_icon_reader.h"

#include <stdexcept>

namespace hesk::platform {

support::Result<std::string> FakeIconReader::read_icon_png(const std::filesystem::path& executable) {
  std::lock_guard lock(mutex_);
  // Logged before the switch and the lookup, so reads that throw or find nothing are counted too.
  paths_.push_back(executable.string());
  // The switch wins even over a path that has an image.
  if (throws_) throw std::runtime_error("icon reader broke");
  auto found = images_.find(executable.string());
  if (found == images_.end()) return std::unexpected("no such file: " + executable.string());
  return found->second;
}

void FakeIconReader::put(std::string executable, std::string image) {
  std::lock_guard lock(mutex_);
  images_[std::move(executable)] = std::move(image);
}

void FakeIconReader::throw_on_read(bool on) {
  std::lock_guard lock(mutex_);
  throws_ = on;
}

std::size_t FakeIconReader::calls() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

std::vector<std::string> FakeIconReader::paths_read() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

}  // namespace hesk::platform
