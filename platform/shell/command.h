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

#include "support/base/result.h"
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
// answer counts. When the last copy goes without an answer, the call is rejected with
// "<name> ended without an answer", so a handler that fails on the way never leaves a page
// waiting.
class Resolver {
 public:
  using Deliver = std::function<void(CommandAnswer)>;
  // `name` is the command's, for that rejection; `deliver` receives the first answer, on the
  // thread that gives it.
  Resolver(std::string name, Deliver deliver);

  // Each is false, and does nothing, when the call was already answered.
  bool resolve(support::json::Value reply) const;
  bool reject(support::json::Value rejection) const;
  // A value resolves; an error sentence rejects as a JSON string.
  bool answer(support::Result<support::json::Value> result) const;
  bool answered() const;

 private:
  bool give(CommandAnswer answer) const;

  struct State;
  std::shared_ptr<State> state_;
};

struct CommandInvocation {
  std::string name;  // as the page sent it
  CommandPayload payload;
  std::string window;  // label of the calling window
  Resolver resolver;

  // The JSON payload; null for a raw byte body.
  const support::json::Value* json() const { return std::get_if<support::json::Value>(&payload); }
};

// Takes the call and answers true (the call is or will be answered) or false (not one of the
// program's commands: the shell then rejects it with command_not_found_text).
using CommandHandler = std::function<bool(CommandInvocation)>;

// A handler whose body answers before it returns; it takes every name.
CommandHandler answer_at_once(std::function<support::Result<support::json::Value>(const CommandInvocation&)> body);

// The rejection of a call that no handler took.
std::string command_not_found_text(std::string_view name);

// The sentence a page's promise rejects with: a string rejection is its own text; any other
// value is its compact JSON text, so the page always gets a sentence.
std::string rejection_text(const support::json::Value& rejection);

}  // namespace hesk::platform
