/*
 * Serves three model table rows whose load, session and run operations do no inference: they note
 * their name in one shared script, keep the parameters they were given, and then return the status
 * or throw the exception that the script holds. A load function builds a StubModel, the model
 * hands out one of two session kinds, and the session answers the runs. The script is one
 * function-local static, so models and sessions across the process share it, and their destructors
 * write to it too. StubScope puts the rows into the engine's table and clears the script on entry
 * and again on exit.
 */
#include "speech-engine/families/stub/stub_family.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace transcribe::testing {
namespace {

// The integer case throws something not derived from std::exception, so a handler for
// std::exception alone does not catch it. The operation name reaches only the runtime_error text,
// for example "stub load failed".
void maybe_throw(Throw what, const char* operation) {
  switch (what) {
    case Throw::nothing: return;
    case Throw::bad_alloc: throw std::bad_alloc();
    case Throw::runtime_error: throw std::runtime_error(std::string("stub ") + operation + " failed");
    case Throw::integer: throw 42;
  }
}

// Loads a model of either stub row; `sessions_run` tells them apart.
transcribe_status load_stub_model(ModelLoadContext& context, const transcribe_model_params& params,
                                  transcribe_model** out, bool sessions_run) {
  StubScript& script = stub_script();
  script.calls.push_back("load");
  script.last_model_params = params;
  const std::int64_t start = ggml_time_us();
  auto* model = new StubModel;
  model->sessions_run = sessions_run;
  model->variant = context.variant.empty() ? "stub-default" : context.variant;
  model->capabilities.sample_rate = 16000;
  model->capabilities.features = 0x8;
  // Stored at once, as a family that throws half-way leaves it for the entry to free.
  *out = model;
  // Returns made once the model exists go through here, so the script decides whether a failed
  // load leaves its model in *out. An exception bypasses it, and the model then stays in *out.
  auto finish = [&](transcribe_status status) {
    if (status != TRANSCRIBE_OK && !script.load_leaves_model_on_failure) {
      delete model;
      *out = nullptr;
    }
    return status;
  };
  if (transcribe_status status = transcribe_read_capabilities(context.gguf(), model->capabilities);
      status != TRANSCRIBE_OK) {
    return finish(status);
  }
  if (transcribe_status status = transcribe_read_languages(context.gguf(), *model); status != TRANSCRIBE_OK) {
    return finish(status);
  }
  if (transcribe_status status = transcribe_init_backends(params.backend, params.gpu_device, "stub", model->backends);
      status != TRANSCRIBE_OK) {
    return finish(status);
  }
  model->primary_backend = model->backends.primary;
  model->backend_name = ggml_backend_name(model->primary_backend);
  if (script.weight_name != nullptr) {
    // With no_alloc set to true this creates tensor descriptions without data. The context goes
    // straight into the model, so the model's destructor frees it on the failure paths below.
    gguf_context* gguf = gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model->weights});
    if (gguf == nullptr) {
      return finish(TRANSCRIBE_ERR_GGUF_LOAD);
    }
    const ggml_type allowed[] = {GGML_TYPE_F32};
    ggml_tensor* weight =
        transcribe_get_tensor_checked(model->weights, script.weight_name, allowed, script.weight_ne, "stub");
    transcribe_status status = TRANSCRIBE_OK;
    if (weight == nullptr) {
      status = TRANSCRIBE_ERR_GGUF_LOAD;
    } else {
      status = transcribe_load_gguf_weights(context.path.c_str(), gguf, model->weights, model->primary_backend, "stub",
                                            model->weight_buffer);
    }
    if (status == TRANSCRIBE_OK) {
      // Only F32 passed the check above, so the element count sizes a float vector that holds
      // exactly ggml_nbytes.
      script.last_weight.resize(static_cast<std::size_t>(ggml_nelements(weight)));
      ggml_backend_tensor_get(weight, script.last_weight.data(), 0, ggml_nbytes(weight));
    }
    // Freed before the status is looked at, so success and failure both release it. The tensor
    // context is separate and stays with the model.
    gguf_free(gguf);
    if (status != TRANSCRIBE_OK) {
      return finish(status);
    }
  }
  // Comes after the weights are loaded, so a scripted exception leaves a fully built model in
  // *out.
  maybe_throw(script.load_throws, "load");
  model->load_time_us = ggml_time_us() - start;
  return finish(script.load_status);
}

transcribe_status load_runless_stub(ModelLoadContext& context, const transcribe_model_params& params,
                                    transcribe_model** out) {
  return load_stub_model(context, params, out, false);
}

// make_stub_model points at index 0, so the row with every operation must stay first.
const ArchitectureEntry kStubRows[] = {
    {.name = "stub", .load = &stub_load},
    {.name = "stub_no_load"},
    {.name = "stub_run_only", .load = &load_runless_stub},
};

}  // namespace

transcribe_status stub_load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  return load_stub_model(context, params, out, true);
}

StubScript& stub_script() {
  static StubScript script;
  return script;
}

std::span<const ArchitectureEntry> stub_architectures() { return kStubRows; }

// previous_ takes the old table before the script is cleared. The old script is not saved: a
// nested scope gives the outer one its rows back, but with a default script.
StubScope::StubScope() : previous_(transcribe::detail::set_architectures(kStubRows)) { stub_script() = StubScript{}; }

StubScope::~StubScope() {
  transcribe::detail::set_architectures(previous_);
  stub_script() = StubScript{};
}

StubModel::~StubModel() {
  stub_script().calls.push_back("model_free");
  // The loaded data is released before the context whose tensors refer to it.
  weight_buffer.reset();
  if (weights != nullptr) {
    ggml_free(weights);
  }
}

transcribe_status StubModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  StubScript& script = stub_script();
  script.calls.push_back("session_init");
  script.last_session_params = params;
  transcribe_session* session = nullptr;
  if (sessions_run) {
    session = new StubSession;
  } else {
    session = new RunlessStubSession;
  }
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // n_ctx is read only when the caller's struct is large enough: a struct_size of 16 gives 0,
  // while 20 gives the caller's value.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // This path leaves *out unwritten, records "session_free" through the destructor, and returns
  // before session_throws is consulted.
  if (script.session_status != TRANSCRIBE_OK && !script.session_leaves_session_on_failure) {
    delete session;
    return script.session_status;
  }
  *out = session;
  maybe_throw(script.session_throws, "session_init");
  return script.session_status;
}

// The call is recorded even when the answer is no. An empty accepted_tags refuses every tag, and a
// listed tag is still refused outside the run context.
bool StubModel::accepts_ext(std::int32_t context, std::uint32_t tag) const {
  StubScript& script = stub_script();
  script.calls.push_back("accepts_ext");
  return context == TRANSCRIBE_EXT_CONTEXT_RUN &&
         std::find(script.accepted_tags.begin(), script.accepted_tags.end(), tag) != script.accepted_tags.end();
}

StubSession::~StubSession() { stub_script().calls.push_back("session_free"); }

transcribe_status StubSession::run(const float* /*pcm*/, std::int32_t n_samples, const transcribe_run_params& params) {
  StubScript& script = stub_script();
  script.calls.push_back("run");
  script.last_run_params = params;
  script.last_n_samples = n_samples;
  // Runs before the throw and the status, so a failing run can leave a filled result behind.
  if (script.fill) {
    script.fill(*this);
  }
  maybe_throw(script.run_throws, "run");
  return script.run_status;
}

transcribe_status StubSession::validate_run(const transcribe_run_params& /*params*/) {
  StubScript& script = stub_script();
  script.calls.push_back("validate_run");
  return script.validate_status;
}

RunlessStubSession::~RunlessStubSession() { stub_script().calls.push_back("session_free"); }

// The caller owns the model. It has no backends and no weights, and sessions_run keeps its default
// of true.
StubModel* make_stub_model() {
  auto* model = new StubModel;
  model->architecture = &kStubRows[0];
  model->capabilities.sample_rate = 16000;
  return model;
}

}  // namespace transcribe::testing
