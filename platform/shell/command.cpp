/*
 * Carries the answer of one call from whichever Resolver copy gives it first to the function that
 * delivers it. The answering methods wrap their argument in a CommandAnswer and meet in give(),
 * which claims the call under the mutex and delivers after letting go of it. If no copy answers,
 * the destructor of the shared State sends the rejection.
 */
#include "platform/shell/command.h"

#include <mutex>
#include <utility>

#include "support/base/catch_all.h"

namespace hesk::platform {

struct Resolver::State {
  std::string name;
  std::mutex mutex;
  bool answered = false;
  Deliver deliver;

  // Runs when no Resolver copy is left to reach the fields, so it reads them without the mutex.
  // Delivery is wrapped because an exception that leaves a destructor ends the program.
  ~State() {
    if (answered || !deliver) return;
    // The last copy went without an answer; the page still hears of it.
    support::run_catching([&] {
      deliver(CommandAnswer{true, support::json::Value(name + " ended without an answer")});
    });
  }
};

Resolver::Resolver(std::string name, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->deliver = std::move(deliver);
}

bool Resolver::resolve(support::json::Value reply) const { return give(CommandAnswer{false, std::move(reply)}); }

bool Resolver::reject(support::json::Value rejection) const { return give(CommandAnswer{true, std::move(rejection)}); }

bool Resolver::answer(support::Result<support::json::Value> result) const {
  if (!result) return reject(support::json::Value(std::move(result.error())));
  return resolve(std::move(*result));
}

bool Resolver::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

bool Resolver::give(CommandAnswer answer) const {
  Deliver deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    // Set before delivery, so a second answer that arrives meanwhile, even from inside deliver,
    // gets false.
    state_->answered = true;
    deliver = std::move(state_->deliver);
  }
  // Outside the lock: the receiver may look at answered() or answer other calls.
  if (deliver) deliver(std::move(answer));
  return true;
}

CommandHandler answer_at_once(std::function<support::Result<support::json::Value>(const CommandInvocation&)> body) {
  return [body = std::move(body)](CommandInvocation call) {
    // An error from the body becomes a rejection here, so the handler still reports the call as
    // taken.
    call.resolver.answer(body(call));
    return true;
  };
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string rejection_text(const support::json::Value& rejection) {
  if (auto text = rejection.as_string()) return std::string(*text);
  return rejection.dump();
}

}  // namespace hesk::platform
