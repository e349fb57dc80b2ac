#pragma once
// For tests of code that decodes through the whisper wrapper: a library seam that hands out fake
// contexts, answers each decode with the next scripted segment list and keeps the settings every
// pass was given.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr-core/whisper_wrapper.h"
#include "whisper.h"

namespace asr_core::testing {

// Hands out fake contexts and answers each decode with the next scripted segment list, keeping
// the settings every pass was given.
class ScriptedLibrary : public WhisperLibrary {
 public:
  struct Pass {
    whisper_full_params params;
    std::string language;
    std::optional<std::string> prompt;
    std::size_t samples = 0;
  };

  // A load of a path containing "missing" fails; `throw_on_decode` makes a decode throw, as a
  // crashing library would.
  whisper_context* load(const std::string& path, bool use_gpu, int gpu_device, std::string& error) override {
    loads.push_back(path);
    last_use_gpu = use_gpu;
    last_gpu_device = gpu_device;
    if (path.find("missing") != std::string::npos) {
      error = "no such model";
      return nullptr;
    }
    ++live;
    return reinterpret_cast<whisper_context*>(&live);
  }
  void free(whisper_context*) override { --live; }
  support::Result<std::vector<std::optional<std::string>>> decode(whisper_context*, const whisper_full_params& params,
                                                                  std::span<const float> pcm,
                                                                  bool& state_failed) override {
    Pass pass{params, params.language ? params.language : "",
              params.initial_prompt ? std::optional<std::string>(params.initial_prompt) : std::nullopt, pcm.size()};
    passes.push_back(pass);
    if (throw_on_decode) throw std::runtime_error("decoder crashed");
    if (fail_state) {
      state_failed = true;
      return std::unexpected(std::string("out of memory"));
    }
    if (script.empty()) return std::vector<std::optional<std::string>>{std::string("fine")};
    auto next = script.front();
    script.erase(script.begin());
    return next;
  }

  std::vector<std::vector<std::optional<std::string>>> script;
  std::vector<Pass> passes;
  std::vector<std::string> loads;
  bool last_use_gpu = false;
  int last_gpu_device = -1;
  int live = 0;
  bool fail_state = false;
  bool throw_on_decode = false;
};

}  // namespace asr_core::testing
