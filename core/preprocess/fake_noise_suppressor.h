#pragma once
// A scripted noise suppressor for tests. Each state multiplies its frames by a fixed factor,
// answers speech probabilities from a list by the frame's index within that state (the last
// entry repeats, so a reused state shows up as a shifted answer), and records every frame it is
// given. A test may also hook each frame, e.g. to move a ManualClock.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/preprocess/noise_suppressor.h"

namespace hesk::core {

struct FakeNoiseScript {
  float output_scale = 1.0f;
  std::vector<float> probabilities{0.5f};
  std::function<void()> on_frame{};  // runs once per frame, after the output is written
  bool unavailable = false;          // create() answers null
};

class FakeNoiseSuppressorFactory final : public NoiseSuppressorFactory {
 public:
  explicit FakeNoiseSuppressorFactory(FakeNoiseScript script = {})
      : shared_(std::make_shared<Shared>(std::move(script))) {}

  std::unique_ptr<NoiseSuppressor> create() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->script.unavailable) return nullptr;
    ++shared_->states_created;
    return std::make_unique<State>(shared_);
  }

  std::size_t states_created() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->states_created;
  }
  // Every frame handed to any state, in order.
  std::vector<std::vector<float>> frames_seen() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->frames;
  }

 private:
  struct Shared {
    explicit Shared(FakeNoiseScript s) : script(std::move(s)) {}
    std::mutex mutex;
    FakeNoiseScript script;
    std::size_t states_created = 0;
    std::vector<std::vector<float>> frames;
  };

  class State final : public NoiseSuppressor {
   public:
    explicit State(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    float process_frame(SuppressorFrameIn in, SuppressorFrameOut out) override {
      std::function<void()> hook;
      float scale = 1.0f;
      float probability = 0.0f;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->frames.emplace_back(in.begin(), in.end());
        const auto& script = shared_->script;
        scale = script.output_scale;
        if (!script.probabilities.empty()) {
          probability = script.probabilities[std::min(index_, script.probabilities.size() - 1)];
        }
        hook = script.on_frame;
      }
      ++index_;
      for (std::size_t i = 0; i < RNNOISE_FRAME; ++i) out[i] = in[i] * scale;
      if (hook) hook();
      return probability;
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::size_t index_ = 0;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace hesk::core
