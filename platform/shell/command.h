#pragma once
// Calls of the program's own UI commands from the pages. The shell hands each call to one
// handler on its event-loop thread; the handler answers through the call's resolver, at once or
// later from another thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json/value.h"

namespace hesk::platform {

// A page passes either one JSON value (an object of camelCase arguments, as a rule) or raw bytes.
using CommandPayload = std::variant<support::json::Value, std::vector<std::uint8_t>>;

struct CommandAnswer {
  bool rejected = false;
  support::json::Value value;  // the reply, or the rejection
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// The answer channel of one call. Copies share it; it may be moved to any thread; only the first
// answer counts.
class Resolver {
 public:
  using Deliver = std::function<void(CommandAnswer)>;
  // `deliver` receives the first answer, on the thread that gives it.
  explicit Resolver(Deliver deliver);

  // Each is false, and does nothing, when the call was already answered.
  bool resolve(support::json::Value reply);
  bool reject(support::json::Value rejection);
  bool answered() const;

 private:
  bool answer(CommandAnswer answer);

  struct State;
  std::shared_ptr<State> state_;
};

struct CommandInvocation {
  std::string name;  // as the page sent it
  CommandPayload payload;
  std::string window;  // label of the calling window
  Resolver resolver;
};

// Takes the call and answers true (the call is or will be answered) or false (not one of the
// program's commands: the shell then rejects it with command_not_found_text).
using CommandHandler = std::function<bool(CommandInvocation)>;

// The rejection of a call that no handler took.
std::string command_not_found_text(std::string_view name);

}  // namespace hesk::platform
