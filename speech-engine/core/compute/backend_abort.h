#pragma once
// A session's abort callback inside the graphs it computes. Every back end that takes an abort
// callback gets one fixed callback when it starts (the model's set when it is filled, a session's
// own back ends when the session starts them), and that callback asks the session whose run holds
// the calling thread: the back ends ask it on the thread that called the compute (the CPU back end
// from its first worker, which is the caller's thread). A graph computed on any other thread is
// never stopped by it, so load-time computes on the model's back ends are never stopped either.

#include "ggml-backend.h"

#include <vector>

struct transcribe_session;

namespace transcribe {

// Gives every back end whose registry answers "ggml_backend_set_abort_callback" the engine's
// callback. Called when the back ends start, before any run can compute on them.
void transcribe_install_backend_abort(const std::vector<ggml_backend_t>& backends);

// For its lifetime, graphs computed on this thread ask `session` whether to stop: once its aborted
// flag is set they stop at once, otherwise through transcribe_session::check_abort, which sets it.
// One run per session at a time; scopes may nest (the inner one's session is asked).
class BackendAbortScope {
 public:
  explicit BackendAbortScope(transcribe_session* session) noexcept;
  ~BackendAbortScope();
  BackendAbortScope(const BackendAbortScope&) = delete;
  BackendAbortScope& operator=(const BackendAbortScope&) = delete;

 private:
  transcribe_session* previous_;
};

}  // namespace transcribe
