/*
 * Keeps each call to a single answer through a state that all copies of its resolver share.
 */
#include "desktop/bridge/call.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "support/base/catch_all.h"

namespace hesk::bridge {

struct Resolver::State {
  std::string name;
  Deliver deliver;
  std::mutex mutex;
  bool answered = false;

  // Runs when the last copy is gone, so it needs no lock. Exceptions are caught because one
  // leaving a destructor would end the program.
  ~State() {
    if (answered || !deliver) return;
    support::run_catching([&] { deliver(std::unexpected(fmt::format("{} ended without an answer", name))); });
  }
};

Resolver::Resolver(std::string name, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->deliver = std::move(deliver);
}

void Resolver::resolve(Answer answer) const {
  {
    // Released before deliver runs, so a callback that comes back to this resolver does not
    // deadlock.
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
  }
  state_->deliver(std::move(answer));
}

bool Resolver::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

CallHandler answer_at_once(std::function<Answer(const Call& call)> body) {
  return [body = std::move(body)](Call& call) {
    call.resolver.resolve(body(call));
    return true;
  };
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace hesk::bridge
