// The accessibility diagnostics command over scripted accessibility and clipboard fakes, with the
// delay on the test's manual clock, and the two browser automation commands.

#include "desktop/account/ax_diagnostics_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "desktop/backend_client/tests/clock_pump.h"
#include "desktop/shell/testing/app_fixture.h"
#include "paster/utf16.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "support/base/spawn_thread.h"

namespace hesk::account {
namespace {

// Checks what the diagnostics command reports and how long it waits. The command blocks on the
// fixture's clock, so a helper runs it on a second thread while the test thread moves that clock,
// then joins and returns the answer with the time that passed. Tests script the focus and the
// clipboard before the run, and the record tests compare the whole JSON text, member order
// included. The browser automation tests call their commands directly, two of them also after the
// blocking pool has been shut down.
class DiagnoseAx : public ::testing::Test {
 protected:
  // This id is the app_pid in the expected records, also when no element has the focus.
  DiagnoseAx() { accessibility->set_foreground_process_id(4242); }

  // Runs the command on its own thread, moving the test clock a second at a time whenever the
  // command waits on it; gives the answer and how far the clock moved.
  std::pair<support::Result<support::json::Value>, support::Duration> run(std::uint64_t delay_secs) {
    // Empty until the command returns on the other thread; it is read only after the join.
    std::optional<support::Result<support::json::Value>> answer;
    std::atomic<bool> finished{false};
    const auto start = fixture.clock->now();
    auto body = support::spawn_thread("diagnose-ax", [&] {
      answer = diagnose_ax(fixture.app, delay_secs, sources);
      // Set after the answer is stored, because the pump stops as soon as it sees this flag.
      finished = true;
    });
    // A failed expectation does not leave the function, so the join is still reached; the thread
    // writes to locals of this function and must end before they do.
    EXPECT_TRUE(backend_client::testing::pump_clock(*fixture.clock, std::chrono::seconds(1), 60,
                                                    [&] { return finished.load(); }));
    (void)body.join();
    return {std::move(*answer), fixture.clock->now() - start};
  }

  shell::testing::AppFixture fixture;
  // The fakes and the worker get the real clock, so waits of their own do not depend on the pump
  // moving the test clock.
  std::shared_ptr<platform::FakeAccessibility> accessibility =
      std::make_shared<platform::FakeAccessibility>(support::real_clock());
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>(support::real_clock());
  // Declared after the two fakes because its initialiser uses them, and members are initialised in
  // order of declaration.
  AxSources sources{std::make_shared<paster::UiaWorker>(accessibility, support::real_clock()), clipboard};
};

TEST_F(DiagnoseAx, DelayIsCappedAtThirtySeconds) {
  struct Case {
    std::uint64_t delay_secs;
    std::chrono::seconds waited;
  };
  // 5 passes unchanged, 600 is cut to 30, and 0 must not move the clock at all. The comparison can
  // be exact because the clock moves in whole seconds.
  const Case cases[] = {{0, std::chrono::seconds(0)}, {5, std::chrono::seconds(5)}, {600, std::chrono::seconds(30)}};
  for (const Case& c : cases) {
    auto [answer, waited] = run(c.delay_secs);
    ASSERT_TRUE(answer) << c.delay_secs << ": " << answer.error();
    EXPECT_EQ(waited, c.waited) << c.delay_secs;
  }
}

TEST_F(DiagnoseAx, RecordHoldsBothMethodsInOrder) {
  auto field = accessibility->element();
  // The element's name is reported as app_name. The selection covers all five letters of "draft",
  // so both methods give the same text.
  field->set_name("Notes").set_control_type(platform::kControlTypeEdit).set_text("draft").set_selection({{0, 5}});
  accessibility->focus(field);
  // The text is put as encoded clipboard bytes, and the record must hold it decoded again.
  clipboard->put(13, paster::clipboard_text_bytes("copied"));
  auto [answer, waited] = run(0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"ax_trusted":true,"app_name":"Notes","app_pid":4242,"element_role":"Edit","attributes":[],)"
            R"("methods":[{"method":"value","label":"Value / Text pattern","ok":true,"text":"draft","err":null},)"
            R"({"method":"selection","label":"Selected text","ok":true,"text":"draft","err":null}],)"
            R"("clipboard":"copied"})");
}

TEST_F(DiagnoseAx, MissingReadingsAreNullsNotErrors) {
  struct Case {
    const char* name;
    bool focused;
    std::int32_t control_type;
    std::string expected;
  };
  // A method with nothing to read has ok false and err null, since that is not an error. In the
  // second row the name is still reported and only the role is null, as 50041 has no role name.
  // The clipboard was not filled and reads as an empty string, not null.
  const Case cases[] = {
      {"no focused element", false, 0,
       R"({"ax_trusted":true,"app_name":null,"app_pid":4242,"element_role":null,"attributes":[],)"
       R"("methods":[{"method":"value","label":"Value / Text pattern","ok":false,"text":null,"err":null},)"
       R"({"method":"selection","label":"Selected text","ok":false,"text":null,"err":null}],"clipboard":""})"},
      {"a control type outside the known range", true, 50041,
       R"({"ax_trusted":true,"app_name":"Canvas","app_pid":4242,"element_role":null,"attributes":[],)"
       R"("methods":[{"method":"value","label":"Value / Text pattern","ok":false,"text":null,"err":null},)"
       R"({"method":"selection","label":"Selected text","ok":false,"text":null,"err":null}],"clipboard":""})"},
  };
  for (const Case& c : cases) {
    if (c.focused) {
      auto canvas = accessibility->element();
      canvas->set_name("Canvas").set_control_type(c.control_type);
      accessibility->focus(canvas);
    } else {
      // Clearing the focus explicitly keeps a row from inheriting the element of an earlier one if
      // the rows are reordered.
      accessibility->focus(nullptr);
    }
    auto [answer, waited] = run(0);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->dump(), c.expected) << c.name;
  }
}

TEST_F(DiagnoseAx, ACollectionThatCannotRunIsRejected) {
  // The readings are collected on this pool, so after its shutdown the task is cancelled and the
  // command answers with an error instead of a record of nulls.
  fixture.app.blocking_pool().shutdown();
  auto [answer, waited] = run(0);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("diagnostic task failed: task cancelled")) << answer.error();
}

TEST(BrowserAutomation, BothCommandsAnswerAnEmptyList) {
  shell::testing::AppFixture fixture;
  // The second round shows that a first call leaves nothing behind that changes either answer.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(request_browser_automation(fixture.app)->dump(), "[]");
    EXPECT_EQ(browser_automation_status(fixture.app)->dump(), "[]");
  }
  // With no blocking pool to run on, still an answer.
  fixture.app.blocking_pool().shutdown();
  EXPECT_EQ(request_browser_automation(fixture.app)->dump(), "[]");
  EXPECT_EQ(browser_automation_status(fixture.app)->dump(), "[]");
}

TEST(BrowserAutomation, TriggerAnswersWhetherTheKeyIsAKnownBrowser) {
  shell::testing::AppFixture fixture;
  struct Case {
    const char* key;
    bool browser;
  };
  // The last path component decides, whatever its letter case or kind of slash. It must match as a
  // whole: chrome-sandbox begins with a browser's name and is still refused.
  const Case cases[] = {
      {"C:\\Program Files\\Google\\Chrome\\Application\\CHROME.EXE", true},
      {"C:/Program Files/Mozilla Firefox/firefox.exe", true},
      {"/usr/bin/chrome", true},
      {"/usr/lib/firefox-esr/firefox-esr", true},
      {"C:\\Windows\\notepad.exe", false},
      {"/usr/bin/chrome-sandbox", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trigger_browser_automation(fixture.app, c.key)->dump(), c.browser ? "true" : "false") << c.key;
  fixture.app.blocking_pool().shutdown();
  // The same file name is accepted above as part of a path, so after the shutdown false does not
  // mean that the browser is unknown.
  EXPECT_EQ(trigger_browser_automation(fixture.app, "chrome.exe")->dump(), "false");
}

TEST(BrowserAutomation, StatusRecordKeepsItsKeyOrder) {
  // The key holds single backslashes; the doubled ones in the raw literal below are JSON's
  // escapes.
  const BrowserAutomation browser{"C:\\Apps\\chrome.exe", "Chrome", true, "granted"};
  EXPECT_EQ(support::json::encode(browser),
            R"({"app_key":"C:\\Apps\\chrome.exe","name":"Chrome","running":true,"status":"granted"})");
}

}  // namespace
}  // namespace hesk::account
