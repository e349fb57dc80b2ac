#pragma once
// Panics: an unrecoverable fault in one thread of work. `panic()` runs the process-wide hook
// chain on the panicking thread, then throws `Panic`; guards (spawn_thread, join handles, guarded
// callbacks, C-callback trampolines) catch it. A panic never crosses a library's C boundary.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace support {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string display() const;  // "file:line:column"
};

// What a hook sees for one panic.
struct PanicInfo {
  PanicLocation location;
  std::optional<std::string> payload;  // text payload, if the panic carried text
  std::string thread_name;
  // "panicked at file:line:column" followed by ":\n" and the payload when it is text.
  std::string message() const;
};

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info);
  const PanicInfo& info() const { return info_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  PanicInfo info_;
  std::string what_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The hook chain. The default hook writes the panic to standard error. A new hook is given the
// previous one so it can call on; `take_panic_hook` removes the current hook and returns it.
// The chain is safe to use from several threads at once; a hook runs on the panicking thread
// without the chain's lock held. A hook that panics or throws aborts the process (after a line on
// standard error) rather than recursing.
using PanicHook = std::function<void(const PanicInfo&)>;
// An empty hook puts the default hook back.
void set_panic_hook(PanicHook hook);
// Returns the current hook (the default one when none was set) and puts the default hook back.
PanicHook take_panic_hook();
// Writes "thread '<name>' panicked at file:line:column:\n<payload>" and a newline to standard error.
void default_panic_hook(const PanicInfo& info);
// Test-only: back to the default hook, and no exit hook.
void reset_panic_hook_for_tests();

// The exit hook runs when a panic is about to end the whole process (run_main's exit with status
// 101), on the thread that ends it, after the panic hook reported the panic. The panic hook itself
// must return at once, because most panics end one thread or one callback only and the program
// goes on; what it queued is sent from here, where waiting no longer holds anything up. Same rules
// as the panic hook: a new hook is given the previous one so it can call on.
using PanicExitHook = std::function<void()>;
// An empty hook removes the exit hook.
void set_panic_exit_hook(PanicExitHook hook);
// Returns the current exit hook (empty when none was set) and removes it.
PanicExitHook take_panic_exit_hook();
// Runs the exit hook, if any. Never throws: a failing hook is ignored, the process ends anyway.
void run_panic_exit_hook() noexcept;

// For guards that caught something: turns the in-flight exception into a PanicInfo. A `Panic`
// gives its own info (its hook already ran); any other exception is reported now through the
// hook chain, as a panic at the guard's location, with what() as a text payload when it has one.
PanicInfo panic_info_from_current_exception(std::source_location where = std::source_location::current());

}  // namespace support
