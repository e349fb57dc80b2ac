/*
 * Checks what collect_ax_diagnostics gathers about the focused element, the foreground process and
 * the clipboard, with fakes in place of the system. The fixture seeds a process id and clipboard
 * text, a test arranges the focus, and collect() runs the gathering on a second thread while the
 * test thread moves the clock. Method entries are read by position: index 0 is the value, index 1
 * the selection.
 */
#include "paster/ax_diagnostics.h"

#include <gtest/gtest.h>

#include <memory>

#include "paster/tests/clock_driver.h"
#include "paster/utf16.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using platform::FakeAccessibility;
using platform::FakeClipboard;

class AxDiagnosticsTest : public ::testing::Test {
 protected:
  AxDiagnosticsTest() {
    fake->set_foreground_process_id(4242);
    clipboard.put(13, clipboard_text_bytes("copied"));
  }
  AxDiagnostics collect() {
    return testing::run_on_clock(*clock, [&] { return collect_ax_diagnostics(*worker, access); });
  }

  // The clipboard's retries run on the test clock. The worker answers these fakes at once, so
  // its limits only guard against a hang: it runs on the real clock, where the driver moving the
  // test clock cannot make a reply look late. The limits themselves are tested in the worker's
  // own tests.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // The initialisers below use clock, and worker also uses fake, so the declaration order must
  // stay as it is.
  std::shared_ptr<FakeAccessibility> fake = std::make_shared<FakeAccessibility>(clock);
  FakeClipboard clipboard{clock};
  ClipboardAccess access{clipboard, clock};
  std::unique_ptr<UiaWorker> worker = std::make_unique<UiaWorker>(fake, support::real_clock());
};

TEST_F(AxDiagnosticsTest, NoFocusedElementGivesNullsInDeclaredOrder) {
  fake->focus(nullptr);
  // The whole JSON string is compared, so key order and explicit nulls are part of what is
  // checked. The process id and clipboard text are filled in although nothing has focus.
  EXPECT_EQ(
      support::json::encode(collect()),
      R"({"ax_trusted":true,"app_name":null,"app_pid":4242,"element_role":null,"attributes":[],)"
      R"("methods":[{"method":"value","label":"Value / Text pattern","ok":false,"text":null,"err":null},)"
      R"({"method":"selection","label":"Selected text","ok":false,"text":null,"err":null}],"clipboard":"copied"})");
}

TEST_F(AxDiagnosticsTest, ReadableFieldFillsBothEntries) {
  auto e = fake->element();
  // The selection is a start and a length: 5 and 2 pick the last two characters of "pick me",
  // giving "me".
  e->set_name("Notes").set_control_type(platform::kControlTypeEdit).set_text("pick me").set_selection({{5, 2}});
  fake->focus(e);
  AxDiagnostics d = collect();
  EXPECT_EQ(d.app_name, "Notes");
  EXPECT_EQ(d.element_role, "Edit");
  ASSERT_EQ(d.methods.size(), 2u);
  EXPECT_TRUE(d.methods[0].ok);
  EXPECT_EQ(d.methods[0].text, "pick me");
  EXPECT_TRUE(d.methods[1].ok);
  EXPECT_EQ(d.methods[1].text, "me");
  EXPECT_FALSE(d.methods[1].err);
}

TEST_F(AxDiagnosticsTest, PasswordFieldIsNamedButNotRead) {
  auto e = fake->element();
  // The same secret is offered as value, text and selection (0, 7 covers all seven characters), so
  // a leak by either method would show in its entry.
  e->set_name("Password")
      .set_control_type(platform::kControlTypeEdit)
      .set_value("hunter2")
      .set_password(true)
      .set_text("hunter2")
      .set_selection({{0, 7}});
  fake->focus(e);
  AxDiagnostics d = collect();
  EXPECT_EQ(d.app_name, "Password");
  EXPECT_EQ(d.element_role, "Edit");
  EXPECT_FALSE(d.methods[0].ok);
  EXPECT_FALSE(d.methods[0].text);
  EXPECT_FALSE(d.methods[1].ok);
  EXPECT_FALSE(d.methods[1].text);
}

TEST_F(AxDiagnosticsTest, EmptyNameAndUnknownRoleAreAbsent) {
  auto e = fake->element();
  // An empty name must come out as absent, not as "", and a control type without a known role name
  // must not produce a made-up one.
  e->set_name("").set_control_type(12);
  fake->focus(e);
  AxDiagnostics d = collect();
  EXPECT_FALSE(d.app_name);
  EXPECT_FALSE(d.element_role);
}

TEST_F(AxDiagnosticsTest, ClipboardThatIsHeldOrHoldsNoTextGivesEmptyText) {
  struct Case {
    const char* name;
    bool held;
  };
  const Case cases[] = {{"held by another program", true}, {"only an image", false}};
  for (const auto& c : cases) {
    // Each case gets its own clock and fakes, because a board held for ever would spoil the next
    // case.
    auto local_clock = std::make_shared<support::ManualClock>();
    auto local_fake = std::make_shared<FakeAccessibility>(local_clock);
    local_fake->set_foreground_process_id(7);
    auto e = local_fake->element();
    e->set_name("Field").set_value("v");
    local_fake->focus(e);
    FakeClipboard board(local_clock);
    if (c.held) {
      board.put(13, clipboard_text_bytes("hidden"));
      board.busy_forever();
    } else {
      board.put(8, {1, 2, 3});
    }
    ClipboardAccess steps(board, local_clock);
    UiaWorker local_worker(local_fake, support::real_clock());
    AxDiagnostics d = testing::run_on_clock(*local_clock, [&] { return collect_ax_diagnostics(local_worker, steps); });
    EXPECT_EQ(d.clipboard, "") << c.name;
    EXPECT_EQ(d.app_pid, 7u) << c.name;
    EXPECT_EQ(d.app_name, "Field") << c.name;
    EXPECT_EQ(d.methods[0].text, "v") << c.name;
    // Holds in both cases: the held board was never opened, and the one with the image must be
    // closed after the failed text read.
    EXPECT_FALSE(board.is_open()) << c.name;
  }
}

TEST_F(AxDiagnosticsTest, NoAutomationServiceLeavesPidAndClipboard) {
  fake->fail_connect(true);
  // An element is focused on purpose, so the missing name and role can only come from the failed
  // connection.
  fake->focus(fake->element());
  AxDiagnostics d = collect();
  EXPECT_FALSE(d.app_name);
  EXPECT_FALSE(d.element_role);
  EXPECT_FALSE(d.methods[0].ok);
  EXPECT_FALSE(d.methods[1].ok);
  EXPECT_EQ(d.app_pid, 4242u);
  EXPECT_EQ(d.clipboard, "copied");
  EXPECT_TRUE(d.ax_trusted);
  EXPECT_TRUE(d.attributes.empty());
}

}  // namespace
}  // namespace hesk::paster
