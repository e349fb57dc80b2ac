#include "speech-engine/core/compute/backend_abort.h"

#include "speech-engine/core/model/session.h"

#include "ggml-backend.h"

namespace transcribe {

namespace {

// The session whose run holds this thread; null outside a run.
thread_local transcribe_session* running_session = nullptr;

bool ask_running_session(void* /*unused*/) {
  transcribe_session* session = running_session;
  if (session == nullptr) {
    return false;
  }
  // A stop already given holds for the rest of the run, so a graph computed after the one that
  // stopped ends at once too, without asking the caller again.
  return session->aborted || session->check_abort();
}

}  // namespace

void transcribe_install_backend_abort(const std::vector<ggml_backend_t>& backends) {
  for (ggml_backend_t backend : backends) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    void* procedure =
        reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback") : nullptr;
    if (procedure != nullptr) {
      reinterpret_cast<ggml_backend_set_abort_callback_t>(procedure)(backend, &ask_running_session, nullptr);
    }
  }
}

BackendAbortScope::BackendAbortScope(transcribe_session* session) noexcept : previous_(running_session) {
  running_session = session;
}

BackendAbortScope::~BackendAbortScope() { running_session = previous_; }

}  // namespace transcribe
