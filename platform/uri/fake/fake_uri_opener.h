#pragma once
// A URI opener for tests: records what it was asked to open and can be told to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/uri/uri_opener.h"

namespace hesk::platform {

class FakeUriOpener final : public UriOpener {
 public:
  support::Result<void> open(std::string_view uri) override;

  void fail_with(std::string error);
  std::vector<std::string> opened() const;  // every URI asked for, failed ones included

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

}  // namespace hesk::platform
