#include "platform/shell/command.h"

#include <mutex>
#include <utility>

namespace hesk::platform {

struct Resolver::State {
  std::mutex mutex;
  bool answered = false;
  Deliver deliver;
};

Resolver::Resolver(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

bool Resolver::resolve(support::json::Value reply) { return answer(CommandAnswer{false, std::move(reply)}); }

bool Resolver::reject(support::json::Value rejection) { return answer(CommandAnswer{true, std::move(rejection)}); }

bool Resolver::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

bool Resolver::answer(CommandAnswer answer) {
  Deliver deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
    deliver = std::move(state_->deliver);
  }
  // Outside the lock: the receiver may look at answered() or answer other calls.
  if (deliver) deliver(std::move(answer));
  return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace hesk::platform
