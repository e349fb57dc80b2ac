#pragma once
// A model store that answers as the test says and counts the requests.

#include <atomic>
#include <optional>
#include <string>

#include "desktop/stt/vad_model_download.h"

namespace hesk::stt::testing {

class FakeVadModelSource final : public VadModelSource {
 public:
  explicit FakeVadModelSource(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}

  support::Result<void> ensure_silero_vad_model() override {
    ++requests_;
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  int requests() const { return requests_; }

 private:
  std::optional<std::string> failure_;
  std::atomic<int> requests_{0};
};

}  // namespace hesk::stt::testing
