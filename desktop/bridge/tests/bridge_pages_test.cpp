// How a browser opens a window with the bridge: the launch code of a printed address, the
// session cookie it leaves, and the page it then gets.
#include <gtest/gtest.h>

#include <set>

#include "desktop/bridge/tests/bridge_harness.h"

namespace hesk::bridge {
namespace {

using testing::BridgeHarness;
using testing::HttpAnswer;

class BridgePages : public BridgeHarness {
 protected:
  void SetUp() override {
    options.invoke =
        answer_at_once([](const CommandInvocation& call) -> Answer { return support::json::Value(call.window); });
    start();
  }

  static std::string path_of(const std::string& address, std::string_view origin) {
    std::string path = address.substr(origin.size());
    return path.substr(0, path.find('#'));
  }

  static bool bridged(const HttpAnswer& page) { return page.body.find("data-tolvane-meta=") != std::string::npos; }
};

TEST_F(BridgePages, ALaunchCodeIsSpentOnceAndTheCookieKeepsReloadsWorking) {
  auto address = bridge->window_address("status-bar");
  ASSERT_TRUE(address);
  ASSERT_TRUE(address->starts_with(bridge->origin() + "/index.html?view=statusbar&launch=")) << *address;
  ASSERT_TRUE(address->ends_with("#statusbar")) << *address;
  std::string path = path_of(*address, bridge->origin());

  auto first = get(path, {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  // The address the browser keeps holds no code.
  EXPECT_EQ(first->header("Location"), "/index.html?view=statusbar");
  std::string set_cookie = first->header("Set-Cookie");
  EXPECT_TRUE(set_cookie.starts_with("tolvane-session-status-bar=")) << set_cookie;
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos) << set_cookie;
  EXPECT_EQ(first->header("Cache-Control"), "no-store");
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  // The code does not work twice: the same address now gives the page without a bridge.
  auto again = get(path, {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  EXPECT_FALSE(bridged(*again));

  // With the cookie the page carries the bridge, on every reload.
  std::string token;
  for (int reload = 0; reload < 3; ++reload) {
    auto page =
        get("/index.html?view=statusbar", {{"Cookie", cookie}, {"Sec-Fetch-Site", reload ? "same-origin" : "none"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Cache-Control"), "no-store");
    auto meta = testing::page_meta(page->body);
    ASSERT_TRUE(meta) << "reload " << reload;
    EXPECT_EQ((*meta)["protocol"], support::json::Value(1));
    EXPECT_EQ((*meta)["label"], support::json::Value("status-bar"));
    ASSERT_TRUE((*meta)["token"].is_string());
    if (reload == 0) token = *(*meta)["token"].get_string();
    EXPECT_EQ(*(*meta)["token"].get_string(), token) << "one token per window and run";
  }
  EXPECT_EQ(token.size(), 64u);

  // The token the page got is the status bar's.
  testing::RequestSpec spec;
  spec.path = "/__bridge/invoke";
  spec.origin = bridge->origin();
  spec.token = token;
  spec.body = R"({"command":"whoami","args":{}})";
  auto answer = exchange(spec);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":"status-bar"})");
}

TEST_F(BridgePages, WithoutCodeOrCookieAPageRunsInPreview) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  auto main_window = open_window("main");
  const Case cases[] = {
      {"nothing", "/index.html", {}},
      {"the entry page by another path", "/guide/", {}},
      {"an unknown code", "/index.html?launch=" + std::string(64, 'a'), {}},
      {"a cookie of another window", "/index.html?view=statusbar", {{"Cookie", main_window.cookie}}},
      {"a cookie of another value", "/index.html", {{"Cookie", "tolvane-session-main=" + std::string(64, '0')}}},
      {"the cookie, from another site",
       "/index.html",
       {{"Cookie", main_window.cookie}, {"Sec-Fetch-Site", "cross-site"}}},
      {"the cookie, from another port of this host",
       "/index.html",
       {{"Cookie", main_window.cookie}, {"Sec-Fetch-Site", "same-site"}}},
  };
  for (const Case& c : cases) {
    auto page = get(c.path, c.headers);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->status, 200) << c.name;
    EXPECT_FALSE(bridged(*page)) << c.name;
    EXPECT_NE(page->body.find("<title>fixture entry</title>"), std::string::npos) << c.name;
    EXPECT_EQ(page->header("Cache-Control"), "no-store") << c.name;
  }
  ASSERT_TRUE(bridged(main_window.page));
  // The cookie works where it belongs, for every way the browser asks for the main page.
  for (const char* path : {"/", "/index.html", "/guide/"}) {
    auto page = get(path, {{"Cookie", "other=1; " + main_window.cookie + "; more=2"}});
    ASSERT_TRUE(page) << path;
    EXPECT_TRUE(bridged(*page)) << path;
  }
}

TEST_F(BridgePages, AnotherSitesNavigationSpendsNoCode) {
  auto address = bridge->window_address("main");
  ASSERT_TRUE(address);
  std::string path = path_of(*address, bridge->origin());
  auto refused = get(path, {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_FALSE(refused->has_header("Set-Cookie"));
  EXPECT_FALSE(bridged(*refused));
  auto opened = get(path, {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
}

TEST_F(BridgePages, EachAddressHasItsOwnCodeAndOnlyTheNewestAreKept) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i <= kMaxLaunchCodesPerWindow; ++i) {
    auto address = bridge->window_address("meeting-pill");
    ASSERT_TRUE(address);
    paths.push_back(path_of(*address, bridge->origin()));
  }
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), paths.size());
  // The oldest code is gone; every newer one still opens the window.
  auto oldest = get(paths.front());
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->status, 200);
  for (std::size_t i = 1; i < paths.size(); ++i) {
    auto opened = get(paths[i]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 303) << i;
    EXPECT_EQ(opened->header("Location"), "/index.html?view=meeting-pill") << i;
  }
  EXPECT_FALSE(bridge->window_address("settings"));
}

TEST_F(BridgePages, OnlyPagesChange) {
  auto opened = open_window("main");
  for (const char* path : {"/assets/app-3f9a.js", "/assets/app-77c1.css"}) {
    auto plain = get(path);
    auto with_cookie = get(path, {{"Cookie", opened.cookie}});
    ASSERT_TRUE(plain && with_cookie) << path;
    EXPECT_EQ(plain->status, 200) << path;
    EXPECT_EQ(plain->body, with_cookie->body) << path;
    EXPECT_EQ(plain->body.find("data-tolvane-meta"), std::string::npos) << path;
    EXPECT_EQ(plain->header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
  EXPECT_EQ(opened.page.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(opened.page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(opened.page.header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace hesk::bridge
