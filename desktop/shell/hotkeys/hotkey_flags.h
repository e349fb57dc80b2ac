#pragma once
// The process-wide flags by which the hotkey threads, the queued-finish worker, the stuck-state
// watchdog and the recording start and finish (the dictation pipeline's DictationFlags name these
// same atomics) tell each other what is under way. The hook's
// callbacks may not take a lock, so they decide from these alone. All false at start; every
// access is sequentially consistent (the default of std::atomic), because the protocol relies on
// each thread seeing the others' stores in one order.

#include <atomic>

namespace hesk::shell {

// A record-key (or assistant) press is being handled and its recording may not have started yet.
std::atomic<bool>& record_press_pending();
// A recording start is under way (set and cleared by the start itself).
std::atomic<bool>& recording_start_in_flight();
// A release came that still has to finish its take.
std::atomic<bool>& finish_queued();
// A queued-finish worker thread is running.
std::atomic<bool>& queued_finish_worker();
// The next recording start is for the assistant; the start consumes it.
std::atomic<bool>& kelo_recording();
// The assistant recording is a follow-up message.
std::atomic<bool>& kelo_followup();
// The assistant take that follows opens a new chat; its finish consumes it.
std::atomic<bool>& kelo_new_chat();
// The next recording start is a developer-problem recording; the start consumes it.
std::atomic<bool>& developer_problem_start();

// Test hook: every flag above false, and last_finish_ms() back to 0.
void reset_hotkey_flags_for_tests();

}  // namespace hesk::shell
