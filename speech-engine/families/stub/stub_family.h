#pragma once
// A test-only model family that drives the load path, the run path and the exception barrier.
// It is built the way every family is: a load function for its table rows and a model and a
// session that override the operations it offers. Its behaviour comes from one process-wide
// script that a test fills (and that StubScope resets); every operation the engine calls is
// recorded in order.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace transcribe::testing {

// What an operation throws instead of returning.
enum class Throw { nothing, bad_alloc, runtime_error, integer };

struct StubScript {
  // load
  transcribe_status load_status = TRANSCRIBE_OK;  // returned after the model was built
  Throw load_throws = Throw::nothing;
  bool load_leaves_model_on_failure = true;  // a failing load still stores its model in *out
  const char* weight_name = nullptr;         // when set, bind and load this F32 tensor
  std::vector<std::int64_t> weight_ne;
  // session_init
  transcribe_status session_status = TRANSCRIBE_OK;
  bool session_leaves_session_on_failure = true;
  Throw session_throws = Throw::nothing;
  // run: fills the result through `fill` (may be empty), then answers run_status
  std::function<void(transcribe_session&)> fill;
  transcribe_status run_status = TRANSCRIBE_OK;
  Throw run_throws = Throw::nothing;
  // accepts_ext / validate_run
  std::vector<std::uint32_t> accepted_tags;
  transcribe_status validate_status = TRANSCRIBE_OK;

  // Calls in order: "load", "session_init", "run", "accepts_ext", "validate_run", "model_free",
  // "session_free".
  std::vector<std::string> calls;
  transcribe_model_params last_model_params{};
  transcribe_session_params last_session_params{};
  transcribe_run_params last_run_params{};
  std::int32_t last_n_samples = 0;
  std::vector<float> last_weight;  // host copy of the loaded weight
};

StubScript& stub_script();

// The stub family's load function, as a table row names it.
transcribe_status stub_load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out);

// The stub rows: "stub" (every operation), "stub_no_load" (name only) and "stub_run_only" (load,
// and sessions without a run).
std::span<const ArchitectureEntry> stub_architectures();

// Installs the stub rows as the table loads use and a fresh script; restores both when it ends.
class StubScope {
 public:
  StubScope();
  ~StubScope();
  StubScope(const StubScope&) = delete;
  StubScope& operator=(const StubScope&) = delete;

 private:
  std::span<const ArchitectureEntry> previous_;
};

// A stub model and session built directly (without a file), for tests of the run path and the
// result getters.
struct StubModel : transcribe_model {
  ~StubModel() override;
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;
  bool accepts_ext(std::int32_t context, std::uint32_t tag) const override;

  ggml_context* weights = nullptr;
  ModelWeights weight_buffer;
  bool sessions_run = true;  // false: its sessions have no run operation
};

struct StubSession : transcribe_session {
  ~StubSession() override;
  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status validate_run(const transcribe_run_params& params) override;
};

// A session that offers no operation of its own, as a family without a run would.
struct RunlessStubSession : transcribe_session {
  ~RunlessStubSession() override;
};

// A model of the "stub" row with the given capabilities, not loaded from any file.
StubModel* make_stub_model();

}  // namespace transcribe::testing
