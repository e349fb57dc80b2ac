// Pasting the latest result again from its shortcut, and putting a final text into the focused
// field, over the fake input, clipboard and accessibility layers.

#include "desktop/shell/hotkeys/paste_hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/shell/hotkeys/text_insertion.h"
#include "desktop/shell/tests/dictation_stand_ins.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "desktop/shell/tray/tray_polish.h"
#include "paster/utf16.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"
#include "support/base/spawn_thread.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

constexpr std::uint16_t kVirtualKeyV = 0x56;

// The field the paste is checked against: unreadable, so the check ends at once.
class TextIntoFieldTest : public testing::ShellStateTest {
 protected:
  TextIntoFieldTest() {
    fx.states->manage(latest);
    insertion->uia_worker = std::make_shared<paster::UiaWorker>(accessibility, fx.clock);
    insertion->paster = std::make_shared<paster::Paster>(*input, *clipboard, fx.clock, field);
    fx.states->manage(insertion);
    input->on_batch([this](std::span<const platform::KeyEvent> events) {
      for (const auto& event : events) {
        if (event.virtual_key == kVirtualKeyV && (event.flags & platform::kKeyEventKeyUp) == 0) {
          // What the focused application would paste on seeing Ctrl+V.
          auto on_clipboard = clipboard->contents();
          if (!on_clipboard.empty())
            pasted.push_back(paster::utf16_bytes_to_string(on_clipboard[0].second).value_or(""));
        }
      }
    });
  }

  // Runs `body` on its own thread while this one moves the manual clock on whenever something
  // waits on it, so the clipboard's retries and the paste's checks see time pass.
  void run_on_clock(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    auto thread = support::spawn_thread("paste-body", [&] {
      body();
      done = true;
    });
    const auto guard = std::chrono::steady_clock::now() + testing::kRealBound;
    while (!done.load() && std::chrono::steady_clock::now() < guard) {
      if (fx.clock->wait_for_waiters(1, 2ms) && !done.load()) fx.clock->advance(1ms);
    }
    EXPECT_TRUE(done.load()) << "the paste did not finish";
    (void)thread.join();
  }

  // The press on the hook thread, then its paste thread to its end.
  bool press_paste() {
    auto thread = on_paste_hotkey(fx.app, latest, kPasteHotkeyLabel);
    if (!thread) return false;
    run_on_clock([&] { (void)thread->join(); });
    return true;
  }

  std::shared_ptr<LatestResult> latest = std::make_shared<LatestResult>();
  std::shared_ptr<platform::FakeAccessibility> accessibility = std::make_shared<platform::FakeAccessibility>(fx.clock);
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>(fx.clock);
  std::shared_ptr<platform::FakeInputInjector> input = std::make_shared<platform::FakeInputInjector>(fx.clock);
  testing::UnreadableField field;
  std::shared_ptr<TextInsertionState> insertion = std::make_shared<TextInsertionState>();
  std::vector<std::string> pasted;
};

TEST_F(TextIntoFieldTest, PasteBeforeAnyResultOnlySaysSo) {
  EXPECT_FALSE(press_paste());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[paste_hotkey] Ctrl+Alt+V pressed but nothing stored yet"));
  EXPECT_TRUE(input->batches().empty());
  EXPECT_TRUE(clipboard->calls().empty());
}

TEST_F(TextIntoFieldTest, PasteCountsCharactersAndPastesTheStoredTextAsItIs) {
  // 14 characters in 20 bytes.
  const std::string text = "Grüße, naïve ✓";
  *latest->text.lock() = text;
  clipboard->put(platform::kClipboardUnicodeText, paster::clipboard_text_bytes("before"));
  ASSERT_TRUE(press_paste());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[paste_hotkey] Ctrl+Alt+V → pasting 14 chars"));
  EXPECT_EQ(pasted, std::vector<std::string>{text});
  // Nothing selected all first: only the paste chord was sent.
  for (const auto& event : input->injected_events()) {
    EXPECT_TRUE(event.virtual_key == kVirtualKeyV || event.virtual_key == 0xA2 || event.virtual_key == 0x11)
        << event.virtual_key;
  }
  // The stored text stays for the next press; the user's clipboard is put back.
  EXPECT_EQ(*latest->text.lock(), text);
  auto contents = clipboard->contents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(paster::utf16_bytes_to_string(contents[0].second), "before");
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(TextIntoFieldTest, AFailedPasteOnlyWarns) {
  *latest->text.lock() = "hello";
  clipboard->busy_forever();
  ASSERT_TRUE(press_paste());
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[paste_hotkey] paste failed: OpenClipboard failed after retries"));
  EXPECT_TRUE(pasted.empty());
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(TextIntoFieldTest, APoisonedResultLockDoesNothingSilently) {
  try {
    auto guard = latest->text.lock();
    *guard = "hello";
    throw std::runtime_error("boom while holding the latest result");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(press_paste());
  EXPECT_FALSE(logger.sink().contains(Level::Info, "[paste_hotkey]"));
  EXPECT_TRUE(input->batches().empty());
}

TEST_F(TextIntoFieldTest, InsertionTellsTypedFromPastedAndFailsWithTheClipboardFlagSet) {
  InsertOutcome typed;
  run_on_clock([&] { typed = insert_into_focused_field(fx.app, "main_final_insert", "typed words"); });
  EXPECT_EQ(typed, (InsertOutcome{std::nullopt, false}));
  EXPECT_TRUE(pasted.empty());

  // The target refuses the typing: the text goes by the clipboard.
  input->limit_call(input->batches().size(), 0);
  InsertOutcome by_clipboard;
  run_on_clock([&] { by_clipboard = insert_into_focused_field(fx.app, "main_final_insert", "pasted words"); });
  EXPECT_EQ(by_clipboard, (InsertOutcome{std::nullopt, true}));
  EXPECT_EQ(pasted, std::vector<std::string>{"pasted words"});

  input->limit_call(input->batches().size(), 0);
  clipboard->busy_forever();
  InsertOutcome failed;
  run_on_clock([&] { failed = insert_into_focused_field(fx.app, "problem_final_insert", "lost words"); });
  EXPECT_EQ(failed, (InsertOutcome{"OpenClipboard failed after retries", true}));
  EXPECT_TRUE(logger.sink().contains(Level::Warn,
                                     "[problem_final_insert] text insert failed: OpenClipboard failed after retries"));
}

TEST(TextInsertion, WithoutTheInsertionLayersItFails) {
  testing::AppFixture fx;
  EXPECT_EQ(insert_into_focused_field(fx.app, "main_final_insert", "x"),
            (InsertOutcome{"no text insertion available", true}));
}

}  // namespace
}  // namespace hesk::shell
