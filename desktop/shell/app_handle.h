#pragma once
// What every command, callback and task reaches the program through: the shell (windows, tray,
// events to the pages, posts to the event-loop thread), the managed states (one object per type,
// registered at start-up), the two task pools and the clock. A small value, copied into every
// callback and thread; what it points at lives until the process ends.

#include <memory>
#include <optional>
#include <source_location>

#include "platform/shell/shell.h"
#include "platform/shell/shell_app_events.h"
#include "support/events/managed_state.h"
#include "support/runtime/executor.h"
#include "support/time/clock.h"

namespace hesk::shell {

struct AppServices {
  std::shared_ptr<platform::Shell> shell;
  std::shared_ptr<support::ManagedState> states;
  std::shared_ptr<support::Executor> executor;
  std::shared_ptr<support::BlockingPool> blocking;
  std::shared_ptr<support::Clock> clock;
};

class WeakAppHandle;

class AppHandle {
 public:
  // Every member of `services` must be set.
  explicit AppHandle(AppServices services);

  platform::Shell& shell() const { return *services_->shell; }
  // Events to every window, for code written against support::AppEvents.
  support::AppEvents& events() const { return services_->events; }
  support::ManagedState& states() const { return *services_->states; }
  support::Executor& executor() const { return *services_->executor; }
  support::BlockingPool& blocking_pool() const { return *services_->blocking; }
  support::Clock& clock() const { return *services_->clock; }
  const std::shared_ptr<support::Clock>& shared_clock() const { return services_->clock; }

  // The managed object of type T; panics, naming the type, when none was registered.
  template <class T>
  std::shared_ptr<T> state(std::source_location where = std::source_location::current()) const {
    return services_->states->state<T>(where);
  }
  // The managed object of type T, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return services_->states->try_state<T>();
  }

 private:
  friend class WeakAppHandle;
  struct Held {
    explicit Held(AppServices services);
    std::shared_ptr<platform::Shell> shell;
    std::shared_ptr<support::ManagedState> states;
    std::shared_ptr<support::Executor> executor;
    std::shared_ptr<support::BlockingPool> blocking;
    std::shared_ptr<support::Clock> clock;
    platform::ShellAppEvents events;
  };
  explicit AppHandle(std::shared_ptr<Held> held) : services_(std::move(held)) {}
  std::shared_ptr<Held> services_;
};

// For handlers the shell itself keeps (tray clicks, the command handler): holding the handle there
// would make the shell keep itself alive. Gives the handle while the program still holds it.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : held_(app.services_) {}
  std::optional<AppHandle> lock() const {
    if (auto held = held_.lock()) return AppHandle(std::move(held));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppHandle::Held> held_;
};

}  // namespace hesk::shell
