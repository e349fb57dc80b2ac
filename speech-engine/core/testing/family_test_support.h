#pragma once
// Shared by the tests of every engine family: owning handles for the C interface, sessions, test
// audio, a tolerance measure, and the two checks every loader must survive (damaged files and
// integer keys at the edges of their range).

#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/include/transcribe.h"
#include "testing/whisper_models/gguf_writer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace transcribe::testing {

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
struct SessionFree {
  void operator()(transcribe_session* session) const noexcept { transcribe_session_free(session); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// A session on `model`, expecting success.
SessionPtr open_session(transcribe_model* model, std::int32_t n_threads = 1, std::int32_t precision = 0);

transcribe_run_params default_run_params();

// n samples at 16 kHz: two tones under fixed-seed noise.
std::vector<float> test_audio(std::int32_t n, std::uint32_t seed = 3);

// Largest |a - e| / (abs_tol + rel_tol |e|); at most 1 is within tolerance. Sizes must match.
double worst_error(const std::vector<float>& actual, const std::vector<float>& expected, double abs_tol,
                   double rel_tol);

// Loads sixty damaged copies of the model file at `good_path` (bytes changed, mostly in the header
// where keys and tensor descriptions live; some copies cut short) through the C interface. None may
// crash, a refused load hands back no model, and the damage must reach the checks (some refusal).
void expect_damaged_copies_never_crash_the_loader(const std::string& good_path, const TempDir& dir);

// Writes a model file from `keys`; false when the file cannot be written.
using WriteModelFile = std::function<bool(const std::string& path, const test_whisper::GgufKeys& keys)>;

// Sets every integer key of `base`, one at a time, to the edges of its range and loads the file
// written by `write`: it is refused with a status, or it loads and a run over `audio` comes back
// (any status). Nothing may divide by zero, allocate without bound or read past a buffer. Some
// value must be refused.
void expect_extreme_integer_keys_refused_or_run_safely(const test_whisper::GgufKeys& base, const WriteModelFile& write,
                                                       const std::vector<float>& audio);

// Sets the UINT32 `key` of `base` to values below `minimum` (0, 1, minimum - 1) and above the
// signed 32-bit range (2^31, 2^32 - 1): each load is refused with status 4 and an error naming the
// key. At `minimum` the file loads.
// A front-end setting with which no run could compute features: the "stt.frontend." key and its
// value (UINT32 or FLOAT32).
struct FrontendCase {
  const char* key;
  std::variant<std::uint32_t, float> value;
};

// The integer settings every front end refuses: an FFT, window or hop of 0 or 2^31 - 1, an FFT
// of one sample. Keys the file does not hold are skipped.
extern const std::vector<FrontendCase> kUnrunnableFrontendSettings;
// Frequency limits that are not a band: NaN, infinite, negative f_min or a non-positive f_max.
extern const std::vector<FrontendCase> kUnrunnableFrequencyLimits;

// Sets each case's key in `base` (present keys only) and loads the file written by `write`: the
// load is refused with status 4 and an error that names the setting.
void expect_frontend_settings_refused(const test_whisper::GgufKeys& base, const WriteModelFile& write,
                                      const std::vector<FrontendCase>& cases);

// Sets every integer key of `base` that names a token id (its name ends in "_id", or it is one of
// the tokenizer's special ids) to the vocabulary size (the token count of "tokenizer.ggml.tokens")
// and to 2^31 - 1: each load is refused with status 4, since the family would index the
// vocabulary with it. Keys listed in `not_token_ids` are left alone.
void expect_special_ids_checked(const test_whisper::GgufKeys& base, const WriteModelFile& write,
                                const std::vector<std::string>& not_token_ids = {});

void expect_key_refused_below(const test_whisper::GgufKeys& base, const WriteModelFile& write, const std::string& key,
                              std::uint32_t minimum);

}  // namespace transcribe::testing
