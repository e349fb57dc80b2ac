#include "support/base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "support/base/spawn_thread.h"

namespace support {

namespace {

// The one process-wide hook chain. Never destroyed, so a thread that panics while the process
// exits still finds it.
struct HookChain {
  std::mutex mutex;
  std::shared_ptr<const PanicHook> hook;           // null: the default hook
  std::shared_ptr<const PanicExitHook> exit_hook;  // null: none
};

HookChain& hook_chain() {
  static HookChain* chain = new HookChain;
  return *chain;
}

// Set while this thread runs the hook chain: a panic raised by a hook must not run the chain again.
thread_local bool running_hook = false;

void write_stderr(const std::string& text) {
  // One fwrite per report keeps reports from different threads from interleaving.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void abort_with(const std::string& text) {
  write_stderr(text);
  std::abort();
}

std::shared_ptr<const PanicHook> current_hook() {
  auto& chain = hook_chain();
  std::lock_guard lock(chain.mutex);
  return chain.hook;
}

// Runs the chain on this thread. The chain's lock is not held while the hook runs, so hooks on
// several threads run at once and a hook may itself read or replace the chain.
void run_hook_chain(const PanicInfo& info) {
  if (running_hook) {
    abort_with(fmt::format("thread '{}' panicked while running the panic hook, {}\naborting\n", info.thread_name,
                           info.message()));
  }
  running_hook = true;
  auto hook = current_hook();
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (const std::exception& e) {
    abort_with(fmt::format("thread '{}': the panic hook threw ({}) while reporting: {}\naborting\n", info.thread_name,
                           e.what(), info.message()));
  } catch (...) {
    abort_with(fmt::format("thread '{}': the panic hook threw while reporting: {}\naborting\n", info.thread_name,
                           info.message()));
  }
  running_hook = false;
}

template <class Hook>
void store_hook(std::shared_ptr<const Hook> HookChain::*slot, Hook hook) {
  auto shared = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  auto& chain = hook_chain();
  std::lock_guard lock(chain.mutex);
  chain.*slot = std::move(shared);
}

template <class Hook>
std::shared_ptr<const Hook> remove_hook(std::shared_ptr<const Hook> HookChain::*slot) {
  auto& chain = hook_chain();
  std::lock_guard lock(chain.mutex);
  return std::exchange(chain.*slot, nullptr);
}

PanicLocation location_of(const std::source_location& where) {
  return PanicLocation{where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column())};
}

}  // namespace

std::string PanicLocation::display() const { return fmt::format("{}:{}:{}", file, line, column); }

std::string PanicInfo::message() const {
  std::string text = "panicked at " + location.display();
  if (payload) {
    text += ":\n";
    text += *payload;
  }
  return text;
}

Panic::Panic(PanicInfo info) : info_(std::move(info)), what_(info_.message()) {}

void default_panic_hook(const PanicInfo& info) {
  write_stderr(fmt::format("thread '{}' {}\n", info.thread_name, info.message()));
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{location_of(where), std::move(message), current_thread_name()};
  run_hook_chain(info);
  throw Panic(std::move(info));
}

void set_panic_hook(PanicHook hook) { store_hook(&HookChain::hook, std::move(hook)); }

PanicHook take_panic_hook() {
  std::shared_ptr<const PanicHook> taken = remove_hook(&HookChain::hook);
  if (!taken) return default_panic_hook;
  // The shared pointer keeps the hook alive for any thread still running it.
  return [taken](const PanicInfo& info) { (*taken)(info); };
}

void reset_panic_hook_for_tests() {
  set_panic_hook(nullptr);
  set_panic_exit_hook(nullptr);
}

void set_panic_exit_hook(PanicExitHook hook) { store_hook(&HookChain::exit_hook, std::move(hook)); }

PanicExitHook take_panic_exit_hook() {
  std::shared_ptr<const PanicExitHook> taken = remove_hook(&HookChain::exit_hook);
  if (!taken) return {};
  return [taken] { (*taken)(); };
}

void run_panic_exit_hook() noexcept {
  std::shared_ptr<const PanicExitHook> hook;
  {
    auto& chain = hook_chain();
    std::lock_guard lock(chain.mutex);
    hook = chain.exit_hook;
  }
  if (!hook) return;
  try {
    (*hook)();
  } catch (...) {
    // The process is ending on a panic already; a report that could not be sent is lost.
  }
}

PanicInfo panic_info_from_current_exception(std::source_location where) {
  PanicInfo info{location_of(where), std::nullopt, current_thread_name()};
  auto in_flight = std::current_exception();
  if (!in_flight) {
    info.payload = "no exception was in flight";
  } else {
    try {
      std::rethrow_exception(in_flight);
    } catch (const Panic& p) {
      return p.info();  // its hook already ran
    } catch (const std::exception& e) {
      info.payload = e.what();
    } catch (...) {
      // Not text: reported by location only.
    }
  }
  run_hook_chain(info);
  return info;
}

}  // namespace support
