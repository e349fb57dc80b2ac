/*
 * Stores each URI under the mutex before choosing the outcome, so a failing call is recorded too;
 * an error once set applies to every later call.
 */
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::platform {

support::Result<void> FakeUriOpener::open(std::string_view uri) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(uri);
  if (error_) return std::unexpected(*error_);
  return {};
}

void FakeUriOpener::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeUriOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace hesk::platform
