#pragma once
// The short-lived threads of the hotkeys: each is started through spawn_thread with a short name
// and left to run to its end. They are counted while they live, so that a test can wait for
// every one of them to have ended before it looks at what they did.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace hesk::shell {

// Starts `body` on its own detached thread. Panics (on the caller's thread) when the system
// refuses the thread: a hotkey that cannot act must not pass for handled.
void spawn_hotkey_thread(std::string name, std::function<void()> body);

// Threads started by spawn_hotkey_thread that have not ended yet.
std::size_t live_hotkey_threads();
// Test hook: waits, at most `real_bound` of real time, until at most `at_most` hotkey threads
// live. A bound on a real event, never a pause.
bool wait_for_hotkey_threads(std::chrono::steady_clock::duration real_bound, std::size_t at_most = 0);

}  // namespace hesk::shell
