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

// Served on a name of its own, a window's cookie is never sent to another server of this
// machine: browsers scope cookies by host, so under the bare address every local server the
// browser visited would receive it.
class NamedHostPages : public BridgePages {
 protected:
  void SetUp() override {
    options.host_name = config::bridge::new_host_name();
    name = options.host_name;
    BridgePages::SetUp();
  }
  std::string name;
};

TEST_F(NamedHostPages, TheWindowsAreServedOnTheirNameAndTheCookieIsForThatHostAlone) {
  const std::string origin = "http://" + name + ":" + std::to_string(bridge->port());
  EXPECT_EQ(bridge->origin(), origin);
  auto address = bridge->window_address("main");
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->starts_with(origin + "/index.html?launch=")) << *address;

  auto opened = testing::open_address(bridge->port(), *address);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->redirect.status, 303);
  std::string set_cookie = opened->redirect.header("Set-Cookie");
  // Host-only: a Domain attribute would hand it to every name under the domain.
  EXPECT_EQ(testing::lower(set_cookie).find("domain"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos) << set_cookie;
  ASSERT_TRUE(opened->meta);
  std::string token = *(*opened->meta)["token"].get_string();

  // The page's calls work on its own host and origin.
  auto call = exchange(testing::bridge_request(origin, token, "/__bridge/invoke", R"({"command":"whoami","args":{}})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200) << call->body;

  // The bare address is no bridge and serves no page with it, cookie or not.
  const std::string bare = "127.0.0.1:" + std::to_string(bridge->port());
  auto bare_call = exchange(
      testing::bridge_request("http://" + bare, token, "/__bridge/invoke", R"({"command":"whoami","args":{}})"));
  ASSERT_TRUE(bare_call);
  EXPECT_EQ(bare_call->status, 403);
  auto bare_page = testing::get(bridge->port(), "/index.html", {{"Cookie", opened->cookie}}, bare);
  ASSERT_TRUE(bare_page);
  EXPECT_FALSE(bridged(*bare_page));
  EXPECT_FALSE(bare_page->has_header("Set-Cookie"));
}

TEST_F(NamedHostPages, TheBareAddressOnlyRedirectsToTheNameKeepingPathAndQuery) {
  auto address = bridge->window_address("status-bar");
  ASSERT_TRUE(address);
  std::string path = path_of(*address, bridge->origin());
  const std::string bare = "127.0.0.1:" + std::to_string(bridge->port());
  auto sent_on = testing::get(bridge->port(), path, {{"Sec-Fetch-Site", "none"}}, bare);
  ASSERT_TRUE(sent_on);
  EXPECT_EQ(sent_on->status, 307);
  EXPECT_EQ(sent_on->header("Location"), bridge->origin() + path);
  EXPECT_FALSE(sent_on->has_header("Set-Cookie"));
  EXPECT_FALSE(bridged(*sent_on));
  // The code was not spent on the way: the name takes it.
  auto opened = testing::open_address(bridge->port(), bridge->origin() + path);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->meta) << "the launch code still opens the window at its name";

  // Another name for the loopback address gets nothing at all.
  auto other = testing::get(bridge->port(), "/index.html", {}, "localhost:" + std::to_string(bridge->port()));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

class PreviewPages : public BridgePages {
 protected:
  void SetUp() override {
    options.mark_previews = true;
    BridgePages::SetUp();
  }
  static bool says_preview(const HttpAnswer& page) {
    return page.body.find("data-tolvane-preview-notice") != std::string::npos &&
           page.body.find("Preview only: this page is not connected to Tolvane") != std::string::npos;
  }
};

TEST_F(PreviewPages, APageWithoutASessionSaysItIsAPreviewAndHowToGetALiveAddress) {
  auto address = bridge->window_address("main");
  ASSERT_TRUE(address);
  auto opened = testing::open_address(bridge->port(), *address);
  ASSERT_TRUE(opened && opened->meta);
  EXPECT_FALSE(says_preview(opened->page)) << "the live page carries no notice";

  // The same address again: its code is spent, so the page is a preview, and says so.
  auto spent = get(path_of(*address, bridge->origin()), {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 200);
  EXPECT_FALSE(bridged(*spent));
  EXPECT_TRUE(says_preview(*spent));
  EXPECT_NE(spent->body.find("prints fresh addresses"), std::string::npos);
  // The notice sits in the body, not in front of the document.
  EXPECT_GT(spent->body.find("data-tolvane-preview-notice"), spent->body.find("<body"));
}

TEST(BridgeHostName, AHostNameThatIsNotOneOfOursIsRefused) {
  auto loop = std::make_shared<support::LoopMainThread>();
  Bridge::Options options;
  options.main_thread = loop;
  options.host_name = "evil.example";
  auto started = Bridge::start(std::move(options));
  loop->stop();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("evil.example"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace hesk::bridge
