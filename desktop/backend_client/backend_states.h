#pragma once
// The two pieces of shared state that describe the running backend: its endpoint, which every
// request copies, and the handle that owns the child. The shell registers one of each.

#include <expected>
#include <optional>
#include <string>

#include "desktop/backend_client/backend_handle.h"
#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/sync/mutex.h"

namespace hesk::backend_client {

// The current endpoint; empty until a backend has been recorded.
struct BackendState {
  support::Mutex<std::optional<BackendEndpoint>> endpoint;
};

// The current handle; empty until a backend has been recorded. Requests never lock it.
struct BackendHandleState {
  support::Mutex<std::optional<BackendHandle>> handle;
};

// A copy of the current endpoint. Errors: "lock failed" (poisoned), "backend not started".
support::Result<BackendEndpoint> current_backend_endpoint(BackendState& state);

// Makes `handle` the current backend: the endpoint is written first, so new requests go to the
// new backend at once; then, under the handle lock, the previous handle is released (which
// stops its child, up to a few seconds) and the new one stored. Returns the new endpoint.
BackendEndpoint replace_backend(BackendState& state, BackendHandleState& handles, BackendHandle handle);

// What takes a freshly started backend into the shared state. The shell's version also writes
// the backend pid file; StateRecorder only replaces the two states.
class BackendRecorder {
 public:
  virtual ~BackendRecorder() = default;
  virtual BackendEndpoint record_backend_pid(BackendHandle handle) = 0;
};

class StateRecorder final : public BackendRecorder {
 public:
  StateRecorder(BackendState& state, BackendHandleState& handles) : state_(state), handles_(handles) {}
  BackendEndpoint record_backend_pid(BackendHandle handle) override {
    return replace_backend(state_, handles_, std::move(handle));
  }

 private:
  BackendState& state_;
  BackendHandleState& handles_;
};

}  // namespace hesk::backend_client
