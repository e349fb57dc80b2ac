// The AT-SPI backend against a real accessibility bus and registry, read through the paster's
// own request handlers, on a GTK application the test drives.

#include "platform/accessibility/linux/atspi_accessibility.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paster/uia_handlers.h"
#include "platform/focus/fake/fake_foreground_window.h"
#include "support/time/clock.h"
#include "testing/atspi/atspi_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::platform {
namespace {

using test_atspi::AtspiSession;

class AtspiFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto reason = AtspiSession::unavailable_reason()) {
      skip_reason_ = new std::string(*reason);
      return;
    }
    // The process's one desktop, so the cases can be repeated in one process.
    auto session = AtspiSession::shared();
    ASSERT_TRUE(session.has_value()) << session.error();
    session_ = *session;
    auto backend = AtspiAccessibility::start(AtspiOptions{}, support::real_clock());
    ASSERT_TRUE(backend.has_value()) << backend.error();
    backend_ = new std::shared_ptr<AtspiAccessibility>(*backend);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
    session_ = nullptr;
  }

  void SetUp() override {
    if (skip_reason_) SKIP_WITHOUT_SYSTEM_PART(*skip_reason_);
    ASSERT_NE(session_, nullptr);
    ASSERT_NE(backend_, nullptr);
    client_ = (*backend_)->connect();
    ASSERT_NE(client_, nullptr);
  }

  static void run(const std::string& line) {
    auto answer = session_->command(line);
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  static inline AtspiSession* session_ = nullptr;
  static inline std::shared_ptr<AtspiAccessibility>* backend_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  std::unique_ptr<AutomationClient> client_;
};

struct FieldCase {
  const char* field;
  const char* typed;           // as the field application takes it ("\n" for a line break)
  std::string content;         // what the field then holds
  int select_from, select_to;  // in characters
  std::string selected;
};

TEST_F(AtspiFields, FocusedFieldGivesItsTextSelectionAndCaret) {
  const FieldCase cases[] = {
      {"entry", "Grüße, Welt ✓", "Grüße, Welt ✓", 7, 11, "Welt"},
      {"view", "erste Zeile\\nzweite — Zeile", "erste Zeile\nzweite — Zeile", 12, 20, "zweite —"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field);
    run(std::string("set ") + c.field + " " + c.typed);
    run(std::string("focus ") + c.field);
    run(std::string("select ") + c.field + " " + std::to_string(c.select_from) + " " + std::to_string(c.select_to));

    EXPECT_EQ(paster::read_focused(*client_, true, std::nullopt), c.content);
    EXPECT_EQ(paster::read_selection(*client_), c.selected);

    auto focused = client_->focused_element();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->is_password(), false);
    EXPECT_EQ(focused->control_type(), kControlTypeEdit);
    auto text = focused->text();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(atspi_caret_offset(*text), c.select_to);

    run(std::string("caret ") + c.field + " 3");
    EXPECT_EQ(atspi_caret_offset(*text), 3);
    EXPECT_EQ(paster::read_selection(*client_), std::nullopt) << "a bare caret selects nothing";
  }
}

TEST_F(AtspiFields, FocusFollowsTheFieldThatHasIt) {
  run("set entry in the entry");
  run("set view in the view");
  run("focus view");
  EXPECT_EQ(paster::read_focused(*client_, true, std::nullopt), "in the view");
  run("focus entry");
  EXPECT_EQ(paster::read_focused(*client_, true, std::nullopt), "in the entry");
}

TEST_F(AtspiFields, PasswordFieldGivesNothingReadable) {
  run("set password hunter2 secret");
  run("focus password");
  run("select password 0 7");
  auto focused = client_->focused_element();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->is_password(), true);
  EXPECT_EQ(focused->text(), nullptr);
  EXPECT_EQ(paster::read_focused(*client_, false, std::nullopt), std::nullopt);
  EXPECT_EQ(paster::read_selection(*client_), std::nullopt);
  EXPECT_FALSE(paster::select_text(*client_, "hunter2"));
}

TEST_F(AtspiFields, SelectTextSelectsByCharactersAfterWideOnes) {
  run("set entry Grüße — Welt");
  run("focus entry");
  ASSERT_TRUE(paster::select_text(*client_, "Welt"));
  auto selection = session_->command("selection entry");
  ASSERT_TRUE(selection.has_value()) << selection.error();
  EXPECT_EQ(*selection, "8 12");
  EXPECT_EQ(paster::read_selection(*client_), "Welt");
}

TEST_F(AtspiFields, FocusedApplicationIsTheFieldApplication) {
  run("set entry owned");
  run("focus entry");
  const auto pid = static_cast<std::uint32_t>(session_->app_pid());
  EXPECT_EQ((*backend_)->foreground_process_id(), pid);
  auto focused = client_->focused_element();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->process_id(), pid);
  EXPECT_EQ(paster::read_focused(*client_, true, pid), "owned");
  EXPECT_EQ(paster::read_focused(*client_, true, pid + 1), std::nullopt) << "another process's field is not read";
}

TEST_F(AtspiFields, ForegroundProcessCanBeAskedWhileTheClientReads) {
  run("set entry side by side");
  run("focus entry");
  const auto pid = static_cast<std::uint32_t>(session_->app_pid());
  constexpr int kRounds = 30;
  std::atomic<int> foreground_right{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if ((*backend_)->foreground_process_id() == pid) ++foreground_right;
    }
  });
  int reads_right = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (paster::read_focused(*client_, true, pid) == "side by side") ++reads_right;
  }
  other.join();
  EXPECT_EQ(reads_right, kRounds);
  EXPECT_EQ(foreground_right.load(), kRounds);
}

// A GTK program runs its main loop on another thread than the reads; the loop watching the
// process's connections must not take the reads' answers from them.
TEST_F(AtspiFields, ReadsAnswerWhileTheProcessMainLoopRuns) {
  run("set entry beside the loop");
  run("focus entry");
  const auto pid = static_cast<std::uint32_t>(session_->app_pid());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([loop] { g_main_loop_run(loop); });
  constexpr int kRounds = 40;
  int reads_right = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (paster::read_focused(*client_, true, pid) == "beside the loop") ++reads_right;
  }
  g_main_loop_quit(loop);
  main_loop.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(reads_right, kRounds);
}

// Counts the elements the real walker hands out, and reports the active window as focused so the
// paster's read has to search below it.
class WindowFocusClient final : public AutomationClient {
 public:
  WindowFocusClient(AtspiAccessibility& backend, AutomationClient& real) : backend_(backend), real_(real) {}
  std::shared_ptr<AccessibleElement> focused_element() override { return backend_.active_window_element(); }
  std::unique_ptr<AccessibleTreeWalker> tree_walker() override {
    return std::make_unique<Counting>(real_.tree_walker(), steps);
  }
  std::atomic<std::size_t> steps{0};

 private:
  class Counting final : public AccessibleTreeWalker {
   public:
    Counting(std::unique_ptr<AccessibleTreeWalker> inner, std::atomic<std::size_t>& steps)
        : inner_(std::move(inner)), steps_(steps) {}
    std::shared_ptr<AccessibleElement> first_child(AccessibleElement& parent) override {
      return counted(inner_->first_child(parent));
    }
    std::shared_ptr<AccessibleElement> next_sibling(AccessibleElement& element) override {
      return counted(inner_->next_sibling(element));
    }

   private:
    std::shared_ptr<AccessibleElement> counted(std::shared_ptr<AccessibleElement> element) {
      if (element) ++steps_;
      return element;
    }

    std::unique_ptr<AccessibleTreeWalker> inner_;
    std::atomic<std::size_t>& steps_;
  };
  AtspiAccessibility& backend_;
  AutomationClient& real_;
};

TEST_F(AtspiFields, DescendantSearchFindsTheFirstFieldAndStaysWithinTheWalkLimit) {
  run("set entry found below");
  run("focus entry");
  WindowFocusClient window_client(**backend_, *client_);
  ASSERT_NE(window_client.focused_element(), nullptr);
  EXPECT_EQ(window_client.focused_element()->control_type(), kControlTypeWindow);

  run("pad 0");
  EXPECT_EQ(paster::read_focused(window_client, true, std::nullopt), std::nullopt) << "the window has no text";
  EXPECT_EQ(paster::read_focused(window_client, false, std::nullopt), "found below");
  EXPECT_GT(window_client.steps.load(), 0u);
  EXPECT_LT(window_client.steps.load(), paster::kMaxSearchVisits);

  // Empty labels ahead of the entry use up the search before it reaches the entry.
  run("pad 80");
  window_client.steps = 0;
  EXPECT_EQ(paster::read_focused(window_client, false, std::nullopt), std::nullopt);
  EXPECT_EQ(window_client.steps.load(), paster::kMaxSearchVisits);
  run("pad 0");
}

TEST_F(AtspiFields, ForegroundWindowIsTheActiveWindowAndTheRootOfWhatItShows) {
  run("pad 0");
  run("set entry shown in front");
  run("focus entry");
  auto window = client_->foreground_window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->control_type(), kControlTypeWindow);
  EXPECT_EQ(window->process_id(), (*backend_)->foreground_process_id());
  // A walk from the window reaches the entry.
  auto walker = client_->tree_walker();
  ASSERT_NE(walker, nullptr);
  std::vector<std::shared_ptr<AccessibleElement>> pending{window};
  bool found = false;
  for (std::size_t visits = 0; !pending.empty() && !found && visits < 500; ++visits) {
    auto element = pending.back();
    pending.pop_back();
    if (auto text = element->text(); text && element->control_type() == kControlTypeEdit) {
      auto range = text->document_range();
      found = range && range->text() == "shown in front";
    }
    for (auto child = walker->first_child(*element); child; child = walker->next_sibling(*child)) {
      pending.push_back(child);
    }
  }
  EXPECT_TRUE(found);
}

// The window manager's word comes before the bus's: the application it names is the one in
// front, and the reads look only in its windows (none where it is not on the bus); a window that
// names no process leaves the answer to the bus.
TEST_F(AtspiFields, TheWindowManagersFrontWindowNamesTheApplication) {
  run("set entry named by the window manager");
  run("focus entry");
  auto windows = std::make_shared<FakeForegroundWindow>();
  AtspiOptions options;
  options.windows = windows;
  auto backend = AtspiAccessibility::start(std::move(options), support::real_clock());
  ASSERT_TRUE(backend.has_value()) << backend.error();
  auto client = (*backend)->connect();
  const auto pid = static_cast<std::uint32_t>(session_->app_pid());
  const std::uint32_t elsewhere = pid + 100000;
  struct Case {
    const char* name;
    std::optional<ForegroundWindow> front;
    std::optional<std::uint32_t> process;
    bool field_read;
  };
  const Case cases[] = {
      {"the field application", ForegroundWindow{1, pid, "Fields"}, pid, true},
      {"an application off the bus", ForegroundWindow{2, elsewhere, ""}, elsewhere, false},
      {"a window naming no process", ForegroundWindow{3, std::nullopt, ""}, pid, true},
      {"no window", std::nullopt, pid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows->set(c.front);
    EXPECT_EQ((*backend)->foreground_process_id(), c.process);
    EXPECT_EQ(client->foreground_window() != nullptr, c.field_read);
    EXPECT_EQ(paster::read_focused(*client, true, pid),
              c.field_read ? std::optional<std::string>("named by the window manager") : std::nullopt);
  }
}

// The announcement is checked at every nudge: once it is off again (a settings write the bus
// could not keep, another client), the next nudge says it again.
TEST_F(AtspiFields, EveryNudgeAnnouncesTheAssistiveTechnologyWhereItIsOff) {
  const auto pid = static_cast<std::uint32_t>(session_->app_pid());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(session_->set_assistive_technology_announced(false).has_value());
    ASSERT_EQ(session_->assistive_technology_announced(), false);
    (*backend_)->nudge_accessibility(pid);
    EXPECT_EQ(session_->assistive_technology_announced(), true);
  }
}

// The announcement changes the user's desktop settings (the bus keeps it there): what it turned
// on is turned off again at the withdrawal, and a status it found on is left on.
TEST_F(AtspiFields, TheWithdrawalLeavesTheStatusAsTheAnnouncementFoundIt) {
  for (bool found_on : {false, true}) {
    SCOPED_TRACE(found_on ? "found on" : "found off");
    ASSERT_TRUE(session_->set_assistive_technology_announced(found_on).has_value());
    (*backend_)->announce_assistive_technology();
    EXPECT_EQ(session_->assistive_technology_announced(), true);
    (*backend_)->withdraw_assistive_technology();
    EXPECT_EQ(session_->assistive_technology_announced(), found_on);
    // Nothing more to take back.
    ASSERT_TRUE(session_->set_assistive_technology_announced(true).has_value());
    (*backend_)->withdraw_assistive_technology();
    EXPECT_EQ(session_->assistive_technology_announced(), true);
  }
}

// A run that ended without its withdrawal (a crash) leaves the status on; the next run finds it
// on and would leave it so for good, unless the note of the earlier run says whose it was.
TEST_F(AtspiFields, TheNoteOfARunThatNeverWithdrewLetsTheNextRunTakeTheStatusBack) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "atspi-status-note";
  std::filesystem::remove_all(folder);
  const std::filesystem::path note = folder / "state" / "accessibility-announced";
  auto with_note = [&] {
    auto backend = AtspiAccessibility::start(AtspiOptions{.status_note = note}, support::real_clock());
    EXPECT_TRUE(backend.has_value()) << backend.error();
    return backend ? *backend : nullptr;
  };

  ASSERT_TRUE(session_->set_assistive_technology_announced(false).has_value());
  auto crashed = with_note();
  ASSERT_NE(crashed, nullptr);
  crashed->announce_assistive_technology();
  EXPECT_TRUE(std::filesystem::exists(note));
  crashed.reset();  // no withdrawal

  auto next = with_note();
  ASSERT_NE(next, nullptr);
  next->announce_assistive_technology();
  EXPECT_EQ(session_->assistive_technology_announced(), true);
  next->withdraw_assistive_technology();
  EXPECT_EQ(session_->assistive_technology_announced(), false);
  EXPECT_FALSE(std::filesystem::exists(note));

  // Found on with no note: somebody else's, left on.
  ASSERT_TRUE(session_->set_assistive_technology_announced(true).has_value());
  auto third = with_note();
  ASSERT_NE(third, nullptr);
  third->announce_assistive_technology();
  third->withdraw_assistive_technology();
  EXPECT_EQ(session_->assistive_technology_announced(), true);
  EXPECT_FALSE(std::filesystem::exists(note));
  std::filesystem::remove_all(folder);
}

TEST(AtspiStart, MissingBusesAreClearErrors) {
  if (auto reason = AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto bare = AtspiSession::start({.accessibility = false, .field_app = false});
  ASSERT_TRUE(bare.has_value()) << bare.error();

  struct Case {
    const char* what;
    support::Env env;
    const char* error_part;
  };
  const Case cases[] = {
      {"no session bus", support::Env::hermetic(), "no D-Bus session bus"},
      {"nothing listening", support::Env::hermetic().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"),
       "cannot reach the D-Bus session bus"},
      {"no accessibility bus", support::Env::hermetic().set("DBUS_SESSION_BUS_ADDRESS", (*bare)->session_bus()),
       "no AT-SPI bus"},
      {"no registry", support::Env::hermetic().set("AT_SPI_BUS_ADDRESS", (*bare)->session_bus()),
       "AT-SPI registry does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = AtspiAccessibility::start(
        AtspiOptions{.env = c.env, .call_limit = std::chrono::milliseconds(2000), .status_note = {}},
        support::real_clock());
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().find(c.error_part), std::string::npos) << started.error();
  }
}

// Asked afresh, the backend tells whether its accessibility bus still answers: a desktop whose
// buses went away is no longer reachable.
TEST(AtspiStart, ReachableAsksTheBusAfresh) {
  if (auto reason = AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto own = AtspiSession::start({.accessibility = true, .field_app = false});
  ASSERT_TRUE(own.has_value()) << own.error();
  AtspiOptions options;
  options.env = support::Env::hermetic().set("AT_SPI_BUS_ADDRESS", (*own)->accessibility_bus());
  auto backend = AtspiAccessibility::start(std::move(options), support::real_clock());
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_TRUE((*backend)->reachable());
  own->reset();
  EXPECT_FALSE((*backend)->reachable());
}

}  // namespace
}  // namespace hesk::platform
