#pragma once
// What the engine families' benchmarks hold through the C interface: owning handles, a session
// with a chosen thread count, the 16 kHz test signal they transcribe, and the timed load and run.
// Header-only, since the benchmarks link the engine and the bench support library does not.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech-engine/include/transcribe.h"
#include "testing/whisper_models/tiny_whisper.h"

namespace engine_bench {

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
struct SessionFree {
  void operator()(transcribe_session* session) const noexcept { transcribe_session_free(session); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// The model at `path`, or null when the path is empty or the load fails.
inline ModelPtr load_model(const std::string& path) {
  transcribe_model* loaded = nullptr;
  if (!path.empty()) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  return ModelPtr(loaded);
}

// A session of `model` with `threads` threads, or null when it cannot be made.
inline SessionPtr session_with_threads(transcribe_model* model, std::int64_t threads) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = static_cast<std::int32_t>(threads);
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &params, &raw) != TRANSCRIBE_OK) return nullptr;
  return SessionPtr(raw);
}

// `samples` of a 440 Hz tone at 16 kHz under fixed-seed noise.
inline std::vector<float> tone_in_noise(std::size_t samples) {
  std::vector<float> out(samples);
  const std::vector<float> noise = test_whisper::random_values(samples, 7, 0.05f);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + noise[i];
  }
  return out;
}

// Loads the model at `path` and transcribes `samples` of the test signal once per iteration
// through the C interface, reporting the two stages apart as the counters "load_ms" and
// "transcribe_ms".
inline void load_and_transcribe(benchmark::State& state, const std::string& path, std::int32_t samples) {
  if (path.empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  const std::vector<float> signal = tone_in_noise(static_cast<std::size_t>(samples));
  double load_s = 0.0;
  double run_s = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ModelPtr model = load_model(path);
    if (!model) {
      state.SkipWithError("load failed");
      break;
    }
    load_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transcribe_session* session_raw = nullptr;
    if (transcribe_session_init(model.get(), nullptr, &session_raw) != TRANSCRIBE_OK) {
      state.SkipWithError("session failed");
      break;
    }
    SessionPtr session(session_raw);
    start = std::chrono::steady_clock::now();
    if (transcribe_run(session.get(), signal.data(), samples, nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      break;
    }
    run_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["load_ms"] = 1000.0 * load_s / static_cast<double>(state.iterations());
  state.counters["transcribe_ms"] = 1000.0 * run_s / static_cast<double>(state.iterations());
}

}  // namespace engine_bench
