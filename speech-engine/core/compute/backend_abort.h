#pragma once
// A session's abort callback inside the graphs it computes. The back ends belong to the model and
// are shared by all its sessions, which may run on different threads at the same time, so a
// callback set on a back end for one run would be seen (and taken away) by another session's run.
// Instead every back end that takes an abort callback gets one fixed callback when the model's
// set is filled, and that callback asks the session whose run holds the calling thread: the back
// ends ask it on the thread that called the compute (the CPU back end from its first worker, which
// is the caller's thread). A graph computed on any other thread is never stopped by it.

struct transcribe_session;

namespace transcribe {

struct BackendSet;

// Gives every back end of the set whose registry answers "ggml_backend_set_abort_callback" the
// engine's callback. Called while the set is filled, before any session can use it.
void transcribe_install_backend_abort(const BackendSet& set);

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
