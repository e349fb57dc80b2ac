/*
 * Runs a tray polish from the selection to the paste against fakes and a loopback HTTP server. The
 * selection is read through accessibility, or by a simulated copy when that has no answer, then
 * sent to the server, whose event stream gives the polished text. That text is kept as the latest
 * result and pasted, and a failure shows up as a voice-error event. Clipboard, input and
 * accessibility share one manual clock, so whatever waits on it needs another thread to move it
 * on. The fixture's polish() arranges that, and most tests set up a selection and an answer before
 * calling it.
 */
#include "desktop/shell/tray/tray_polish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/shell/tests/dictation_stand_ins.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "desktop/shell/tray/tray_menu.h"
#include "paster/utf16.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"
#include "support/base/spawn_thread.h"
#include "testing/fake_backend_service/polish_scripts.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

// The foreground process and the editor both carry this id at first. A focus change is played by
// giving the foreground another one.
constexpr std::uint32_t kEditorPid = 42;

// The blank line at the end closes the event. The text goes into the JSON as it is, so callers
// must pass text that needs no escaping.
std::string polish_done_event(const std::string& polished) {
  return "event: done\ndata: {\"recording_id\":\"r1\",\"transcript\":\"t\",\"polished\":\"" + polished +
         "\",\"model_used\":\"m\"}\n\n";
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return paster::clipboard_text_bytes(text); }

// The field the paste is checked against: unreadable, so the check ends at once.
class TrayPolishTest : public testing::ShellStateTest {
 protected:
  TrayPolishTest() {
    // The request's deadline stays a real-time failure guard: the clock driver below moves the
    // manual clock on whenever anything waits on it, and would otherwise run the 120 s out while
    // the server is still answering.
    environment->http.clock = support::real_clock();
    // With an endpoint set the backend counts as started. Tests that need one still starting clear
    // it again.
    backend->endpoint.lock()->emplace(backend_client::BackendEndpoint{server.url(), "s3cret"});
    fx.states->manage(backend);
    fx.states->manage(latest);
    insertion->uia_worker = uia;
    insertion->paster = std::make_shared<paster::Paster>(*input, *clipboard, fx.clock, field);
    fx.states->manage(insertion);
    // Foreground process and focused element must agree, or the result would be treated as
    // belonging to a window that has lost the focus.
    accessibility->set_foreground_process_id(kEditorPid);
    editor->set_process_id(kEditorPid);
    accessibility->focus(editor);
    // The focused application copies its selection when it sees Ctrl+C.
    input->on_batch([this](std::span<const platform::KeyEvent> events) {
      // Key-ups are skipped so that one press acts once. The key alone is looked at, not whether
      // Ctrl is held.
      for (const auto& event : events) {
        if (event.virtual_key == kVirtualKeyC && (event.flags & platform::kKeyEventKeyUp) == 0 && copies_as) {
          clipboard->put(platform::kClipboardUnicodeText, text_bytes(*copies_as));
        }
        if (event.virtual_key == 0x56 && (event.flags & platform::kKeyEventKeyUp) == 0) ++pastes;
      }
    });
  }

  // Start and length count from the beginning of the text: (3, 15) covers positions 3 to 17.
  void select_in_editor(const std::string& text, std::size_t start, std::size_t length) {
    editor->set_text(text).set_selection({{start, length}});
  }

  void answer_polish(test_http::Reply reply) { server.reply("POST", "/v1/text/polish", std::move(reply)); }

  // Runs `body` on its own thread while this one moves the manual clock on whenever something
  // waits on it, so the copy wait, the clipboard retries and the paste poll see time pass.
  template <class F>
  void run_on_clock(F body) {
    // Written by the body's thread and read by the loop below, hence atomic.
    std::atomic<bool> done{false};
    // The thread holds references to body and done, so it has to be joined before this function
    // returns, even after a failed wait.
    auto thread = support::spawn_thread("polish-body", [&] {
      body();
      done = true;
    });
    // This limit uses real time, since the loop itself moves the manual clock and could not be
    // bounded by it.
    const auto guard = std::chrono::steady_clock::now() + testing::kRealBound;
    while (!done.load() && std::chrono::steady_clock::now() < guard) {
      // The clock moves by one manual millisecond only when something waits on it. Small steps let
      // retries and polls happen in turn instead of being jumped over, and the second look at done
      // avoids a step after the body has ended.
      if (fx.clock->wait_for_waiters(1, 2ms) && !done.load()) fx.clock->advance(1ms);
    }
    EXPECT_TRUE(done.load()) << "the polish did not finish";
    (void)thread.join();
  }

  // The accessibility read needs no clock: its answer wakes the caller before any time passes.
  // The copy's wait and the paste's retries and checks do, so those run on the clock.
  void polish(std::string tone, bool copies = false) {
    // Stays empty when the trigger refuses before starting a task, and then there is nothing to
    // join.
    std::optional<support::JoinHandle<void>> task;
    if (copies) {
      // With a copy the trigger itself waits on the clock before it returns, so calling it on this
      // thread would leave nobody to move the clock. run_on_clock joins its thread, so task may be
      // read afterwards.
      run_on_clock([&] { task = trigger_tray_polish(fx.app, tone); });
    } else {
      task = trigger_tray_polish(fx.app, tone);
    }
    // The request and the paste belong to the task, so the results may be checked only after this
    // join.
    if (task) run_on_clock([&] { (void)task->join(); });
  }

  // Keeps the order of emission, so back() is the newest error. An event whose message is not a
  // string counts as an empty text rather than being left out.
  std::vector<std::string> error_messages() const {
    std::vector<std::string> out;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name == "voice-error") out.emplace_back(event.payload["message"].as_string().value_or(""));
    }
    return out;
  }

  test_http::LoopbackServer server;
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<LatestResult> latest = std::make_shared<LatestResult>();
  // Members are initialised in the order they are declared: accessibility has to come before
  // editor and uia, which are built from it.
  std::shared_ptr<platform::FakeAccessibility> accessibility = std::make_shared<platform::FakeAccessibility>(fx.clock);
  std::shared_ptr<platform::FakeElement> editor = accessibility->element();
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>(fx.clock);
  std::shared_ptr<platform::FakeInputInjector> input = std::make_shared<platform::FakeInputInjector>(fx.clock);
  std::shared_ptr<paster::UiaWorker> uia = std::make_shared<paster::UiaWorker>(accessibility, fx.clock);
  testing::UnreadableField field;
  std::shared_ptr<TextInsertionState> insertion = std::make_shared<TextInsertionState>();
  // What the focused application puts on the clipboard at Ctrl+C. Without a value the key press
  // leaves the clipboard as it was.
  std::optional<std::string> copies_as;
  // Atomic because the keys may be sent from the polish task while the test thread reads the
  // count.
  std::atomic<int> pastes{0};
};

TEST_F(TrayPolishTest, AccessibilitySelectionIsSentWithItsSpacesAndTheResultPasted) {
  select_in_editor("say  hello there  now", 3, 15);  // "  hello there  "
  answer_polish(test_http::Reply::events({test_http::Step::send(polish_done_event("Hello there."))}));
  polish("professional");

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  // The whole body is compared, so the two spaces on either side of the selection must reach the
  // server untrimmed.
  EXPECT_EQ(request.body, R"({"target_app":null,"text":"  hello there  ","tone_override":"professional"})");
  EXPECT_EQ(pastes.load(), 1);
  EXPECT_EQ(*latest->text.lock(), "Hello there.");
  // The action keeps the text before, the text after and the tone, with the spaces of the
  // selection still in place.
  EXPECT_EQ(dictation->polish_actions(),
            (std::vector<PolishedSelection>{{"  hello there  ", "Hello there.", "professional"}}));
  ASSERT_EQ(fx.shell->emitted().size(), 1u);
  EXPECT_EQ(fx.shell->emitted()[0].name, "voice-done");
  EXPECT_TRUE(fx.shell->emitted()[0].payload["run_id"].is_null());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[tray_polish] done — 2 words"));
}

TEST_F(TrayPolishTest, CopyFallbackTakesANewClipboardTextAndPutsTheOldOneBack) {
  editor->set_text(std::nullopt);  // no text interface: accessibility has no answer
  clipboard->put(platform::kClipboardUnicodeText, text_bytes("older clip"));
  // This differs from the older clip, which marks it as a fresh copy. The same text again would
  // count as nothing selected, as the next test shows.
  copies_as = "copied words";
  answer_polish(test_http::Reply::events({test_http::Step::send(polish_done_event("Copied words."))}));
  polish("casual", true);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_NE(server.requests()[0].body.find(R"("text":"copied words")"), std::string::npos);
  EXPECT_EQ(*latest->text.lock(), "Copied words.");
}

TEST_F(TrayPolishTest, NothingSelectedEndsWithTheNoSelectionError) {
  struct Case {
    const char* name;
    std::optional<std::string> clipboard_before;
    std::optional<std::string> copy;
  };
  // Three ways for a copy to give no selection: the text did not change, nothing but white space
  // arrived, or the clipboard was not written at all.
  const Case cases[] = {
      {"the copy leaves the same text", "T", "T"},
      {"the copy is only white space", std::nullopt, " \n\t "},
      {"the copy puts nothing", "T", std::nullopt},
  };
  for (const auto& c : cases) {
    // The fixture lives through all the cases and its events add up, so each case is checked by
    // the difference.
    const std::size_t events_before = fx.shell->emitted().size();
    editor->set_text(std::nullopt);
    // Clears what the previous case left behind. Otherwise the second case, which starts without
    // text, would still find the T of the first.
    ASSERT_TRUE(clipboard->open().has_value());
    ASSERT_TRUE(clipboard->empty().has_value());
    clipboard->close();
    if (c.clipboard_before) clipboard->put(platform::kClipboardUnicodeText, text_bytes(*c.clipboard_before));
    copies_as = c.copy;
    polish("message_polish", true);
    // The request count is not reset between the cases, so zero each time means that none of them
    // reached the server.
    EXPECT_EQ(server.request_count(), 0u) << c.name;
    EXPECT_EQ(fx.shell->emitted().size(), events_before + 1) << c.name;
    EXPECT_EQ(error_messages().back(), "Select text first, then choose a Polish my message action.") << c.name;
    auto contents = clipboard->contents();
    // A failed polish must leave earlier text as the single entry on the clipboard, whether or not
    // the copy wrote to it.
    if (c.clipboard_before) {
      ASSERT_EQ(contents.size(), 1u) << c.name;
      EXPECT_EQ(paster::utf16_bytes_to_string(contents[0].second), *c.clipboard_before) << c.name;
    }
  }
}

TEST_F(TrayPolishTest, ShortcutDigitsPickTheTones) {
  const std::pair<int, std::optional<std::string_view>> digits[] = {
      {0, std::nullopt}, {1, "message_polish"}, {2, "professional"}, {3, "casual"},
      {4, "concise"},    {5, "hinglish"},       {6, std::nullopt},
  };
  // Digits 1 to 5 have a tone. 0 and 6 lie just outside at either end and must give none.
  for (const auto& [digit, tone] : digits) EXPECT_EQ(shortcut_tone(digit), tone) << digit;

  // There is a selection to work on, so the silence checked below is due to the digit and not to
  // an empty selection.
  select_in_editor("some text", 0, 4);
  run_on_clock([&] { run_polish_shortcut(fx.app, 6); });
  EXPECT_TRUE(fx.shell->emitted().empty());
  EXPECT_EQ(server.request_count(), 0u);
  // Not even the copy keys were sent: the digit is refused before any attempt to read the
  // selection.
  EXPECT_TRUE(input->batches().empty());
}

TEST_F(TrayPolishTest, StreamOutcomes) {
  const auto* no_done = fake_backend::find_polish_script("no_done");
  // ASSERT, because the case table below dereferences the script.
  ASSERT_NE(no_done, nullptr);
  struct Case {
    const char* name;
    test_http::Reply reply;
    std::optional<std::string> pasted;  // none: an error instead
    std::string error;
  };
  // A done event wins even when an error came before it. The other rows end without a usable text:
  // no done event, a 429 status, and a done event whose text is empty.
  const Case cases[] = {
      {"done after an error wins",
       test_http::Reply::events({test_http::Step::send("event: error\ndata: {\"message\":\"first\"}\n\n"),
                                 test_http::Step::send(polish_done_event("Won."))}),
       "Won.", ""},
      {"no done gives the stream's error", test_http::Reply::events({test_http::Step::send(no_done->body())}),
       std::nullopt, "Failed: SSE stream ended without a…"},
      {"a rate limit status", test_http::Reply::json(R"({"error":"Too Many Requests"})", 429), std::nullopt,
       "Rate limited — wait a moment"},
      {"an empty polish", test_http::Reply::events({test_http::Step::send(polish_done_event(""))}), std::nullopt,
       "Polish returned no text. Try again."},
  };
  for (const auto& c : cases) {
    *latest->text.lock() = std::nullopt;
    // Paste and event counts run on through the cases, so each case is measured from where the one
    // before it ended.
    const int pastes_before = pastes.load();
    const std::size_t events_before = fx.shell->emitted().size();
    select_in_editor("pick me", 0, 4);
    answer_polish(c.reply);
    polish("concise");
    if (c.pasted) {
      EXPECT_EQ(pastes.load(), pastes_before + 1) << c.name;
      EXPECT_EQ(*latest->text.lock(), *c.pasted) << c.name;
    } else {
      // A failed polish neither pastes nor fills the latest result, which was emptied at the start
      // of the round.
      EXPECT_EQ(pastes.load(), pastes_before) << c.name;
      EXPECT_FALSE(latest->text.lock()->has_value()) << c.name;
      ASSERT_EQ(fx.shell->emitted().size(), events_before + 1) << c.name;
      EXPECT_EQ(error_messages().back(), c.error) << c.name;
    }
  }
}

TEST_F(TrayPolishTest, APasteFailureOrAFocusChangeKeepsTheLatestResult) {
  select_in_editor("fix this", 0, 8);
  answer_polish(test_http::Reply::events({test_http::Step::send(polish_done_event("Fixed."))}));
  // The clipboard is taken by another program once the selection has been read.
  server.on("POST", "/v1/text/polish", [this](const test_http::RecordedRequest&) {
    // The clipboard is blocked from within the server's answer, after the selection was read, so
    // the paste is the step that meets it.
    clipboard->busy_forever();
    return test_http::Reply::events({test_http::Step::send(polish_done_event("Fixed."))});
  });
  polish("concise");
  EXPECT_EQ(pastes.load(), 0);
  EXPECT_EQ(*latest->text.lock(), "Fixed.");
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[tray_polish] paste failed: "));
  // The action is recorded although the paste failed, just as the latest result is kept.
  EXPECT_EQ(dictation->polish_actions().size(), 1u);

  // Another window has the focus when the result comes: nothing is pasted into it.
  *latest->text.lock() = std::nullopt;
  server.on("POST", "/v1/text/polish", [this](const test_http::RecordedRequest&) {
    // Any id other than kEditorPid will do. The change falls between reading the selection and
    // pasting the result.
    accessibility->set_foreground_process_id(7);
    return test_http::Reply::events({test_http::Step::send(polish_done_event("Moved."))});
  });
  // The first clipboard stays busy for good. With a free one, the missing paste can be put down to
  // the focus change alone.
  auto fresh_clipboard_insertion = std::make_shared<platform::FakeClipboard>(fx.clock);
  insertion->paster = std::make_shared<paster::Paster>(*input, *fresh_clipboard_insertion, fx.clock, field);
  polish("concise");
  EXPECT_EQ(pastes.load(), 0);
  EXPECT_EQ(*latest->text.lock(), "Moved.");
  EXPECT_EQ(error_messages().back(), std::string(kFocusMovedMessage));
  EXPECT_EQ(dictation->polish_actions().size(), 2u);
}

TEST_F(TrayPolishTest, WithoutABackendNothingIsRead) {
  *backend->endpoint.lock() = std::nullopt;
  select_in_editor("text", 0, 4);
  polish("hinglish");
  EXPECT_EQ(error_messages(), (std::vector<std::string>{"Tolvane backend is still starting. Try again in a moment."}));
  // No connection to accessibility was made, so the backend check comes before the selection is
  // read.
  EXPECT_EQ(accessibility->connects(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TrayPolishTest, APolishStopsTheRunningEditWatcherFirst) {
  auto watchers = std::make_shared<EditWatcherState>();
  fx.states->manage(watchers);
  *backend->endpoint.lock() = std::nullopt;  // the stop comes before the backend check
  polish("casual");                          // no watcher yet: nothing to stop
  EXPECT_FALSE(logger.sink().contains(Level::Info, "[edit-watch]"));

  support::CancellationSource source;
  // The token is taken before the handle is stored, so the test can still see the cancellation
  // once the handle is gone.
  const auto token = source.token();
  *watchers->watcher.lock() = WatcherHandle{source, {}, 1};
  polish("casual");
  EXPECT_TRUE(token.is_cancelled());
  // The handle is removed as well as cancelled, which leaves the slot free for a later watcher.
  EXPECT_FALSE(watchers->watcher.lock()->has_value());
  EXPECT_TRUE(
      logger.sink().contains(Level::Info, "[edit-watch] cancelling watcher — tray polish (Option+1) triggered"));
}

TEST_F(TrayPolishTest, TrayItemsStartThePolishWithTheirTone) {
  select_in_editor("menu text", 0, 4);
  // A refusal ends the task without a paste, so it needs no clock to finish.
  answer_polish(test_http::Reply::json(R"({"error":"busy"})", 503));
  on_tray_menu_event(fx.app, "tray_polish_hinglish");
  // The menu handler hands back no task to join, so the arrival of the request is the signal that
  // its body can be read.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_NE(server.requests()[0].body.find(R"("tone_override":"hinglish")"), std::string::npos);
}

}  // namespace
}  // namespace hesk::shell
