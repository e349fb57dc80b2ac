/*
 * Frees ggml back ends, buffers and schedulers through one shared wrapper that runs the ggml call
 * in a try block and turns an exception into a logged warning naming that call.
 */
#include "speech-engine/core/compute/contained_release.h"

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"

#include <stdexcept>

namespace transcribe {

namespace {

// Runs the release and contains whatever it (or the teardown fault switch) throws.
template <typename Release>
void contained(const char* what, Release&& release) noexcept {
  try {
    release();
    // Checked after the release has run, so the injected throw reaches the handlers below with the
    // object already freed.
    if (transcribe_getenv_nonempty("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr) {
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& error) {
    transcribe_log(TRANSCRIBE_LOG_WARNING, "%s threw during teardown (contained; resource may leak): %s", what,
                   error.what());
  } catch (...) {
    // Without this handler, a thrown value not derived from std::exception would hit the noexcept
    // boundary and end the process.
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "%s threw an unknown exception during teardown (contained; resource may leak)", what);
  }
}

}  // namespace

void transcribe_free_backend(ggml_backend_t backend) noexcept {
  if (backend != nullptr) {
    contained("ggml_backend_free", [&] { ggml_backend_free(backend); });
  }
}

void transcribe_free_buffer(ggml_backend_buffer_t buffer) noexcept {
  // The handle comes by value, so the caller's copy dangles afterwards; ModelWeights::reset nulls
  // its own, which makes a repeated reset a no-op here.
  if (buffer != nullptr) {
    contained("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
  }
}

void transcribe_free_sched(ggml_backend_sched_t sched) noexcept {
  if (sched != nullptr) {
    contained("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
  }
}

}  // namespace transcribe
