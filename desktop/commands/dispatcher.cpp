#include "desktop/commands/dispatcher.h"

#include "desktop/commands/log_targets.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/shell/logging/panic_guard.h"
#include "support/base/panic.h"
#include "support/log/log.h"

namespace hesk::commands {

struct Dispatcher::Shared {
  struct Slot {
    CommandBody body;  // empty: not bound yet
    RecordChecks checks;
  };

  explicit Shared(const shell::AppHandle& app_handle) : app(app_handle), slots(command_table().size()) {}

  // Weakly: the shell keeps the dispatcher, and the application keeps the shell.
  shell::WeakAppHandle app;
  std::vector<Slot> slots;
  // Synchronous bodies rely on running one at a time, whichever thread a shell calls from.
  std::mutex sync_arms;

  // Takes the arguments and runs the body; a panic in the body is caught by the guard (which
  // logs and reports it) and becomes a rejection.
  platform::CommandAnswer settle(std::size_t index, const platform::CommandPayload& payload) const {
    const CommandSpec& spec = command_table()[index];
    const Slot& slot = slots[index];
    platform::CommandAnswer answer{true, support::json::Value(unanswered_text(spec.name))};
    std::optional<shell::AppHandle> held = app.lock();
    if (!held) return answer;  // the program is ending
    shell::run_guarded_callback(fmt::format("command.{}", spec.name), [&] {
      auto args = take_arguments(spec, payload, slot.checks);
      if (!args) {
        answer = {true, support::json::Value(std::move(args.error()))};
        return;
      }
      if (!slot.body) {
        answer = {true, support::json::Value(kNotAvailableText)};
        return;
      }
      CommandContext context{*held, spec.name, *args};
      auto result = slot.body(context);
      answer = result ? platform::CommandAnswer{false, std::move(*result)}
                      : platform::CommandAnswer{true, support::json::Value(std::move(result.error()))};
    });
    return answer;
  }
};

std::string unanswered_text(std::string_view command) { return fmt::format("{} ended without an answer", command); }

namespace {

void give(const platform::Resolver& resolver, platform::CommandAnswer answer) {
  if (answer.rejected) {
    resolver.reject(std::move(answer.value));
  } else {
    resolver.resolve(std::move(answer.value));
  }
}

}  // namespace

Dispatcher::Dispatcher(const shell::AppHandle& app) : shared_(std::make_shared<Shared>(app)) {}

void Dispatcher::bind(std::string_view name, CommandBody body, RecordChecks checks) {
  auto index = find_command(name);
  if (!index) support::panic(fmt::format("no command {} to bind", name));
  Shared::Slot& slot = shared_->slots[*index];
  if (slot.body) support::panic(fmt::format("command {} is bound twice", name));
  if (!body) support::panic(fmt::format("command {} bound to an empty body", name));
  slot.body = std::move(body);
  slot.checks = std::move(checks);
}

bool Dispatcher::bound(std::string_view name) const {
  auto index = find_command(name);
  return index && static_cast<bool>(shared_->slots[*index].body);
}

bool Dispatcher::dispatch_command(platform::CommandInvocation call) const {
  auto index = find_command(call.name);
  if (!index) return false;
  const CommandSpec& spec = command_table()[*index];
  if (spec.kind != CommandKind::async) {
    platform::CommandAnswer answer;
    {
      std::lock_guard lock(shared_->sync_arms);
      answer = shared_->settle(*index, call.payload);
    }
    give(call.resolver, std::move(answer));
    return true;
  }
  // The task owns the call from here on; this copy of the resolver only answers a task that
  // never ran. The task holds the dispatcher only while the body runs and answers after letting
  // go, so the last hold on the program's services is never dropped on one of its own workers.
  platform::Resolver resolver = call.resolver;
  std::optional<shell::AppHandle> app = shared_->app.lock();
  bool started = app && app->executor().execute(
                            [weak = std::weak_ptr<const Shared>(shared_), index = *index, call = std::move(call)] {
                              platform::CommandAnswer answer{true, support::json::Value(unanswered_text(call.name))};
                              if (auto shared = weak.lock()) answer = shared->settle(index, call.payload);
                              give(call.resolver, std::move(answer));
                            });
  if (!started) {
    support::log::warn(kCommandsLog, fmt::format("[commands] {} not started: the task pool has stopped", spec.name));
    resolver.reject(support::json::Value(unanswered_text(spec.name)));
  }
  return true;
}

platform::CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  if (!dispatcher) support::panic("a command handler needs its dispatcher");
  return [dispatcher = std::move(dispatcher)](platform::CommandInvocation call) {
    return dispatcher->dispatch_command(std::move(call));
  };
}

}  // namespace hesk::commands
