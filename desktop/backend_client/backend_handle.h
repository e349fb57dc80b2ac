#pragma once
// The running backend as its one owner holds it: our own child process, or an external service
// reached by URL. Releasing the handle stops the child.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend_client/backend_process.h"
#include "desktop/backend_client/endpoint.h"
#include "support/time/clock.h"

namespace hesk::backend_client {

// How long a child may take to end after it was asked to.
inline constexpr std::chrono::seconds kBackendStopGrace{3};
// How long we wait for a child to vanish after SIGKILL. It ends at once unless the kernel holds
// it in an uninterruptible wait; the stop runs while the handle's state is locked, so it must
// not wait for that without a bound. The process reaper collects such a child later.
inline constexpr std::chrono::seconds kBackendKillWait{5};

class BackendHandle {
 public:
  static BackendHandle child(std::unique_ptr<BackendProcess> process, std::string base_url, std::string secret,
                             std::shared_ptr<support::Clock> clock);
  static BackendHandle external(std::string base_url, std::string secret);

  BackendHandle(BackendHandle&& other) noexcept;
  // Stops what this handle held before taking the other's.
  BackendHandle& operator=(BackendHandle&& other) noexcept;
  BackendHandle(const BackendHandle&) = delete;
  BackendHandle& operator=(const BackendHandle&) = delete;
  ~BackendHandle();

  // A new copy of the base URL and secret.
  BackendEndpoint endpoint() const { return endpoint_; }
  bool is_child() const { return process_ != nullptr; }
  // The child's process id; none for an external backend or a released handle.
  std::optional<int> child_pid() const;

  // Stops the backend now (see stop_backend); the handle then holds nothing to stop.
  void release();

 private:
  BackendHandle(std::unique_ptr<BackendProcess> process, BackendEndpoint endpoint,
                std::shared_ptr<support::Clock> clock, bool external);

  std::unique_ptr<BackendProcess> process_;
  BackendEndpoint endpoint_;
  std::shared_ptr<support::Clock> clock_;
  bool external_ = false;  // an external handle not yet released
};

// What releasing a handle does. External: one log line. Child: SIGTERM, up to 3 s for it to
// end, then SIGKILL and up to 5 s more; the way it ended is logged. Never fails.
void stop_backend(BackendProcess& process, support::Clock& clock);

}  // namespace hesk::backend_client
