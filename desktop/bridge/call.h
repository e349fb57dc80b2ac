#pragma once
// A page's call as the core sees it: a command of the catalogue (`invoke`) or a built-in shell
// operation (`call`), with the label of the window that made it and the way to answer it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::bridge {

// A call's answer: its JSON value, or the sentence the page's promise rejects with.
using Answer = support::Result<support::json::Value>;

// Answers one call, once, from any thread; copies share the call and later answers are
// ignored. When the last copy goes without an answer the page gets "<name> ended without an
// answer", so a handler that fails on the way never leaves a page waiting.
class Resolver {
 public:
  using Deliver = std::function<void(Answer)>;
  Resolver(std::string name, Deliver deliver);

  void resolve(Answer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;           // the command, or the operation "area:name"
  support::json::Value args;  // as the page sent them: an object from every page of ours
  std::string label;          // the calling window, known by its token
  Resolver resolver;
};

// Takes calls on the event-loop thread, one at a time, and answers each through its resolver:
// before returning, or later from any thread (a copy of the resolver may go to a task). Returns
// false, without answering, for a name it does not handle: the bridge then answers
// "Command <name> not found".
using CallHandler = std::function<bool(Call& call)>;
// The core's commands (a page's invoke) and the shell's built-in operations (a page's call,
// after the capability check) are both answered this way.
using InvokeHandler = CallHandler;
using ShellOperations = CallHandler;

// A handler for bodies that answer before they return; it handles every name.
CallHandler answer_at_once(std::function<Answer(const Call& call)> body);

std::string not_found_text(std::string_view name);

}  // namespace hesk::bridge
