/*
 * Pins down how the bridge scripts are put into a page and how windows are addressed. Two tests
 * check where inject_bridge places its script elements and how the meta JSON is escaped in the
 * first of them. The other two check that a query leads to a window's label, and that a label
 * leads to an address with the matching query and fragment.
 */
#include "desktop/bridge/detail/page_injection.h"

#include <gtest/gtest.h>

#include "desktop/bridge/injected_scripts.h"

namespace hesk::bridge::detail {
namespace {

TEST(PageInjection, TheScriptsGoBeforeAnythingThePageRuns) {
  const std::string markup_start = "<script data-tolvane-meta=";
  struct Case {
    const char* name;
    std::string html;
    std::string before;  // what must stay in front of the scripts
  };
  const Case cases[] = {
      {"head of a built page",
       "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><script>theme()</script>",
       "<!doctype html><html lang=\"en\"><head>"},
      {"head in capitals with attributes", "<HTML><HEAD profile=\"x\"><SCRIPT>early()</SCRIPT>",
       "<HTML><HEAD profile=\"x\">"},
      {"a header element is no head", "<html><body><header>h</header><head>", "<html><body><header>h</header><head>"},
      {"no head", "<!DOCTYPE html><html><body><script>early()</script>", "<!DOCTYPE html><html>"},
      {"no html element", "<!doctype html><script>early()</script>", "<!doctype html>"},
      {"a fragment", "<script>early()</script>", ""},
  };
  for (const Case& c : cases) {
    std::string out = inject_bridge(c.html, "{}");
    EXPECT_TRUE(out.starts_with(c.before + markup_start)) << c.name << ": " << out.substr(0, 120);
    // The page itself follows whole.
    EXPECT_TRUE(out.ends_with(c.html.substr(c.before.size()))) << c.name;
    // An empty page yields the inserted markup alone, so the sizes add up only when nothing was
    // dropped or put in twice between the checked start and end.
    EXPECT_EQ(out.size(), c.html.size() + inject_bridge("", "{}").size()) << c.name;
  }
}

TEST(PageInjection, TheMetaTravelsEscapedInTheFirstScriptsAttribute) {
  // HTML gives the backslash no meaning, so it stays and only the quote after it is escaped:
  // `a\"b` becomes `a\&quot;b`.
  std::string out = inject_bridge("<head>", R"({"label":"a\"b","token":"<&'>"})");
  EXPECT_NE(
      out.find(
          R"(data-tolvane-meta="{&quot;label&quot;:&quot;a\&quot;b&quot;,&quot;token&quot;:&quot;&lt;&amp;&#39;&gt;&quot;}")"),
      std::string::npos)
      << out.substr(0, 200);
  // Both scripts, whole and in order, each in an element of its own.
  const auto& scripts = injected_scripts();
  // The first script follows the `>` of a tag that carries the attribute, the second a bare
  // `<script>`, hence the two different search texts.
  std::size_t meta = out.find(">" + std::string(scripts[0]) + "</script>");
  std::size_t bridge = out.find("<script>" + std::string(scripts[1]) + "</script>");
  ASSERT_NE(meta, std::string::npos);
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(meta, bridge);
}

TEST(PageInjection, TheQueryNamesTheWindowAsThePageReadsIt) {
  struct Case {
    config::HeaderList query;
    std::string_view label;
  };
  // A known `view` wins over a `statusbar` key, whose presence counts even with an empty value; an
  // unknown view such as `settings` falls back to main.
  const Case cases[] = {
      {{}, "main"},
      {{{"view", "statusbar"}}, "status-bar"},
      {{{"statusbar", ""}}, "status-bar"},
      {{{"view", "meeting-pill"}}, "meeting-pill"},
      {{{"view", "meeting-pill"}, {"statusbar", ""}}, "meeting-pill"},
      {{{"view", "settings"}}, "main"},
      {{{"launch", "abc"}}, "main"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.query) shown += k + "=" + v + "&";
    EXPECT_EQ(label_for_page(c.query), c.label) << shown;
  }
}

TEST(PageInjection, LaunchAddressesKeepThePagesQueryAndFragment) {
  EXPECT_EQ(launch_address("http://127.0.0.1:9", "main", "c0de"), "http://127.0.0.1:9/index.html?launch=c0de");
  // The launch code goes before the `#`, since a browser does not send the fragment to the server.
  EXPECT_EQ(launch_address("http://127.0.0.1:9", "status-bar", "c0de"),
            "http://127.0.0.1:9/index.html?view=statusbar&launch=c0de#statusbar");
  EXPECT_EQ(launch_address("http://127.0.0.1:9", "meeting-pill", "c0de"),
            "http://127.0.0.1:9/index.html?view=meeting-pill&launch=c0de#meeting-pill");
  // A label without a page gets an empty address.
  EXPECT_EQ(launch_address("http://127.0.0.1:9", "settings", "c0de"), "");
  EXPECT_EQ(page_path("status-bar"), "/index.html?view=statusbar");
  EXPECT_EQ(page_path("main"), "/index.html");
}

}  // namespace
}  // namespace hesk::bridge::detail
