#pragma once
// Fault injection for testers: provokes on request the failures the safety nets are built for (a
// panic on the event loop, a processing phase that never ends, a crashed dictation's tap, the
// status bar hidden while busy, a diagnostics event), and, when asked at start, injects them in
// rotation at a fixed interval. Off unless TOLVANE_CHAOS is "1" or "true" (any case). Every
// injection is logged and leaves a breadcrumb.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/runtime/cancellation.h"

namespace hesk::shell {

inline constexpr std::string_view kChaosDisabledText = "chaos disabled — relaunch with TOLVANE_CHAOS=1";
inline constexpr std::uint64_t kDefaultChaosIntervalSecs = 20;
inline constexpr std::uint64_t kLeastChaosIntervalSecs = 5;
// Three seconds of the tap's 16 kHz 16-bit mono silence.
inline constexpr std::size_t kSyntheticOrphanBytes = 96'000;

// Whether TOLVANE_CHAOS enables fault injection.
bool chaos_enabled(const support::Env& env);
// TOLVANE_CHAOS_INTERVAL: an unsigned decimal integer of at least 5, else 20.
std::uint64_t chaos_interval_secs(const support::Env& env);

// Injects the fault `kind` (compared exactly) and answers the sentence that says what to watch
// for. Refused, with a sentence of its own, when fault injection is off (nothing logged, no
// breadcrumb) or the kind is unknown (logged and breadcrumbed like the rest).
support::Result<std::string> inject_chaos_fault(const AppHandle& app, std::string_view kind);

// Puts the dictation into processing and emits "app-state" with the new snapshot; nothing else
// changes and neither tray nor status bar is told. Nothing when no dictation state is managed.
void force_processing_state(const AppHandle& app);

// Starts the soak on the app's executor when TOLVANE_CHAOS_SOAK is exactly "1" and fault injection
// is on; it ends when the executor shuts down.
void start_chaos_soak(const AppHandle& app);

// The soak's body: every `interval`, the next kind of the rotation ("emit_diag", "main_panic",
// "stick_processing", "drop_hud", "pipeline_panic"); the first one interval after start. Ends
// only when `stop` is cancelled.
void run_chaos_soak(const AppHandle& app, std::chrono::seconds interval, const support::CancellationToken& stop);

}  // namespace hesk::shell
