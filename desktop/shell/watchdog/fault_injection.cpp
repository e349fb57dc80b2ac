/*
 * Injects faults on purpose so that the shell's recovery paths can be exercised.
 * inject_chaos_fault checks the environment switch, logs the request and leaves a breadcrumb, then
 * maps the kind to a panic, a forced processing phase, a hidden status bar, a planted recording or
 * a test diagnostic. Its answer says what was started, not that recovery worked. start_chaos_soak
 * spawns a task that calls it in rotation at a fixed interval until cancelled.
 */
#include "desktop/shell/watchdog/fault_injection.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/reporter/diagnostic_severity.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/base/panic.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

// "plant_orphan" is not in the rotation, so a soak run plants no recording. run_chaos_soak indexes
// by the array's size, so entries can be added here alone.
constexpr std::array<std::string_view, 5> kSoakRotation{"emit_diag", "main_panic", "stick_processing", "drop_hud",
                                                        "pipeline_panic"};

const support::Env& env_of(const AppHandle& app) { return shell_environment(app)->env; }

// The guard wraps the body on the loop's thread, not this call, so a panic in the body is raised
// inside run_guarded_callback.
void post_guarded(const AppHandle& app, std::string label, std::function<void()> body) {
  // Fire and forget: a loop that no longer takes work drops it, and the answer stays the same.
  (void)app.shell().main_thread().post(label, [label, body = std::move(body)] { run_guarded_callback(label, body); });
}

// Errors are dropped: the tester sees the missing recovery instead.
void plant_orphan(const AppHandle& app) {
  const fs::path app_data = recovery_app_data(app);
  std::error_code error;
  fs::create_directories(recovery_dir(app_data), error);
  if (error) return;
  {
    // The block closes the audio file before the JSON beside it is written. A failure seen here
    // returns early, so no JSON is written for it.
    std::ofstream pcm(in_progress_pcm_path(app_data), std::ios::binary | std::ios::trunc);
    if (!pcm) return;
    const std::string silence(kSyntheticOrphanBytes, '\0');
    pcm.write(silence.data(), static_cast<std::streamsize>(silence.size()));
    if (!pcm) return;
  }
  {
    std::ofstream json(in_progress_json_path(app_data), std::ios::binary | std::ios::trunc);
    // Doubled braces are fmt's escape for literal ones, so the text starts {"rate":16000 and only
    // the empty pair takes the time.
    json << fmt::format(R"({{"rate":16000,"started_at":{},"synthetic":true}})", diag_now_ms(app.clock()));
  }
  support::log::warn(kChaosLog, fmt::format("[recovery] planted synthetic {}s orphan for chaos testing",
                                            kSyntheticOrphanBytes / kPcmBytesPerSecond));
}

void hide_status_bar_window(const AppHandle& app) {
  auto window = app.shell().window(kStatusBarLabel);
  if (!window) return;
  (void)window->hide();
  support::log::debug(kChaosLog, "[status-bar] hidden by chaos.drop_hud");
}

}  // namespace

bool chaos_enabled(const support::Env& env) {
  // "1", "true" and "TRUE" switch it on; unset or anything else, such as "yes", leaves it off.
  auto value = env.get("TOLVANE_CHAOS");
  return value && (*value == "1" || support::eq_ignore_ascii_case(*value, "true"));
}

std::uint64_t chaos_interval_secs(const support::Env& env) {
  auto text = env.get("TOLVANE_CHAOS_INTERVAL");
  if (!text || text->empty()) return kDefaultChaosIntervalSecs;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [stop, error] = std::from_chars(text->data(), end, value);
  // The whole text must be a number: "30s" stops before the end, "-5" does not parse and a value
  // too large for 64 bits sets an error. These, and values below the least, give the default
  // rather than the nearest allowed value.
  if (error != std::errc() || stop != end || value < kLeastChaosIntervalSecs) return kDefaultChaosIntervalSecs;
  return value;
}

void force_processing_state(const AppHandle& app) {
  auto shared = app.try_state<SharedApp>();
  if (!shared) return;
  // Filled under the lock and emitted after it is released, so the event is not sent while the
  // lock is held.
  std::optional<AppSnapshot> snapshot;
  {
    auto guard = lock_shared_app(*shared, "chaos_force_processing", app.clock(), shared_app_lock_record());
    // No work is started behind the phase, so nothing in this function moves it on again.
    guard->phase = AppPhase::processing;
    snapshot = build_app_snapshot(*guard, *shell_environment(app)->folders);
  }
  (void)app.shell().emit("app-state", snapshot_json(*snapshot));
}

support::Result<std::string> inject_chaos_fault(const AppHandle& app, std::string_view kind) {
  // The switch is checked on each call, so soak ticks pass through it too.
  if (!chaos_enabled(env_of(app))) return std::unexpected(std::string(kChaosDisabledText));
  support::log::warn(kChaosLog, fmt::format("[chaos] injecting fault '{}'", kind));
  push_breadcrumb(fmt::format("chaos:inject:{}", kind));

  if (kind == "main_panic") {
    post_guarded(app, "chaos.main_panic", [] { support::panic("chaos: induced main-thread panic"); });
    return std::string("scheduled main-thread panic — seatbelt should catch it");
  }
  if (kind == "pipeline_panic") {
    // The phase is forced before the task is spawned, so processing has been set by the time the
    // panic happens.
    force_processing_state(app);
    (void)app.executor().spawn([] { support::panic("chaos: induced pipeline task panic"); });
    return std::string("wedged processing + panicked task — watchdog should heal");
  }
  if (kind == "stick_processing") {
    force_processing_state(app);
    return std::string("forced processing state — watchdog should reset to idle");
  }
  if (kind == "plant_orphan") {
    plant_orphan(app);
    return std::string("planted a 3s synthetic orphan — relaunch to verify recovery");
  }
  if (kind == "drop_hud") {
    // The phase comes first so that the window is hidden while a dictation appears active.
    force_processing_state(app);
    post_guarded(app, "chaos.drop_hud", [app] { hide_status_bar_window(app); });
    return std::string("hid HUD while active — HUD watchdog should restore it");
  }
  if (kind == "emit_diag") {
    support::json::Value context = support::json::Object{};
    context["note"] = "chaos diagnostics path check";
    report_shell_diagnostic("chaos.test_event", core::DiagnosticSeverity::Info, std::move(context));
    return std::string("emitted chaos.test_event — check the diagnostics dashboard");
  }
  return std::unexpected(fmt::format("unknown chaos kind '{}'", kind));
}

void start_chaos_soak(const AppHandle& app) {
  const support::Env& env = env_of(app);
  // Both switches are needed: TOLVANE_CHAOS_SOAK must be exactly "1", and chaos itself must be on.
  if (env.get("TOLVANE_CHAOS_SOAK") != "1" || !chaos_enabled(env)) return;
  const std::uint64_t interval = chaos_interval_secs(env);
  support::log::warn(kChaosLog, fmt::format("[chaos] ⚠ SOAK MODE ENABLED — self-injecting faults every {}s. NEVER "
                                            "ship with TOLVANE_CHAOS set.",
                                            interval));
  (void)app.executor().spawn_with_token(
      [app, interval](support::CancellationToken stop) { run_chaos_soak(app, std::chrono::seconds(interval), stop); });
}

void run_chaos_soak(const AppHandle& app, std::chrono::seconds interval, const support::CancellationToken& stop) {
  support::Clock& clock = app.clock();
  std::uint64_t ticks = 0;
  // The wait comes first, so the first fault falls one interval after the start; a true result
  // ends the loop.
  while (!stop.wait_until(clock, clock.now() + interval)) {
    // Ticks 0 to 4 walk the array and 5 wraps to "emit_diag". The log counts from 1 because the
    // increment comes before it.
    const std::string_view kind = kSoakRotation[ticks % kSoakRotation.size()];
    ++ticks;
    auto answer = inject_chaos_fault(app, kind);
    support::log::warn(kChaosLog,
                       fmt::format("[chaos] soak tick {}: {} → {}", ticks, kind, answer ? *answer : answer.error()));
  }
}

}  // namespace hesk::shell
