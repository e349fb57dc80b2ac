#pragma once
// One loaded whisper model and the decoding on top of it: loading with a reuse rule, the decoder
// settings chosen from the configuration and the decode profile, the short-clip encoder window,
// the assembly of segment texts, romanisation, and the degenerate-output check with one retry.
// The desktop program runs it on its engine thread on the processor; the GPU worker runs it in its
// request loop on the probed GPU.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr-core/asr_error.h"
#include "asr-core/decode_types.h"
#include "asr-core/local_asr_config.h"
#include "support/base/env.h"
#include "support/base/result.h"

struct whisper_context;
struct whisper_full_params;

namespace asr_core {

inline constexpr std::string_view kWhisperThreadsVariable = "TOLVANE_DICTATION_WHISPER_THREADS";

// The two programs differ only in how a realtime decode samples.
enum class RealtimeSampling {
  ByDevice,    // desktop: greedy best-of-5 on the processor, beam search of 2 on a GPU
  GreedyOnly,  // GPU worker: greedy, best-of-1
};

// What the decoding reads from the machine, replaceable in tests.
struct DecodeHost {
  support::Env env = support::Env::process();
  // Physical cores; 0 when unknown.
  std::function<unsigned()> physical_cores;
  // The parallelism available to the process; 0 when unknown.
  std::function<unsigned()> available_parallelism;
};
DecodeHost default_decode_host();

// The number of decoder threads: the variable when it holds a positive 32-bit number, else the
// physical cores clamped to 1..8 (Realtime) or the available parallelism capped at 6, 4 when
// unknown (Accuracy).
int whisper_thread_count(DecodeProfile profile, const DecodeHost& host);

// The words of a transcript: split at white space, non-alphanumeric ends trimmed, lower-cased,
// empty pieces dropped.
std::vector<std::string> transcript_words(std::string_view text);
// Four identical words in a row, or one word above 60% of at least eight words.
bool looks_degenerate(std::string_view text);

// The encoder window of a first realtime pass over `clip_secs` seconds: 768..1472 frames for a
// clip that fits, 0 (the full window) otherwise.
int short_clip_audio_ctx(float clip_secs);

// "en" for English, "hi" for everything else.
std::string decode_language(std::string_view configured);

struct WhisperTranscription {
  std::string text;
  std::uint64_t load_ms = 0;
  std::uint64_t inference_ms = 0;
};

// A seam over the four library calls a pass makes, so the settings each pass hands the library
// can be checked without a model. The real one calls the whisper API.
class WhisperLibrary {
 public:
  virtual ~WhisperLibrary() = default;
  // A context, or null with the error text.
  virtual whisper_context* load(const std::string& path, bool use_gpu, int gpu_device, std::string& error) = 0;
  virtual void free(whisper_context* context) = 0;
  // One full decode on a fresh state: the segment texts (null for a segment without text), or
  // the error text; `state_failed` tells a state that could not be created from a failed decode.
  virtual support::Result<std::vector<std::optional<std::string>>> decode(whisper_context* context,
                                                                          const whisper_full_params& params,
                                                                          std::span<const float> pcm,
                                                                          bool& state_failed) = 0;
};
std::shared_ptr<WhisperLibrary> real_whisper_library();

// One model slot. Used by one thread at a time.
class WhisperModelSlot {
 public:
  WhisperModelSlot(ComputeDevice device, RealtimeSampling sampling, DecodeHost host = default_decode_host(),
                   std::shared_ptr<WhisperLibrary> library = real_whisper_library());
  ~WhisperModelSlot();
  WhisperModelSlot(const WhisperModelSlot&) = delete;
  WhisperModelSlot& operator=(const WhisperModelSlot&) = delete;

  std::expected<std::uint64_t, AsrError> load_whisper_model(const DictationLocalAsrConfig& config);
  std::expected<std::string, AsrError> transcribe_pcm(std::span<const float> pcm, const DictationLocalAsrConfig& config,
                                                      DecodeProfile profile, bool full_window);
  std::expected<WhisperTranscription, AsrError> transcribe_with_retry(std::span<const float> pcm,
                                                                      const DictationLocalAsrConfig& config);

  // Drops the loaded model (idle unloading); the next load reads the file again.
  void unload() { release(); }

  const std::optional<std::filesystem::path>& model_path() const { return path_; }
  const ComputeDevice& device() const { return device_; }

 private:
  void release();

  ComputeDevice device_;
  RealtimeSampling sampling_;
  DecodeHost host_;
  std::shared_ptr<WhisperLibrary> library_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<whisper_context> context_;
};

}  // namespace asr_core
