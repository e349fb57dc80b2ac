// The host of the browser window in front, read from its address bar within the search time, and
// the task that sends it for a browser dictation.

#include "desktop/dictation/site_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "core/prefs/prefs_file.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "support/time/manual_clock.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using platform::FakeElement;

// A scripted browser whose accessibility tree and search time run on one manual clock. Nothing is
// in front until place_bar() is called, which is how the case without a window gets its state.
struct Browser {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<platform::FakeAccessibility> accessibility = std::make_shared<platform::FakeAccessibility>(clock);
  std::shared_ptr<FakeElement> window = accessibility->element();
  std::shared_ptr<FakeElement> bar = accessibility->element();

  Browser() { window->set_control_type(platform::kControlTypeWindow).set_name(std::string("Docs - Browser")); }

  // The bar `depth` levels below the window, behind a sibling subtree at each level so that the
  // search has to come back up to find it.
  void place_bar(int depth) {
    // The mixed-case host, path and query check that only the lower-cased host is returned, here
    // docs.example.com.
    bar->set_control_type(platform::kControlTypeEdit)
        .set_name(std::string(kAddressBarName))
        .set_value(std::string("https://Docs.Example.com/a?b=1"));
    std::shared_ptr<FakeElement> parent = window;
    // Runs depth - 1 times: depth 1 hangs the bar directly under the window, depth 7 puts six
    // elements between them. The decoy is added before the branch that leads on and is an edit
    // too, so control type alone cannot identify the bar.
    for (int level = 1; level < depth; ++level) {
      auto decoy = accessibility->element();
      decoy->set_control_type(platform::kControlTypeEdit).set_name(std::string("Search"));
      parent->add_child(decoy);
      auto next = accessibility->element();
      parent->add_child(next);
      parent = next;
    }
    parent->add_child(bar);
    accessibility->set_foreground_window(window);
  }
};

TEST(BrowserSiteReader, FindsTheAddressBarWithinItsDepthAndTime) {
  struct Case {
    const char* name;
    std::function<void(Browser&)> arrange;
    std::optional<std::string> host;
    // Zero means the first look settles it, either with a host or because the bar found holds no
    // host. Three is what a search that never finds the bar takes before it gives up.
    int polls;  // sleeps of the poll interval before the answer
    std::function<void(Browser&)> after_first_poll = nullptr;
  };
  const Case cases[] = {
      {"at depth 7", [](Browser& b) { b.place_bar(7); }, "docs.example.com", 0},
      {"at depth 1", [](Browser& b) { b.place_bar(1); }, "docs.example.com", 0},
      {"at depth 8", [](Browser& b) { b.place_bar(8); }, std::nullopt, 3},
      {"another name",
       [](Browser& b) {
         // Must follow place_bar(), which sets the name itself.
         b.place_bar(3);
         b.bar->set_name(std::string("Adress- und Suchleiste"));
       },
       std::nullopt, 3},
      {"a name that only starts right",
       [](Browser& b) {
         b.place_bar(3);
         b.bar->set_name(std::string("Address and search bar "));
       },
       std::nullopt, 3},
      {"not an edit",
       [](Browser& b) {
         b.place_bar(3);
         b.bar->set_control_type(platform::kControlTypeDocument);
       },
       std::nullopt, 3},
      {"the bar appears after a poll",
       [](Browser& b) {
         b.place_bar(4);
         // The nameless bar fails the first look. It gets its name while the search sleeps, so the
         // second look, one interval later, finds it.
         b.bar->set_name(std::string());
       },
       "docs.example.com", 1, [](Browser& b) { b.bar->set_name(std::string(kAddressBarName)); }},
      {"a page without a host",
       [](Browser& b) {
         b.place_bar(2);
         b.bar->set_value(std::string("about:blank"));
       },
       std::nullopt, 0},
      {"text only, as over AT-SPI",
       [](Browser& b) {
         b.place_bar(2);
         // With no value to read, the host has to come from the element's text, which here also
         // lacks a scheme.
         b.bar->set_value(std::nullopt).set_text(std::string("example.org/path"));
       },
       "example.org", 0},
      {"no window in front", [](Browser&) {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    c.arrange(b);
    const support::SteadyTime start = b.clock->now();
    // The search runs on its own thread because its sleeps end only when this thread advances the
    // manual clock.
    auto reading = std::async(std::launch::async, [&] { return read_active_browser_site(*b.accessibility, *b.clock); });
    bool polled = true;
    for (int poll = 0; poll < c.polls && polled; ++poll) {
      // Waits until the search is really asleep before moving the clock. Advancing earlier would
      // spend the interval before the sleep began, and the poll count would no longer match the
      // elapsed time. A failed wait ends the loop.
      polled = b.clock->wait_for_waiters(1, 10s);
      // Changes the tree while the search is asleep, so the change falls between two looks.
      if (poll == 0 && c.after_first_poll) c.after_first_poll(b);
      b.clock->advance(kAddressBarPollInterval);
    }
    EXPECT_TRUE(polled) << "the search answered before its polls";
    // This limit is real time, unlike the poll intervals, and only bounds a hung search.
    const bool answered = reading.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "still searching";
    // A search that goes on polling is let run out, so that the test ends either way.
    for (int spare = 0; !answered && spare < 10; ++spare) b.clock->advance(kAddressBarPollInterval);
    // The result is not fetched after a failure. The future still joins its thread when destroyed,
    // which is why the search was first let run out.
    if (!answered) continue;
    EXPECT_EQ(reading.get(), c.host);
    // Only the loop above moved the clock, so three polls must show exactly three intervals and an
    // immediate answer none.
    EXPECT_EQ(b.clock->now() - start, c.polls * kAddressBarPollInterval);
  }
}

TEST(SiteContextTask, ABrowserDictationSendsItsHost) {
  testing::DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  core::DesktopPrefs prefs;
  prefs.browser_context_enabled = true;
  ASSERT_TRUE(core::save_prefs(*h.folders, prefs));
  // Gives the target process a browser's path, which the request later repeats as target_app. It
  // has to be in place before the press, like the saved preference and the window.
  h.processes->set_image_path(static_cast<int>(testing::kTargetPid), std::filesystem::path("/usr/bin/firefox-esr"));
  auto bar = h.accessibility->element();
  bar->set_control_type(platform::kControlTypeEdit)
      .set_name(std::string(kAddressBarName))
      .set_value(std::string("https://mail.example.net/inbox"));
  auto window = h.accessibility->element();
  window->add_child(bar);
  h.accessibility->set_foreground_window(window);

  h.press();
  h.clock->advance(1s);
  h.play_tone(1000ms);
  h.release();
  h.settle();
  std::vector<backend_client::testing::FakeRequest> sent;
  // The request may arrive after the take has settled, so it is polled for in real time, for at
  // most ten seconds.
  for (auto until = std::chrono::steady_clock::now() + 10s; sent.empty() && std::chrono::steady_clock::now() < until;) {
    sent = testing::requests_to(*h.fake_backend, "POST", "/v1/site-context");
    std::this_thread::yield();
  }
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so neither the /inbox path nor the scheme of the address may be
  // sent along.
  EXPECT_EQ(sent[0].body, "{\"host\":\"mail.example.net\",\"target_app\":\"/usr/bin/firefox-esr\"}");
}

TEST(SiteContextTask, StartsOnlyForABrowserWithSiteContextOn) {
  struct Case {
    const char* name;
    const char* target;
    bool enabled;
    bool started;
  };
  const Case cases[] = {
      {"browser, on", "/usr/lib/chromium/chromium", true, true},
      {"browser, off", "/usr/lib/chromium/chromium", false, false},
      {"not a browser, on", "/usr/bin/notes", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the decision to start is checked, so no backend runs; the first case must still report
    // a start.
    testing::DictationHarness h(testing::HarnessOptions{.start_backend = false});
    core::DesktopPrefs prefs;
    prefs.browser_context_enabled = c.enabled;
    ASSERT_TRUE(core::save_prefs(*h.folders, prefs));
    EXPECT_EQ(start_site_context_task(*h.pipeline->services(), *h.app, c.target, h.backend), c.started);
  }
}

}  // namespace
}  // namespace hesk::dictation
