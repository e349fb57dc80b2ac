// The status-bar pill on the recording shell and the manual clock: creation, the delayed hide and
// what voids it, pinning and holding, presenting and dismissing, and the resync event.

#include "desktop/shell/status_bar/status_bar_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/tests/shell_state_fixture.h"
#include "support/log/level.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;
using testing::ShellStateTest;

class StatusBarWindowTest : public ShellStateTest {
 protected:
  // The first active sync creates the pill, as the first recording does.
  void create_by_recording() {
    // The phase is set as well as passed, since delayed hides and dismissals read it from the
    // shared state and not from the text given to the sync.
    set_phase(AppPhase::recording);
    // An active sync returns no task, as there is no hide to wait for. A failed ASSERT here ends
    // only this helper, not the calling test.
    ASSERT_FALSE(sync_status_bar(fx.app, "recording").has_value());
    ASSERT_TRUE(fx.shell->window_state(kStatusBarLabel).has_value());
  }
  // Needs an existing window: the state is dereferenced unchecked.
  bool visible() { return fx.shell->window_state(kStatusBarLabel)->visible; }
  // Counts the recorded hide calls, which tells a pill hidden twice from one hidden once; the
  // visible flag alone cannot.
  std::size_t hides() {
    auto log = fx.shell->log_of("window status-bar");
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [](const std::string& entry) { return entry.find(": hide") != std::string::npos; }));
  }
};

TEST_F(StatusBarWindowTest, TheWindowIsCreatedHiddenWithThePillsProperties) {
  sync_status_bar(fx.app, "recording");
  auto state = fx.shell->window_state(kStatusBarLabel);
  ASSERT_TRUE(state.has_value());
  // The properties are what the window was built with, the state is what it has become. It is
  // built with visible false and shown by the same sync, so the two visible flags differ.
  const platform::WindowProperties& p = state->properties;
  EXPECT_EQ(p.url, "index.html?view=statusbar#statusbar");
  EXPECT_EQ(p.title, "Tolvane");
  EXPECT_EQ(p.inner_size, (platform::LogicalSize{300, 142}));
  EXPECT_EQ(p.position, (platform::LogicalPosition{560, 860}));  // no monitor listed
  EXPECT_FALSE(p.decorations);
  EXPECT_FALSE(p.shadow);
  EXPECT_TRUE(p.transparent);
  EXPECT_TRUE(p.always_on_top);
  EXPECT_TRUE(p.visible_on_all_workspaces);
  EXPECT_TRUE(p.skip_taskbar);
  EXPECT_FALSE(p.focused);
  EXPECT_TRUE(p.resizable);
  EXPECT_FALSE(p.visible);
  EXPECT_TRUE(state->ignores_cursor_events);
  // The active sync that asked for it then shows it and asks the page to redraw.
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(logger.sink().contains(
      Level::Warn, "[status-bar] sync requested for active state=recording, but window was not found — recreating"));
  EXPECT_EQ(emitted_names(), (std::vector<std::string>{"status-bar-resync"}));
}

TEST_F(StatusBarWindowTest, TwoIdleSyncsOneSecondApartHideOnce2600MsAfterTheSecond) {
  create_by_recording();
  set_phase(AppPhase::idle);
  // On the clock the first hide is due at 2600 ms and the second at 1000 + 2600 = 3600 ms. The
  // newer idle sync voids the older one, so the first task ends at 2600 ms without touching the
  // pill.
  auto first = sync_status_bar(fx.app, "idle");
  fx.clock->advance(1s);
  auto second = sync_status_bar(fx.app, "idle");
  ASSERT_TRUE(first && second);

  fx.clock->advance(1600ms);  // the first one's time has come
  // Joining waits for the real worker thread, so the checks after it see the task's final effect.
  // A superseded task ends without the "hide skipped" line that a task finding the pill in use
  // writes.
  ASSERT_TRUE(first->join().has_value());
  EXPECT_TRUE(visible());
  EXPECT_EQ(hides(), 0u);
  EXPECT_FALSE(logger.sink().contains(Level::Debug, "[status-bar] hide skipped"));

  // 2600 + 999 = 3599 ms, one short of the second deadline; the next millisecond reaches it.
  fx.clock->advance(999ms);
  EXPECT_FALSE(second->is_finished());
  fx.clock->advance(1ms);
  ASSERT_TRUE(second->join().has_value());
  EXPECT_FALSE(visible());
  EXPECT_EQ(hides(), 1u);
  EXPECT_EQ(logger.sink().count(Level::Debug, "[status-bar] hidden after idle"), 1u);
}

TEST_F(StatusBarWindowTest, AnActiveSyncWithinTheDelayVoidsThePendingHide) {
  create_by_recording();
  set_phase(AppPhase::idle);
  auto pending = sync_status_bar(fx.app, "idle");
  ASSERT_TRUE(pending.has_value());
  fx.clock->advance(2s);
  set_phase(AppPhase::recording);
  // At 2 s the hide still has 600 ms to go. The clock then jumps to 3 s, past its deadline, and
  // the task must find itself voided by this sync.
  sync_status_bar(fx.app, "recording");
  fx.clock->advance(1s);
  ASSERT_TRUE(pending->join().has_value());
  EXPECT_TRUE(visible());
  EXPECT_EQ(hides(), 0u);
}

TEST_F(StatusBarWindowTest, AHideFindingTheDictationActiveAgainLeavesThePillUp) {
  create_by_recording();
  set_phase(AppPhase::idle);
  auto pending = sync_status_bar(fx.app, "idle");
  set_phase(AppPhase::processing);  // changed without a sync
  // Nothing has voided the task this time, so only its own look at the phase on waking keeps the
  // pill up.
  fx.clock->advance(kStatusBarIdleHide);
  ASSERT_TRUE(pending->join().has_value());
  EXPECT_TRUE(visible());
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] hide skipped — app is active again"));
}

TEST_F(StatusBarWindowTest, OnlyExactPinValuesPin) {
  struct Case {
    std::optional<std::string> value;
    bool pinned;
  };
  // The whole text has to match, case and spaces included: "TRUE" and " 1" do not pin, and neither
  // does an empty value.
  const Case cases[] = {{"1", true},   {"true", true}, {"yes", true},         {"TRUE", false}, {"on", false},
                        {" 1", false}, {"", false},    {std::nullopt, false}, {"Yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Shadows the fixture's env, so each case starts from a fresh hermetic environment and no
    // earlier value carries over.
    support::Env env = support::Env::hermetic();
    if (c.value) env.set("HESK_STATUS_BAR_PIN", *c.value);
    EXPECT_EQ(status_bar_pinned_by_env(env), c.pinned);
  }
}

TEST_F(StatusBarWindowTest, APinnedPillStaysUpThroughIdleSyncsAndDismissals) {
  create_by_recording();
  set_env("HESK_STATUS_BAR_PIN", "1");
  // Hidden by hand first, so the check below proves that an idle sync brings a pinned pill back
  // and does not merely leave it alone.
  ASSERT_TRUE(fx.shell->window(kStatusBarLabel)->hide().has_value());
  set_phase(AppPhase::idle);
  EXPECT_FALSE(sync_status_bar(fx.app, "idle").has_value());  // nothing is scheduled
  EXPECT_TRUE(visible());
  // Dismissing a pinned pill reports success though it hides nothing, so a caller cannot take the
  // result as proof that the pill is gone.
  EXPECT_TRUE(hide_status_bar(fx.app, "test").has_value());
  EXPECT_TRUE(visible());
}

TEST_F(StatusBarWindowTest, AHeldPillIsNotHiddenByTheDelayedHide) {
  create_by_recording();
  set_phase(AppPhase::idle);
  auto pending = sync_status_bar(fx.app, "idle");
  // The hold is set after the hide was scheduled, so the task has to read it on waking. That task
  // is then finished, and it takes the dismissal below to hide the pill.
  hold->value.store(true);
  fx.clock->advance(kStatusBarIdleHide);
  ASSERT_TRUE(pending->join().has_value());
  EXPECT_TRUE(visible());
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] hide skipped — status bar is pinned/held"));
  hold->value.store(false);
  EXPECT_TRUE(hide_status_bar(fx.app, "test").has_value());
  EXPECT_FALSE(visible());
}

TEST_F(StatusBarWindowTest, DismissingDuringARecordingLeavesThePillUp) {
  create_by_recording();
  EXPECT_TRUE(hide_status_bar(fx.app, "test").has_value());
  EXPECT_TRUE(visible());
  fx.shell->fail("window status-bar", "hide", "no display");
  // The phase must be idle for the dismissal to reach the hide call and with it the injected
  // failure; during the recording above it succeeded without hiding.
  set_phase(AppPhase::idle);
  auto hidden = hide_status_bar(fx.app, "test");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error(), "hide status bar failed: no display");
}

TEST_F(StatusBarWindowTest, PresentingNeedsAWindowAndNeverCreatesOne) {
  auto before = present_status_bar(fx.app, "notification");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "status-bar window not available");
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel).has_value());
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[status-bar] window missing — not recreating it from a command"));

  create_by_recording();
  ASSERT_TRUE(fx.shell->window(kStatusBarLabel)->hide().has_value());
  EXPECT_TRUE(present_status_bar(fx.app, "vocab-learned").has_value());
  EXPECT_TRUE(visible());

  fx.shell->fail("window status-bar", "set_always_on_top", "denied");
  // The error names the step that failed and carries the platform's own text.
  auto refused = present_status_bar(fx.app, "vocab-learned");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "set_always_on_top failed: denied");
}

// Answers the folder lookups of the placement step, and can make the pill vanish right then.
struct VanishingFolders final : core::FolderProvider {
  std::filesystem::path data;
  // Runs before the folder is returned; while it is empty, the lookup simply answers.
  std::function<void()> on_lookup;
  std::optional<std::filesystem::path> local_app_data() const override {
    if (on_lookup) on_lookup();
    return data;
  }
  std::optional<std::filesystem::path> profile() const override { return std::nullopt; }
  std::optional<std::filesystem::path> temp() const override { return std::nullopt; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  std::optional<std::filesystem::path> working_folder() const override { return std::nullopt; }
};

TEST_F(StatusBarWindowTest, APillVanishingWhilePresentedIsNotFound) {
  create_by_recording();
  auto vanishing = std::make_shared<VanishingFolders>();
  vanishing->data = temp.path() / "data";
  vanishing->on_lookup = [this] { fx.shell->remove_window(kStatusBarLabel); };
  // Swapped in only after the pill exists, so the callback fires while presenting and not during
  // creation.
  environment->folders = vanishing;
  auto presented = present_status_bar(fx.app, "notification");
  ASSERT_FALSE(presented.has_value());
  // A pill that goes midway is reported with a different text from one missing at the start, which
  // gives "status-bar window not available".
  EXPECT_EQ(presented.error(), "status-bar window not found");
}

TEST_F(StatusBarWindowTest, PlacementShowsWithoutAResyncAndProcessingAsksForOne) {
  create_by_recording();
  fx.shell->clear_log();
  // Creating the pill has already emitted a resync, so the checks below compare against this count
  // and not against zero.
  const auto before = fx.shell->emitted().size();
  ASSERT_TRUE(fx.shell->window(kStatusBarLabel)->hide().has_value());
  sync_status_bar(fx.app, "placement");
  EXPECT_TRUE(visible());
  EXPECT_EQ(fx.shell->emitted().size(), before);

  set_phase(AppPhase::processing);
  sync_status_bar(fx.app, "processing");
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().name, "status-bar-resync");
  EXPECT_EQ(events.back().payload.dump(), R"({"reason":"processing","state":"processing"})");

  // The event's state is read from the shared phase. With the lock poisoned the phase cannot be
  // read, yet the event still goes out, with "unknown" in its place.
  poison_shared_app();
  emit_status_bar_resync(fx.app, "frontend-ready");
  EXPECT_EQ(fx.shell->emitted().back().payload.dump(), R"({"reason":"frontend-ready","state":"unknown"})");
}

TEST_F(StatusBarWindowTest, TheRecoveryPreviewPairChoosesThePage) {
  struct Case {
    const char* name;
    std::optional<std::string> own;
    std::optional<std::string> page;
    bool preview;
  };
  // The first variable decides as soon as it is set, and only the exact text "1" turns it on; the
  // second counts only while the first is unset.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, false},
      {"own on", "1", "0", true},
      {"own off wins", "0", "1", false},
      {"page only", std::nullopt, "1", true},
      {"own not exactly 1", "true", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::Env env = support::Env::hermetic();
    if (c.own) env.set("TOLVANE_RECOVERY_PREVIEW", *c.own);
    if (c.page) env.set("VITE_TOLVANE_RECOVERY_PREVIEW", *c.page);
    EXPECT_EQ(recovery_preview_enabled(env), c.preview);
  }
  // Repeats the "own off wins" case through window creation, where the choice shows in the URL.
  set_env("TOLVANE_RECOVERY_PREVIEW", "0");
  set_env("VITE_TOLVANE_RECOVERY_PREVIEW", "1");
  create_status_bar_window(fx.app);
  EXPECT_EQ(fx.shell->window_state(kStatusBarLabel)->properties.url, "index.html?view=statusbar#statusbar");
}

TEST_F(StatusBarWindowTest, WhileSuppressedEveryActiveSyncWarnsAndNoPillAppears) {
  set_status_bar_suppressed(true);
  for (const char* state : {"recording", "processing"}) {
    // Suppression keeps the window from being built, so both syncs find none, try to recreate it
    // and log the missing window as well as the failed attempt.
    sync_status_bar(fx.app, state);
    EXPECT_TRUE(logger.sink().contains(Level::Warn, std::string("[status-bar] sync requested for active state=") +
                                                        state + ", but window was not found — recreating"));
    EXPECT_TRUE(logger.sink().contains(
        Level::Warn, std::string("[status-bar] recreate failed; still no status-bar window for state=") + state));
  }
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel).has_value());
  // An idle sync never creates the window.
  set_status_bar_suppressed(false);
  // Suppression is lifted by now, so the missing window is due to the idle state alone.
  EXPECT_FALSE(sync_status_bar(fx.app, "idle").has_value());
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel).has_value());
}

TEST_F(StatusBarWindowTest, InteractivityIsRecordedAndAppliedToTheWindow) {
  set_status_bar_interactive(fx.app, true);  // no window yet: only recorded
  EXPECT_TRUE(interactive->value.load());
  create_by_recording();
  // The recorded true is not applied at creation: a new pill ignores the pointer until
  // interactivity is set again with the window present.
  EXPECT_TRUE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
  set_status_bar_interactive(fx.app, true);
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
  set_status_bar_interactive(fx.app, false);
  EXPECT_TRUE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
  EXPECT_FALSE(interactive->value.load());
}

}  // namespace
}  // namespace hesk::shell
