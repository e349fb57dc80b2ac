// The smaller payloads of the shell: model download progress, the browser table and the
// typography normaliser the edit watcher compares with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/events/model_download_progress.h"
#include "desktop/shell/status_bar/typography.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/xdg/browsers.h"
#include "support/base/spawn_thread.h"

namespace hesk::shell {
namespace {

TEST(NormalizeTypography, CollapsesWhiteSpaceAndPlainsPunctuation) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Each run of white space becomes one plain space, whatever it is made of: carriage return, line
  // feed and em space together give a single one. Both dashes become a hyphen, and an ellipsis
  // becomes three dots. U+200B stays because Unicode does not class it as white space, despite its
  // name.
  const Case cases[] = {
      {"two spaces and a tab", "one  two\tthree", "one two three"},
      {"curly double quotes around a word", "say  \u201Chello\u201D\tnow", "say \"hello\" now"},
      {"curly single quotes", "it\u2019s \u2018fine\u2019", "it's 'fine'"},
      {"em and en dash", "a\u2014b \u2013 c", "a-b - c"},
      {"ellipsis", "wait\u2026 what", "wait... what"},
      {"no-break space is white space", "ten\u00A0kg\u00A0\u00A0now", "ten kg now"},
      {"other white space: line ends, em space, line separator", "a\r\n\u2003b\u2028c", "a b c"},
      {"ends trimmed", " \t padded \n", "padded"},
      {"only white space", " \t\n\u00A0\u3000 ", ""},
      {"empty", "", ""},
      {"plain text unchanged", "Already \"plain\" - text...", "Already \"plain\" - text..."},
      {"zero-width space is not white space", "a\u200Bb", "a\u200Bb"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_typography(c.input), c.expected) << c.name;
}

// The whole identifier must match, letter case and trailing blanks included. A near miss gives no
// entry rather than a guess at the nearest browser.
TEST(BrowserTable, LooksIdentifiersUpExactly) {
  struct Case {
    const char* identifier;
    std::optional<BrowserEntry> expected;
  };
  const Case cases[] = {
      {"com.google.Chrome", BrowserEntry{"Google Chrome", false}},
      {"com.google.Chrome.canary", BrowserEntry{"Google Chrome Canary", false}},
      {"com.brave.Browser.beta", BrowserEntry{"Brave Browser Beta", false}},
      {"company.thebrowser.Browser", BrowserEntry{"Arc", false}},
      {"com.operasoftware.OperaGX", BrowserEntry{"Opera GX", false}},
      {"com.apple.Safari", BrowserEntry{"Safari", true}},
      {"com.google.chrome", std::nullopt},  // lower case misses
      {"COM.APPLE.SAFARI", std::nullopt},
      {"com.apple.Safari ", std::nullopt},
      {"com.google", std::nullopt},  // a prefix is not the identifier
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(browser_for_identifier(c.identifier), c.expected) << c.identifier;
}

TEST(BrowserTable, FirstKnownBrowserDropsEarlierUnknownIdentifiers) {
  // "com.apple.safari" is in lower case and so unknown; it is dropped like the editor. The first
  // match in the caller's order wins, although a valid Safari identifier follows, and the result
  // carries the identifier that matched.
  EXPECT_EQ(first_known_browser({"org.example.Editor", "com.apple.safari", "com.vivaldi.Vivaldi", "com.apple.Safari"}),
            (KnownBrowser{"com.vivaldi.Vivaldi", BrowserEntry{"Vivaldi", false}}));
  EXPECT_EQ(first_known_browser({"com.apple.Safari", "com.google.Chrome"}),
            (KnownBrowser{"com.apple.Safari", BrowserEntry{"Safari", true}}));
  EXPECT_EQ(first_known_browser({"org.example.Editor", "com.microsoft.EdgeMac"}), std::nullopt);
  // An empty list is treated like a list of unknown identifiers.
  EXPECT_EQ(first_known_browser({}), std::nullopt);
}

class ModelDownloadProgressTest : public ::testing::Test {
 protected:
  ModelDownloadProgressTest() {
    // Keeps each payload as text, so that field order can be compared too, and notes whether the
    // listener was called on the event loop's thread.
    fx.shell->listen(kEvent, [this](const support::json::Value& payload, const platform::EventSource&) {
      heard.push_back(payload.dump());
      heard_on_loop.push_back(fx.shell->fake_main_thread().is_current());
    });
  }

  static constexpr const char* kEvent = "dictation-model-download-progress";
  testing::AppFixture fx;
  std::vector<std::string> heard;
  std::vector<bool> heard_on_loop;
};

TEST_F(ModelDownloadProgressTest, AWorkersReportIsEmittedOnTheEventLoopInFieldOrder) {
  // Reported from a worker, as the download does.
  auto worker = support::spawn_thread("test-download", [&] {
    // The empty last field has to come out as a json null, not as an empty string, so that a page
    // can tell "no error" from an error.
    post_model_download_progress(fx.app, kEvent, ModelDownloadProgress{"hinglish", 1024, 4096, "downloading", {}});
    post_model_download_progress(fx.app, kEvent,
                                 ModelDownloadProgress{"hinglish", 1024, 4096, "error", "read failed: reset"});
  });
  // After the join both reports are queued, so the check that nothing was emitted yet does not
  // depend on timing.
  ASSERT_TRUE(worker.join().has_value());
  EXPECT_TRUE(fx.shell->emitted().empty());  // nothing reaches the pages before the loop runs

  // The test thread plays the event loop here and runs the two queued reports in the order they
  // were posted.
  EXPECT_EQ(fx.shell->fake_main_thread().run_pending(), 2u);
  const std::vector<std::string> expected{
      R"({"name":"hinglish","received":1024,"total":4096,"status":"downloading","error":null})",
      R"({"name":"hinglish","received":1024,"total":4096,"status":"error","error":"read failed: reset"})"};
  EXPECT_EQ(heard, expected);
  EXPECT_EQ(heard_on_loop, (std::vector<bool>{true, true}));
  ASSERT_EQ(fx.shell->emitted().size(), 2u);
  EXPECT_EQ(fx.shell->emitted()[0].name, kEvent);
  EXPECT_FALSE(fx.shell->emitted()[0].target.has_value());  // every window
}

TEST_F(ModelDownloadProgressTest, LargeCountsStayExact) {
  // 2^53 + 1 is the first whole number a double cannot hold. If the count passed through one, it
  // would come out as 9007199254740992, ending in 2 instead of 3.
  const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
  // The emit form calls the listeners at once, so unlike the post form it needs no run of the loop
  // before `heard` is read.
  emit_model_download_progress(fx.app, kEvent, ModelDownloadProgress{"m", big, big, "done", {}});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0],
            R"({"name":"m","received":9007199254740993,"total":9007199254740993,"status":"done","error":null})");
}

TEST_F(ModelDownloadProgressTest, AnInvalidEventNameEndsSilently) {
  // The blank and the exclamation mark make the name invalid. The valid report is posted after it
  // to show that the refusal does not stop the queue.
  post_model_download_progress(fx.app, "download progress!", ModelDownloadProgress{"m", 1, 2, "downloading", {}});
  post_model_download_progress(fx.app, kEvent, ModelDownloadProgress{"m", 2, 2, "done", {}});
  // Counts the tasks that ran, not the events sent: both ran, and one of them emitted nothing.
  EXPECT_EQ(fx.shell->fake_main_thread().run_pending(), 2u);
  ASSERT_EQ(fx.shell->emitted().size(), 1u);  // the bad one went nowhere, and the loop went on
  EXPECT_EQ(fx.shell->emitted()[0].name, kEvent);
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace hesk::shell
